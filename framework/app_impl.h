// The app's private state, shared by the framework's pieces (run loop, window construction,
// windows, IPC, schemes, the native surface): what the app holds and what a window is made of.
// The framework's own: src/ never includes it, and sees App and Window only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/app.h"
#include "framework/media_server.h"
#include "framework/pool.h"

namespace fw {

inline constexpr const char* app_origin = "kelvo://localhost";
inline constexpr const char* app_origin_slash = "kelvo://localhost/";

// Whether the view shows one of the program's own pages, the only ones whose calls are answered.
inline bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, app_origin_slash);
}

// Set by the builder as GTK starts.
extern std::thread::id g_main_thread;

// Signal handlers are written as captureless lambdas.
template <typename F>
GCallback to_callback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

struct WindowRec {
  std::string label;
  std::string url;  // the page's address, for loading it again after its web process ended
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, std::set<std::uint64_t>> listeners;
  PhysicalPosition last_position{INT32_MIN, INT32_MIN};
  PhysicalSize last_size{};
  bool destroying = false;
  bool keep_live = false;
  bool live_until_shown = false;
  bool shares_live = false;  // its view is in the kept-live pages' web process
  // The handlers that keep a parked page drawing, dropped when the window becomes ordinary.
  std::vector<std::pair<GObject*, gulong>> keep_drawing;
  bool topmost = false;
  // On Wayland: shown full-screen on the monitor at `home`, on the overlay layer where there is one.
  bool full_screen = false;
  bool layer = false;
  bool shown = false;              // what the program sees for a keep-live or full-screen window
  PhysicalPosition home{0, 0};     // where a keep-live window goes when shown
  // Whether `home` places the client area (static) or the frame (north-west).
  GdkGravity home_gravity = GDK_GRAVITY_STATIC;
  // The program's picture over the page (native_surface windows only).
  GtkWidget* surface = nullptr;
  std::shared_ptr<const SurfacePicture> picture;
  int surface_x = 0, surface_y = 0;  // logical pixels of the page
  std::vector<std::function<void()>> surface_shown;
};

// The last request for a window's picture that the main thread has not yet applied.
struct SurfaceUpdate {
  bool hide = false;
  int x = 0, y = 0;
  std::shared_ptr<const SurfacePicture> picture;
  std::vector<std::function<void()>> shown;
};

// Far outside any desktop, as a parking place for hidden keep-live windows: physical pixels,
// since X keeps window coordinates in 16 bits and a logical place far out would wrap onto the
// screen once GDK multiplies it by its scale. Room for a window this wide or tall left of it.
inline constexpr int parking_physical = -16000;

// The parking place in the window's logical pixels.
inline int parking(GtkWidget* window) { return parking_physical / std::max(1, gtk_widget_get_scale_factor(window)); }

// Wayland's forms (app_wayland.cpp). A window of a Wayland display; an overlay made ready to show
// full-screen, before it is realized; and shown so on the monitor at its home.
bool on_wayland_display(GtkWidget* window);
void prepare_full_screen(WindowRec& rec);
void show_full_screen(WindowRec& rec);

// The page in an overlay, with the drawing area of the program's picture above it, for a window
// built with `native_surface`; answers the overlay, which goes into the window in the page's place.
GtkWidget* surface_overlay(WindowRec& rec);

// WebKit zooms every page by the screen's font resolution over 96 on top of GDK's scale, which
// devicePixelRatio does not show. Undone, so a page's CSS pixel is GDK's scale in physical pixels
// and the pages can map their points onto the screen by that scale alone; the pages make their
// text larger by that factor themselves (the page's `textScale`).
void undo_font_zoom(WebKitWebView* view);

// The desktop's text size over 96 DPI's: the screen's font resolution (Xft.dpi, less GDK's scale)
// over 96, or 1 where none is known.
double text_scale();

// The desktop's font resolution changed: each page takes the new text size at once, and any page
// loaded again (a web process recovered) starts with it and the desktop's fonts as they are now.
void follow_font_resolution(AppImpl& impl);

