#include "framework/opener.h"
#include "framework/glib_text.h"

#include <gio/gio.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace fw {

namespace fs = std::filesystem;

namespace {


Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(gerror_text(error));
  return {};
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

Result<std::string> existing_absolute(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec && !fs::exists(absolute, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(path + ": " + os_error_text(ec));
  return absolute.string();
}

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";

// A folder with the desktop's default program for folders.
Result<void> open_folder(const std::string& folder) {
  GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!handler) return fail("No file manager is running and no program is set to open folders (" + folder + ")");
  const std::string uri = file_uri(folder);
  GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(handler, uris, nullptr, &error);
  g_list_free(uris);
  g_object_unref(handler);
  if (!launched) return fail(gerror_text(error));
  return {};
}

bool bus_lists(GDBusConnection* bus, const char* method, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = std::strcmp(each, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Someone owns the file manager's name, or the bus would start one for it. Both are answered by
// the bus itself, at once.
bool file_manager_on(GDBusConnection* bus) {
  return bus_lists(bus, "ListNames", file_manager_name) || bus_lists(bus, "ListActivatableNames", file_manager_name);
}

struct PendingReveal {
  std::string folder;
  Opener::LateFailure late;
};

void show_items_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingReveal> job(static_cast<PendingReveal*>(data));
  GError* failed = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &failed);
  if (reply) g_variant_unref(reply);
  if (!failed) return;
  g_error_free(failed);
  auto opened = open_folder(job->folder);
  if (!opened && job->late) job->late(opened.error());
}

Result<void> reveal_on_main(const fs::path& item, Opener::LateFailure late) {
  const std::string folder = item.parent_path().string();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus || !file_manager_on(bus)) {
    if (bus) g_object_unref(bus);
    return open_folder(folder);
  }
  const std::string uri = file_uri(item.string());
  const char* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus, file_manager_name, "/org/freedesktop/FileManager1", file_manager_name, "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                         show_items_done, new PendingReveal{folder, std::move(late)});
  g_object_unref(bus);
  return {};
}

}  // namespace

Result<void> Opener::init(App& app) {
  app_ = &app;
  return {};
}

Result<void> Opener::open_path(const std::string& path) {
  auto absolute = existing_absolute(path);
  if (!absolute) return fail(absolute.error());
  std::error_code ec;
  if (!fs::is_directory(*absolute, ec)) return open_url(file_uri(*absolute));
  if (!app_) return fail("the opener is not initialised");
  Result<void> result;
  app_->run_on_main_thread_wait([&] { result = open_folder(*absolute); });
  return result;
}

Result<void> Opener::open_url(const std::string& url) {
  if (!app_) return fail("the opener is not initialised");
  Result<void> result;
  // Launching may activate a program over D-Bus, which wants the main context.
  app_->run_on_main_thread_wait([&] { result = launch_uri(url); });
  return result;
}

Result<void> Opener::reveal_item(const std::string& path, LateFailure late) {
  std::error_code ec;
  const fs::path made_absolute = fs::absolute(path, ec);
  const bool there = !ec && fs::exists(made_absolute, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(path + ": " + os_error_text(ec));
  if (!there) return fail("path doesn't exist");
  if (!app_) return fail("the opener is not initialised");
  Result<void> result;
  // The file manager's answer comes back on the main context, which must be a running one.
  app_->run_on_main_thread_wait([&] { result = reveal_on_main(made_absolute, std::move(late)); });
  return result;
}

}  // namespace fw
