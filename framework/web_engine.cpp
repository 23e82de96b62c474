// The web engine's set-up: environment switches and the shared web context.
#include "framework/web_engine.h"

#include <gio/gio.h>
#include <glib.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace fw {

namespace {

// Starting WebKit's sandbox where user namespaces are missing aborts the process, so probe first.
bool sandbox_can_start() {
  gchar* bwrap = g_find_program_in_path("bwrap");
  g_free(bwrap);
  if (!bwrap) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why WebKit's sandbox cannot be handed the session's folders, or none. WebKit gives the sandbox
// the D-Bus sockets it proxies (in GLib's runtime folder, which is under HOME without
// XDG_RUNTIME_DIR) and the accessibility bus's by their bus addresses, where a space or a letter
// beyond ASCII is written escaped; the sandbox then cannot find the path, and its web process, and
// with it the program, ends at start.
std::optional<std::string> sandbox_paths_unusable() {
  auto escaped = [](const std::string& value) {
    gchar* text = g_dbus_address_escape_value(value.c_str());
    const bool changed = value != text;
    g_free(text);
    return changed;
  };
  const std::string runtime = g_get_user_runtime_dir();
  if (escaped(runtime)) return "its runtime folder " + runtime + " has characters a bus address writes escaped";
  // The accessibility bus as WebKit finds it: the variable, else the running bus's own answer.
  std::string a11y;
  if (const char* address = g_getenv("AT_SPI_BUS_ADDRESS")) a11y = address;
  if (a11y.empty()) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                    nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                    nullptr, nullptr);
      if (reply) {
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        a11y = address;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
  }
  if (a11y.find('%') != std::string::npos) return "the accessibility bus's address " + a11y + " is escaped";
  return std::nullopt;
}

// The first DRM render node, or /dev/null where there is none.
std::string render_device() {
  std::error_code error;
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && (found.empty() || entry.path().string() < found)) found = entry.path().string();
  }
  return found.empty() ? "/dev/null" : found;
}

}  // namespace

void prepare_web_engine() {
  // Pages are drawn without GL: with it, a web process holds about 100 MB more (software GL where
  // there is no GPU) and the first picture of a window never shown takes seconds. The per-view
  // hardware-acceleration setting would do the same, but its web process crashes in this WebKit;
  // the variable is WebKit's own switch.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // Nor does the program's own process draw with GL, yet GTK opens GLX at start to choose its
  // visuals and WebKit opens an EGL display to name the web processes' render device and to check
  // for the DMA-BUF renderer, which only composited pages use. Each loads the GL driver (software
  // GL and LLVM with no GPU: about 25 MB). Named here, the device is not asked for; with none,
  // /dev/null leaves the web process to its own display, as WebKit's answer "none" would.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", render_device().c_str(), FALSE);
}

WebKitWebContext* new_web_context(bool quiet) {
  // Ephemeral: the pages keep nothing on disk, and WebKit's own files would otherwise land in
  // the program's data folder (it names them after the program).
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // The pages come from the program itself: caching them in memory buys nothing.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!sandbox_can_start()) {
    if (!quiet) std::fprintf(stderr, "kelvo: the web-process sandbox cannot start here (no user namespaces); web views run without it\n");
  } else if (auto unusable = sandbox_paths_unusable()) {
    if (!quiet) std::fprintf(stderr, "kelvo: the web-process sandbox cannot start here (%s); web views run without it\n", unusable->c_str());
  } else {
    webkit_web_context_set_sandbox_enabled(web, TRUE);
  }
  return web;
}

}  // namespace fw