// Scheme requests read and answered (main thread).
Bytes read_body(WebKitURISchemeRequest* request);
std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request);
void finish(WebKitURISchemeRequest* request, const SchemeResponse& response);
SchemeResponse text_response(int status, const std::string& text);
SchemeResponse json_response(int status, const Json& value);

struct AppImpl {
  App* app = nullptr;
  // text_scale() as last read on the main thread, for App::text_scale on any thread.
  std::atomic<double> text_scale{1.0};
  Context context;
  std::vector<std::unique_ptr<Facility>> facilities;
  std::map<std::string, SchemeHandler> schemes;
  WindowEventHandler window_handler;
  PagesEndedHandler pages_ended;
  InvokeHandler invoke;
  SetupHook setup;
  RunEventHandler run_handler;

  WebKitWebContext* web_context = nullptr;
  // The kept-live pages share this view's web process: one process costs far less than one each.
  WebKitWebView* live_peer = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows;  // main thread only
  std::mutex labels_mutex;
  std::set<std::string> labels;  // mirror of `windows` for other threads

  std::mutex listeners_mutex;
  std::map<std::string, std::vector<std::function<void(const Json&)>>> native_listeners;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> managed;

  std::mutex queue_mutex;
  std::deque<Task> main_queue;
  bool drain_scheduled = false;

  // A picture thread hands over pictures faster than a busy main thread paints them: only the
  // newest waits, so none piles up.
  std::mutex surface_mutex;
  std::map<std::string, SurfaceUpdate> surface_updates;

  void update_surface(const std::string& label, SurfaceUpdate update);
  void apply_surface(const std::string& label);

  // The pools live as long as the process: tasks may still run while it exits.
  ThreadPool* workers = nullptr;
  ThreadPool* blocking = nullptr;

  std::optional<int> exit_code;
  bool exiting = false;
  // The program's own loop, not gtk_main: gtk_main stores the clipboard again as it returns,
  // waiting GTK's full time-out beside a manager that does not answer.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> scope;
  // The `<video>` route; none when it could not start (videos then do not play).
  std::unique_ptr<MediaServer> media;

  // Answers a request on the main thread (WebKit finishes requests there only), from any thread.
  void finish_later(WebKitURISchemeRequest* request, SchemeResponse response);

  void post(Task task);
  static gboolean drain(gpointer data);

  WindowRec* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  WindowRec* find_view(WebKitWebView* view) {
    for (auto& [label, rec] : windows)
      if (rec->view == view) return rec.get();
    return nullptr;
  }

  double scale_of(WindowRec& rec) { return gtk_widget_get_scale_factor(rec.window); }

  void window_event(WindowRec& rec, const WindowEvent& event) {
    if (window_handler) window_handler(*app, Window(app, rec.label), event);
  }

  // ---- events ----
  void deliver(WindowRec& rec, const std::string& event, const Json& payload);
  void emit_all(const std::string& event, const Json& payload);

  // ---- windows ----
  void request_close(const std::string& label);
  void destroy(const std::string& label);
  void on_destroyed(WindowRec* rec);
  void request_exit(std::optional<int> code);

  // Windows whose page has ended and is not yet loaded again; filled by WebKit's signal for each
  // view of an ended process, taken in one go on the next turn of the loop.
  PagesEnded ended;

  void page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);

  // The program hears first (so a capture waiting on an ended overlay is over before its page
  // asks for it again), then every page is loaded anew in a new web process.
  void reload_ended_pages();

  Result<Window> build_window(const std::string& label, const WindowOptions& options);
  void handle_ipc(WebKitURISchemeRequest* request);
  void handle_framework_command(Invoke& call);
  void handle_app_scheme(WebKitURISchemeRequest* request);
  void handle_asset(WebKitURISchemeRequest* request);
  void handle_custom(const std::string& scheme, WebKitURISchemeRequest* request);
  bool handle_shared_fetch(WebKitWebView* view, WebKitUserMessage* message);
};

}  // namespace fw
