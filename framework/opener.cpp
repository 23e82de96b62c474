#include "framework/opener.h"
#include "framework/glib_text.h"

#include <gio/gio.h>

#include <cstring>
#include <filesystem>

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

}  // namespace

Result<void> Opener::init(App& app) {
  app_ = &app;
  return {};
}

Result<void> Opener::open_path(const std::string& path) {
  auto absolute = existing_absolute(path);
  if (!absolute) return fail(absolute.error());
  return open_url(file_uri(*absolute));
}

Result<void> Opener::open_url(const std::string& url) {
  if (!app_) return fail("the opener is not initialised");
  Result<void> result;
  // Launching may activate a program over D-Bus, which wants the main context.
  app_->run_on_main_thread_wait([&] { result = launch_uri(url); });
  return result;
}

Result<void> Opener::reveal_item(const std::string& path) {
  std::error_code ec;
  const fs::path made_absolute = fs::absolute(path, ec);
  const bool there = !ec && fs::exists(made_absolute, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(path + ": " + os_error_text(ec));
  if (!there) return fail("path doesn't exist");
  if (!app_) return fail("the opener is not initialised");
  const std::string absolute = made_absolute.string();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  const std::string folder = made_absolute.parent_path().string();
  if (!bus) {
    g_error_free(error);
    return open_path(folder);
  }
  const char* uris[] = {nullptr, nullptr};
  std::string uri = file_uri(absolute);
  uris[0] = uri.c_str();
  auto* fallback = new std::pair<App*, std::string>(app_, folder);
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                         +[](GObject* source, GAsyncResult* res, gpointer data) {
                           auto* job = static_cast<std::pair<App*, std::string>*>(data);
                           GError* failed = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &failed);
                           if (reply) g_variant_unref(reply);
                           if (failed) {
                             g_error_free(failed);
                             (void)launch_uri(file_uri(job->second));
                           }
                           delete job;
                         },
                         fallback);
  g_object_unref(bus);
  return {};
}

}  // namespace fw
