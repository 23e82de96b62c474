// The framework over GTK 3 and WebKitGTK: run loop, windows with their web views, the app scheme
// serving the embedded page, the IPC scheme, events, the asset protocol and custom schemes.
#include "framework/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "framework/args.h"
#include "framework/asset_protocol.h"
#include "framework/desktop_fonts.h"
#include "framework/json_tree.h"
#include "framework/native_window.h"
#include "framework/media_server.h"
#include "framework/pool.h"
#include "framework/trace.h"
#include "framework/web_engine.h"

// Last: Xlib's macros clash with the names above.
#include "framework/x11.h"
#include <X11/extensions/Xcomposite.h>
#include <gdk/gdkx.h>

namespace fw {

namespace {

constexpr const char* app_origin = "kelvo://localhost";
constexpr const char* app_origin_slash = "kelvo://localhost/";
constexpr const char* close_requested_event = "kelvo://close-requested";

// Defines the event queue before the page's own scripts, so events sent while the page's
// runtime is still loading are kept for it.
constexpr const char* init_script =
    "window.__KELVO__ = window.__KELVO__ || { queue: [], dispatch(m) { this.queue.push(m); } };";

std::thread::id g_main_thread;

// Signal handlers are written as captureless lambdas.
template <typename F>
GCallback to_callback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// KELVO_LOG_CALLS=1 prints each command call and its answer's status, for the end-to-end tests'
// failure reports.
bool log_calls() {
  static const bool on = g_strcmp0(g_getenv("KELVO_LOG_CALLS"), "1") == 0;
  return on;
}

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, app_origin_slash);
}

// Runs Xlib calls on a realized GTK window's own X window; their errors are ignored (another
// client may hold what they ask for). False when the window has no X window yet.
template <typename F>
bool with_x_window(GtkWidget* window, F&& calls) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return false;
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);
  calls(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
  gdk_x11_display_error_trap_pop_ignored(display);
  return true;
}

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
  if (!in) return body;
  // Frames of an export are megabytes: sized up front where the stream tells its length, the body
  // is read in one piece, without the copies of a growing buffer.
  std::size_t expected = 65536;
  if (G_IS_SEEKABLE(in.get()) && g_seekable_can_seek(G_SEEKABLE(in.get()))) {
    GSeekable* seekable = G_SEEKABLE(in.get());
    const goffset start = g_seekable_tell(seekable);
    if (g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(seekable);
      if (g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr) && end > start)
        expected = static_cast<std::size_t>(end - start) + 1;  // one more byte sees the end
    }
  }
  std::size_t used = 0;
  for (;;) {
    if (body.size() - used < 4096) body.resize(std::max(expected, body.size() * 2));
    gssize n = g_input_stream_read(in.get(), body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  return body;
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  const char* name;
  const char* value;
  soup_message_headers_iter_init(&it, headers);
  while (soup_message_headers_iter_next(&it, &name, &value)) out[lower(name)] = value;
  return out;
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_origin = false;
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (lower(name) == "access-control-allow-origin") has_origin = true;
  }
  if (!has_origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

SchemeResponse text_response(int status, const std::string& text) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body.assign(text.begin(), text.end());
  return r;
}

SchemeResponse json_response(int status, const Json& value) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "application/json";
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

// ---- implementation state -----------------------------------------------------------------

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
  bool topmost = false;
  bool shown = false;              // what the program sees for a keep-live window
  PhysicalPosition home{0, 0};     // where a keep-live window goes when shown
  // Whether `home` places the client area (static) or the frame (north-west).
  GdkGravity home_gravity = GDK_GRAVITY_STATIC;
  // The program's picture over the page (native_surface windows only).
  GtkWidget* surface = nullptr;
  std::shared_ptr<const SurfacePicture> picture;
  int surface_x = 0, surface_y = 0;  // logical pixels of the page
  std::vector<std::function<void()>> surface_shown;
};

namespace {

// The picture's size in the widget's logical pixels, at least one.
int surface_extent(std::uint32_t physical, GtkWidget* widget) {
  return std::max(1, static_cast<int>(std::ceil(physical / static_cast<double>(gtk_widget_get_scale_factor(widget)))));
}

// WebKit zooms every page by the screen's font resolution over 96 on top of GDK's scale, which
// devicePixelRatio does not show. Undone, so a page's CSS pixel is GDK's scale in physical pixels
// and the pages can map their points onto the screen by that scale alone.
void undo_font_zoom(WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
  const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
  webkit_web_view_set_zoom_level(view, resolution > 0 ? 96.0 / resolution : 1.0);
}

}  // namespace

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
namespace {

constexpr int parking_physical = -16000;

// The parking place in the window's logical pixels.
int parking(GtkWidget* window) { return parking_physical / std::max(1, gtk_widget_get_scale_factor(window)); }

}  // namespace

// How long the quit waits for a clipboard manager to take the clipboard. GTK's own store waits
// 10 s, and some managers never answer it although they keep the data by other means.
constexpr guint clipboard_store_ms = 1000;

// Hands what the program put on the clipboard to a clipboard manager, where one runs, and waits
// for its answer at most `limit_ms`. The main loop runs meanwhile, so the manager can read it.
void store_clipboard(guint limit_ms) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !gdk_display_supports_clipboard_persistence(display)) return;
  // Only what this program owns is its to hand over.
  if (!gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD)) return;
  GtkWidget* requestor = gtk_invisible_new_for_screen(gdk_display_get_default_screen(display));
  gtk_widget_realize(requestor);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  gulong answered = g_signal_connect(
      requestor, "selection-notify-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventSelection* event, gpointer data) -> gboolean {
        if (event->selection == gdk_atom_intern_static_string("CLIPBOARD_MANAGER")) g_main_loop_quit(static_cast<GMainLoop*>(data));
        return FALSE;
      }),
      loop);
  guint timer = g_timeout_add(
      limit_ms, +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  // No target list: the manager saves every target offered.
  gdk_display_store_clipboard(display, gtk_widget_get_window(requestor), GDK_CURRENT_TIME, nullptr, 0);
  g_main_loop_run(loop);
  if (g_main_context_find_source_by_id(nullptr, timer)) g_source_remove(timer);
  g_signal_handler_disconnect(requestor, answered);
  g_main_loop_unref(loop);
  gtk_widget_destroy(requestor);
}

struct AppImpl {
  App* app = nullptr;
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

  void update_surface(const std::string& label, SurfaceUpdate update) {
    bool wake = false;
    {
      std::lock_guard lock(surface_mutex);
      auto [it, fresh] = surface_updates.try_emplace(label);
      if (!update.hide && !it->second.hide)
        update.shown.insert(update.shown.begin(), std::make_move_iterator(it->second.shown.begin()),
                            std::make_move_iterator(it->second.shown.end()));
      it->second = std::move(update);
      wake = fresh;
    }
    if (wake) post([this, label] { apply_surface(label); });
  }

  void apply_surface(const std::string& label) {
    SurfaceUpdate update;
    {
      std::lock_guard lock(surface_mutex);
      auto it = surface_updates.find(label);
      if (it == surface_updates.end()) return;
      update = std::move(it->second);
      surface_updates.erase(it);
    }
    WindowRec* r = find(label);
    if (!r || !r->surface || r->destroying) return;
    if (update.hide || !update.picture) {
      gtk_widget_hide(r->surface);
      r->picture.reset();
      r->surface_shown.clear();
      return;
    }
    const bool moved = !r->picture || update.x != r->surface_x || update.y != r->surface_y ||
                       update.picture->width != r->picture->width || update.picture->height != r->picture->height;
    r->picture = std::move(update.picture);
    r->surface_x = update.x;
    r->surface_y = update.y;
    for (auto& f : update.shown) r->surface_shown.push_back(std::move(f));
    if (moved) {
      // Aligned to the start, a widget gets no more than it asks for.
      gtk_widget_set_size_request(r->surface, surface_extent(r->picture->width, r->surface),
                                  surface_extent(r->picture->height, r->surface));
      gtk_widget_queue_resize(r->surface);
    }
    const bool was_visible = gtk_widget_get_visible(r->surface);
    gtk_widget_show(r->surface);
    // The web view's own X window may have been stacked above the picture's since it was last up.
    if (!was_visible)
      if (GdkWindow* above = gtk_widget_get_parent_window(r->surface)) gdk_window_raise(above);
    gtk_widget_queue_draw(r->surface);
  }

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
  void finish_later(WebKitURISchemeRequest* request, SchemeResponse response) {
    auto* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    post([req, response = std::move(response)] {
      finish(req, response);
      g_object_unref(req);
    });
  }

  void post(Task task) {
    std::lock_guard lock(queue_mutex);
    main_queue.push_back(std::move(task));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &AppImpl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<AppImpl*>(data);
    std::deque<Task> batch;
    {
      std::lock_guard lock(self->queue_mutex);
      batch.swap(self->main_queue);
      self->drain_scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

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
  void deliver(WindowRec& rec, const std::string& event, const Json& payload) {
    auto it = rec.listeners.find(event);
    if (it == rec.listeners.end() || it->second.empty()) return;
    Json message = {{"event", event}, {"payload", payload}};
    std::string script = "window.__KELVO__.dispatch(" + message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(rec.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void emit_all(const std::string& event, const Json& payload) {
    for (auto& [label, rec] : windows) deliver(*rec, event, payload);
    std::vector<std::function<void(const Json&)>> handlers;
    {
      std::lock_guard lock(listeners_mutex);
      auto it = native_listeners.find(event);
      if (it != native_listeners.end()) handlers = it->second;
    }
    for (auto& handler : handlers) handler(payload);
  }

  // ---- windows ----
  void request_close(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec || rec->destroying) return;
    WindowEvent event{WindowEventKind::CloseRequested};
    window_event(*rec, event);
    rec = find(label);
    if (!rec) return;
    auto it = rec->listeners.find(close_requested_event);
    if (it != rec->listeners.end() && !it->second.empty()) {
      deliver(*rec, close_requested_event, nullptr);
      return;
    }
    destroy(label);
  }

  void destroy(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec || rec->destroying) return;
    rec->destroying = true;
    gtk_widget_destroy(rec->window);  // the "destroy" handler removes the record
  }

  void on_destroyed(WindowRec* rec) {
    std::string label = rec->label;
    if (rec->view == live_peer) live_peer = nullptr;
    window_event(*rec, WindowEvent{WindowEventKind::Destroyed});
    windows.erase(label);
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(label);
    }
    if (windows.empty() && !exiting) request_exit(std::nullopt);
  }

  void request_exit(std::optional<int> code) {
    if (exiting) return;
    RunEvent event{RunEvent::Kind::ExitRequested, code, std::make_shared<std::atomic<bool>>(false)};
    if (run_handler) run_handler(*app, event);
    if (*event.exit_prevented) return;
    exiting = true;
    exit_code = code.value_or(0);
    if (run_handler) run_handler(*app, RunEvent{RunEvent::Kind::Exit, exit_code, nullptr});
    store_clipboard(clipboard_store_ms);
    std::vector<GtkWidget*> all;
    for (auto& [label, rec] : windows) all.push_back(rec->window);
    for (auto* w : all) gtk_widget_destroy(w);
    g_main_loop_quit(loop);
  }

  // Windows whose page has ended and is not yet loaded again; filled by WebKit's signal for each
  // view of an ended process, taken in one go on the next turn of the loop.
  PagesEnded ended;

  void page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    WindowRec* rec = find_view(view);
    std::fprintf(stderr, "kelvo: the web process of window %s ended (%s)\n", rec ? rec->label.c_str() : "?",
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                 : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended by the program"
                                                                   : "crashed");
    if (!rec || rec->destroying || exiting || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The page and what it listened to are gone.
    rec->listeners.clear();
    const bool first = ended.labels.empty();
    ended.labels.push_back(rec->label);
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) ended.out_of_memory = true;
    if (first) post([this] { reload_ended_pages(); });
  }

  // The program hears first (so a capture waiting on an ended overlay is over before its page
  // asks for it again), then every page is loaded anew in a new web process.
  void reload_ended_pages() {
    PagesEnded taken = std::exchange(ended, {});
    std::erase_if(taken.labels, [&](const std::string& label) {
      WindowRec* r = find(label);
      return !r || r->destroying;
    });
    if (taken.labels.empty() || exiting) return;
    if (pages_ended) pages_ended(*app, taken);
    for (const auto& label : taken.labels)
      if (WindowRec* r = find(label); r && !r->destroying) webkit_web_view_load_uri(r->view, r->url.c_str());
  }

  Result<Window> build_window(const std::string& label, const WindowOptions& options);
  void handle_ipc(WebKitURISchemeRequest* request);
  void handle_framework_command(Invoke& call);
  void handle_app_scheme(WebKitURISchemeRequest* request);
  void handle_asset(WebKitURISchemeRequest* request);
  void handle_custom(const std::string& scheme, WebKitURISchemeRequest* request);
};

// ---- responders ---------------------------------------------------------------------------

struct Responder::State {
  AppImpl* impl = nullptr;
  WebKitURISchemeRequest* request = nullptr;  // owned reference
  std::string command;
  std::atomic<bool> answered{false};
  std::function<void(const Result<Json>&)> sink;

  State(AppImpl* i, WebKitURISchemeRequest* r, std::string c)
      : impl(i), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), command(std::move(c)) {}
  explicit State(std::function<void(const Result<Json>&)> f) : sink(std::move(f)) {}

  void send(int status, Json value) {
    if (answered.exchange(true)) return;
    if (request && log_calls()) std::fprintf(stderr, "kelvo: call %s answered %d\n", command.c_str(), status);
    if (sink) {
      if (status == 200)
        sink(value);
      else
        sink(fail(value.is_string() ? value.get<std::string>() : value.dump()));
      return;
    }
    impl->finish_later(request, json_response(status, value));
  }

  ~State() {
    if (!answered) send(400, Json(command + " ended without a reply"));
    if (!request) return;
    auto* req = request;
    impl->post([req] { g_object_unref(req); });
  }
};

Responder Responder::to_function(std::function<void(const Result<Json>&)> sink) {
  return Responder(std::make_shared<State>(std::move(sink)));
}

void Responder::resolve(Json value) const {
  if (state_) state_->send(200, std::move(value));
}
void Responder::reject(std::string error) const {
  if (state_) state_->send(400, Json(std::move(error)));
}
void Responder::reply(const Result<Json>& result) const {
  if (result)
    resolve(*result);
  else
    reject(result.error());
}
bool Responder::answered() const { return state_ && state_->answered; }

struct SchemeResponder::State {
  AppImpl* impl;
  WebKitURISchemeRequest* request;
  std::atomic<bool> answered{false};

  State(AppImpl* i, WebKitURISchemeRequest* r) : impl(i), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  void send(SchemeResponse response) {
    if (answered.exchange(true)) return;
    impl->finish_later(request, std::move(response));
  }
  ~State() {
    if (!answered) send(text_response(500, "the scheme handler dropped the request"));
    auto* req = request;
    impl->post([req] { g_object_unref(req); });
  }
};

void SchemeResponder::respond(SchemeResponse response) const {
  if (state_) state_->send(std::move(response));
}

// ---- schemes ------------------------------------------------------------------------------

void AppImpl::handle_app_scheme(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = context.assets.find(path);
  auto bytes = context.assets.unpack(path);
  if (!asset || !bytes) {
    finish(request, text_response(404, "not found"));
    return;
  }
  SchemeResponse r;
  r.content_type = std::string(asset->mime);
  r.body = std::move(*bytes);
  finish(request, r);
}

void AppImpl::handle_ipc(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowRec* rec = view ? find_view(view) : nullptr;
  if (log_calls())
    std::fprintf(stderr, "kelvo: call %s from %s\n", webkit_uri_scheme_request_get_path(request),
                 rec ? rec->label.c_str() : "no window");
  if (!rec || !is_app_page(view)) {
    finish(request, json_response(403, Json("calls are accepted only from the program's own pages")));
    return;
  }
  std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") {
    SchemeResponse r = text_response(204, "");
    r.headers = {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "content-type"}};
    finish(request, r);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string command = percent_decode(path.size() > 1 ? std::string_view(path).substr(1) : std::string_view());
  auto headers = read_headers(request);
  Bytes body = read_body(request);
  Invoke call;
  call.command = command;
  call.window_label = rec->label;
  call.responder = Responder(std::make_shared<Responder::State>(this, request, command));
  auto type = headers.find("content-type");
  if (type != headers.end() && type->second.rfind("application/octet-stream", 0) == 0) {
    call.payload = std::move(body);
  } else {
    auto parsed = body.empty() ? Result<JsonTree>(JsonTree{Json::object(), {}})
                               : parse_json_tree(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) {
      call.responder.reject("invalid JSON in the arguments of " + command);
      return;
    }
    call.payload = std::move(parsed->value);
    call.repeated_members = std::move(parsed->repeated);
  }
  if (command.rfind("plugin:", 0) == 0) {
    handle_framework_command(call);
    return;
  }
  if (!invoke || !invoke(*app, call)) call.responder.reject(command_not_found(command));
}

void AppImpl::handle_framework_command(Invoke& call) {
  if (!context.capabilities.allows(call.window_label, call.command)) {
    call.responder.reject(command_not_allowed(call.command));
    return;
  }
  const std::string& name = call.command;
  WindowRec* rec = find(call.window_label);
  if (!rec) {
    call.responder.reject("window not found");
    return;
  }
  std::string label = call.window_label;
  if (name == "plugin:event|listen") {
    auto event = arg<std::string>(call, "event");
    auto handler = arg<std::uint64_t>(call, "handler");
    if (!event || !handler) return call.responder.reject(!event ? event.error() : handler.error());
    rec->listeners[*event].insert(*handler);
    return call.responder.resolve(*handler);
  }
  if (name == "plugin:event|unlisten") {
    auto event = arg<std::string>(call, "event");
    auto id = arg<std::uint64_t>(call, "eventId");
    if (!event || !id) return call.responder.reject(!event ? event.error() : id.error());
    rec->listeners[*event].erase(*id);
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.responder.reject(event.error());
    const Json& body = std::get<Json>(call.payload);
    Json payload = body.contains("payload") ? body["payload"] : Json();
    if (name == "plugin:event|emit") {
      emit_all(*event, payload);
    } else {
      Json target = body.contains("target") ? body["target"] : Json();
      std::string to = target.is_string() ? target.get<std::string>()
                       : target.is_object() && target.contains("label") && target["label"].is_string()
                           ? target["label"].get<std::string>()
                           : std::string();
      if (WindowRec* dest = find(to)) deliver(*dest, *event, payload);
    }
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|close") {
    call.responder.resolve(nullptr);
    post([this, label] { request_close(label); });
    return;
  }
  if (name == "plugin:window|destroy") {
    call.responder.resolve(nullptr);
    post([this, label] { destroy(label); });
    return;
  }
  if (name == "plugin:window|set_focus") {
    Window(app, label).set_focus();
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|set_title") {
    auto title = arg<std::string>(call, "value");
    if (!title) return call.responder.reject(title.error());
    gtk_window_set_title(GTK_WINDOW(rec->window), title->c_str());
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(rec->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(rec->window), 1, x, y, GDK_CURRENT_TIME);
    return call.responder.resolve(nullptr);
  }
  call.responder.reject(command_not_found(name));
}

void AppImpl::handle_asset(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto headers = read_headers(request);
  std::optional<std::string> range;
  if (auto it = headers.find("range"); it != headers.end()) range = it->second;
  auto* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto scope_copy = scope;
  blocking->post([this, req, path, range, scope_copy] {
    auto resolved = resolve_asset_path(path, scope_copy);
    SchemeResponse response = resolved ? serve_file(*resolved, range) : text_response(403, resolved.error());
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    finish_later(req, std::move(response));
    g_object_unref(req);
  });
}

void AppImpl::handle_custom(const std::string& scheme, WebKitURISchemeRequest* request) {
  auto it = schemes.find(scheme);
  if (it == schemes.end()) {
    finish(request, text_response(404, "unknown scheme"));
    return;
  }
  SchemeRequest req;
  req.method = webkit_uri_scheme_request_get_http_method(request);
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = webkit_uri_scheme_request_get_path(request);
  req.headers = read_headers(request);
  req.body = read_body(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (WindowRec* rec = view ? find_view(view) : nullptr) req.window_label = rec->label;
  it->second(*app, std::move(req), SchemeResponder(std::make_shared<SchemeResponder::State>(this, request)));
}

// ---- windows ------------------------------------------------------------------------------

Result<Window> AppImpl::build_window(const std::string& label, const WindowOptions& options) {
  if (find(label)) return fail("a window with the label `" + label + "` already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->label = label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_decorated(w, options.decorations);
  gtk_window_set_resizable(w, options.resizable);
  gtk_window_set_keep_above(w, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
  gtk_window_set_focus_on_map(w, options.focus);
  if (options.tool_window) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_set_name(window, label.c_str());

  double scale = gtk_widget_get_scale_factor(window);
  if (options.physical_size) {
    gtk_window_set_default_size(w, static_cast<int>(options.physical_size->width / scale),
                                static_cast<int>(options.physical_size->height / scale));
  } else if (options.inner_size) {
    gtk_window_set_default_size(w, static_cast<int>(options.inner_size->width), static_cast<int>(options.inner_size->height));
  }
  if (options.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_inner_size->width);
    geometry.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  rec->keep_live = options.keep_page_live;
  rec->topmost = options.topmost;
  rec->shown = options.visible;
  if (options.physical_position) rec->home = *options.physical_position;
  if (rec->keep_live && !options.visible) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, parking(window), parking(window));
  } else if (options.physical_position) {
    gtk_window_set_gravity(w, GDK_GRAVITY_STATIC);
    gtk_window_move(w, static_cast<int>(options.physical_position->x / scale),
                    static_cast<int>(options.physical_position->y / scale));
  } else if (options.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  {
    // Read at each build, so a window opened after the user changed the desktop's font has it;
    // known before the page's first script, so its first picture uses them.
    std::string fonts_script = "window.__KELVO__.desktopFonts = " + desktop_fonts_json(desktop_fonts()) + ";";
    script = webkit_user_script_new(fonts_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (media) {
    // The route's address holds its token: given to the program's own pages only.
    std::string media_script = "window.__KELVO__.mediaBase = " + Json(media->base_url()).dump() + ";";
    const char* app_pages[] = {"kelvo://localhost/*", nullptr};
    script = webkit_user_script_new(media_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = options.keep_page_live && live_peer
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", live_peer,
                                                  "user-content-manager", content, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (options.keep_page_live && !live_peer) live_peer = view;
  rec->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  undo_font_zoom(view);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (options.keep_page_live) {
    // X calls a window parked off-screen or under another fully obscured, and WebKit would then
    // throttle the page and drop its picture; a kept-live page must stay ready to show. Connected
    // before WebKit's own handlers, so that stopping the event here keeps it from them.
    auto keep_visible = +[](GtkWidget*, GdkEventVisibility* e, gpointer) -> gboolean {
      return e->state == GDK_VISIBILITY_FULLY_OBSCURED;
    };
    g_signal_connect(window, "visibility-notify-event", reinterpret_cast<GCallback>(keep_visible), nullptr);
    g_signal_connect(view, "visibility-notify-event", reinterpret_cast<GCallback>(keep_visible), nullptr);
  }
  if (options.native_surface) {
    // The page fills the overlay; the picture floats above it where the program puts it, and
    // the pointer passes through it to the page.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_halign(area, GTK_ALIGN_START);
    gtk_widget_set_valign(area, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(area, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area, TRUE);
    rec->surface = area;
    g_signal_connect(area, "draw", to_callback(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                       auto* r = static_cast<WindowRec*>(data);
                       if (!r->picture || r->picture->width == 0 || r->picture->height == 0) return FALSE;
                       const auto& p = *r->picture;
                       cairo_surface_t* image = cairo_image_surface_create_for_data(
                           const_cast<std::uint8_t*>(p.bgrx.data()), CAIRO_FORMAT_RGB24, static_cast<int>(p.width),
                           static_cast<int>(p.height), static_cast<int>(p.width * 4));
                       const double scale = gtk_widget_get_scale_factor(widget);
                       cairo_surface_set_device_scale(image, scale, scale);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_surface(cr, image, 0, 0);
                       cairo_paint(cr);
                       cairo_surface_destroy(image);
                       auto shown = std::move(r->surface_shown);
                       r->surface_shown.clear();
                       for (auto& f : shown) f();
                       return TRUE;
                     }),
                     rec.get());
    g_signal_connect(overlay, "get-child-position",
                     to_callback(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* place, gpointer data) -> gboolean {
                       auto* r = static_cast<WindowRec*>(data);
                       if (child != r->surface || !r->picture) return FALSE;
                       place->x = r->surface_x;
                       place->y = r->surface_y;
                       place->width = surface_extent(r->picture->width, child);
                       place->height = surface_extent(r->picture->height, child);
                       return TRUE;
                     }),
                     rec.get());
    gtk_container_add(GTK_CONTAINER(window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  // Navigation anywhere but the app origin is refused; so are new windows.
  g_signal_connect(view, "decide-policy",
                   to_callback([](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
                         !g_str_has_prefix(uri, app_origin_slash)) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  // The page is the program, not a site: its own menu offers no back, forward, stop or reload (a
  // reload would drop a view's unsaved state). What is left, such as editing a text field, stays;
  // with nothing left no menu opens.
  g_signal_connect(view, "context-menu",
                   to_callback([](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                     bool left = false;
                     for (GList* l = items; l; l = l->next) {
                       auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
                       switch (webkit_context_menu_item_get_stock_action(item)) {
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                         case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                         case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                           webkit_context_menu_remove(menu, item);
                           break;
                         default:
                           if (!webkit_context_menu_item_is_separator(item)) left = true;
                       }
                     }
                     g_list_free(items);
                     return left ? FALSE : TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", to_callback([](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     // A new document starts without listeners.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* self = static_cast<AppImpl*>(data);
                     if (WindowRec* r = self->find_view(v)) r->listeners.clear();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   to_callback([](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<AppImpl*>(data)->page_ended(v, reason);
                   }),
                   this);

  WindowRec* raw = rec.get();
  g_signal_connect(window, "delete-event", to_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* r = static_cast<WindowRec*>(data);
                     std::string label = r->label;
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(r->window), "kelvo-app"));
                     self->request_close(label);
                     return TRUE;
                   }),
                   raw);
  g_object_set_data(G_OBJECT(window), "kelvo-app", this);
  g_signal_connect(window, "destroy", to_callback([](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
                     self->on_destroyed(static_cast<WindowRec*>(data));
                   }),
                   raw);
  g_signal_connect(window, "configure-event", to_callback([](GtkWidget* widget, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* r = static_cast<WindowRec*>(data);
                     auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
                     double s = gtk_widget_get_scale_factor(widget);
                     PhysicalPosition p{static_cast<std::int32_t>(e->x * s), static_cast<std::int32_t>(e->y * s)};
                     PhysicalSize z{static_cast<std::uint32_t>(e->width * s), static_cast<std::uint32_t>(e->height * s)};
                     if (p.x != r->last_position.x || p.y != r->last_position.y) {
                       r->last_position = p;
                       WindowEvent ev{WindowEventKind::Moved};
                       ev.position = p;
                       self->window_event(*r, ev);
                     }
                     if (z.width != r->last_size.width || z.height != r->last_size.height) {
                       r->last_size = z;
                       WindowEvent ev{WindowEventKind::Resized};
                       ev.size = z;
                       self->window_event(*r, ev);
                     }
                     return FALSE;
                   }),
                   raw);
  auto focus_cb = +[](GtkWidget* widget, GdkEventFocus* e, gpointer data) -> gboolean {
    auto* r = static_cast<WindowRec*>(data);
    auto* self = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(widget), "kelvo-app"));
    WindowEvent ev{WindowEventKind::Focused};
    ev.focused = e->in != 0;
    self->window_event(*r, ev);
    return FALSE;
  };
  g_signal_connect(window, "focus-in-event", reinterpret_cast<GCallback>(focus_cb), raw);
  g_signal_connect(window, "focus-out-event", reinterpret_cast<GCallback>(focus_cb), raw);

  windows[label] = std::move(rec);
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(label);
  }
  std::string url = options.url;
  if (!url.empty() && url.front() == '/') url.erase(0, 1);
  raw->url = std::string(app_origin_slash) + url;
  webkit_web_view_load_uri(view, raw->url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (GtkWidget* holder = gtk_widget_get_parent(GTK_WIDGET(view)); holder != window) gtk_widget_show(holder);
  if (options.topmost && !options.keep_page_live) {
    // Before the first map: the window manager never sees it.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    // No window manager gives it the keyboard on a click, so the click takes it; before the
    // page's own handler, which ends the event.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
      with_x_window(gtk_widget_get_toplevel(widget),
                    [](::Display* d, ::Window x) { XSetInputFocus(d, x, RevertToParent, CurrentTime); });
      return FALSE;
    }), nullptr);
  }
  if (options.visible) {
    gtk_widget_show(window);
    if (options.focus) gtk_window_present(w);
  } else if (options.keep_page_live) {
    // Outside the window manager's hands (override-redirect): a managed window would be placed,
    // framed and stacked where the manager likes, so a parked one would land on the screen. The
    // program places it, stacks it and gives it the keyboard itself.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    gtk_widget_show(window);
    // A picture of its own (Composite), which the X server copies to the screen: what the window
    // shows can then be read while another window covers it. Redirected while parked, so that
    // the picture never starts as a copy of what is on the screen where it comes.
    with_x_window(window, [](::Display* d, ::Window w) { XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic); });
  } else {
    gtk_widget_realize(window);
  }
  return Window(app, label);
}

// ---- App ----------------------------------------------------------------------------------

App::App(std::unique_ptr<AppImpl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() = default;

const Context& App::context() const { return impl_->context; }

bool App::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void App::run_on_main_thread(Task task) { impl_->post(std::move(task)); }

void App::run_on_main_thread_wait(Task task) {
  if (on_main_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  impl_->post([&] {
    task();
    done.set_value();
  });
  future.wait();
}

void App::spawn(Task task) { impl_->workers->post(std::move(task)); }
void App::spawn_blocking(Task task) { impl_->blocking->post(std::move(task)); }

void App::spawn_after(std::chrono::milliseconds delay, Task task) {
  struct Timer {
    ThreadPool* pool;
    Task task;
  };
  auto* timer = new Timer{impl_->workers, std::move(task)};
  impl_->post([timer, delay] {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          t->pool->post(std::move(t->task));
          delete t;
          return G_SOURCE_REMOVE;
        },
        timer, nullptr);
  });
}

std::vector<Facility*> App::facilities() {
  std::vector<Facility*> out;
  for (auto& f : impl_->facilities) out.push_back(f.get());
  return out;
}

void App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->managed[type] = std::move(value);
}

std::optional<std::shared_ptr<void>> App::state_any(std::type_index type) {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->managed.find(type);
  if (it == impl_->managed.end()) return std::nullopt;
  return it->second;
}

Result<Window> App::build_window(const std::string& label, const WindowOptions& options) {
  Result<Window> result = fail("window not built");
  run_on_main_thread_wait([&] { result = impl_->build_window(label, options); });
  return result;
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.count(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<std::string> App::window_labels() {
  std::lock_guard lock(impl_->labels_mutex);
  return {impl_->labels.begin(), impl_->labels.end()};
}

void App::emit(const std::string& event, const Json& payload) {
  impl_->post([this, event, payload] { impl_->emit_all(event, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  impl_->post([this, label, event, payload] {
    if (WindowRec* rec = impl_->find(label)) impl_->deliver(*rec, event, payload);
  });
}

void App::listen(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->native_listeners[event].push_back(std::move(handler));
}

void App::request_exit(std::optional<int> code) {
  impl_->post([this, code] { impl_->request_exit(code); });
}

int App::run(RunEventHandler on_run_event) {
  impl_->run_handler = std::move(on_run_event);
  bool setup_failed = false;
  impl_->post([this, &setup_failed] {
    for (auto& facility : impl_->facilities) {
      if (auto ok = facility->init(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s: %s\n",
                     facility->name().c_str(), ok.error().c_str());
        setup_failed = true;
        g_main_loop_quit(impl_->loop);
        return;
      }
    }
    if (impl_->setup) {
      if (auto ok = impl_->setup(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
        setup_failed = true;
        g_main_loop_quit(impl_->loop);
        return;
      }
    }
    if (impl_->run_handler) impl_->run_handler(*this, RunEvent{RunEvent::Kind::Ready, std::nullopt, nullptr});
  });
  g_main_loop_run(impl_->loop);
  gdk_flush();
  impl_->media.reset();
  if (setup_failed) return 101;
  return impl_->exit_code.value_or(0);
}

// ---- Window -------------------------------------------------------------------------------

namespace {

// The gravity is the window's own and tells the window manager which corner a move names. GTK
// sends a shown window's new gravity only when it next lays the window out, but its move at once,
// so the window manager would read the move by the old gravity: lay it out first.
void set_gravity(GtkWidget* window, GdkGravity gravity) {
  if (gtk_window_get_gravity(GTK_WINDOW(window)) == gravity) return;
  gtk_window_set_gravity(GTK_WINDOW(window), gravity);
  if (gtk_widget_get_mapped(window)) gtk_container_check_resize(GTK_CONTAINER(window));
}

// The keyboard for a window that stays under another: without a window manager GTK's focusing
// raises the window, which would bring it above what covers it.
void focus_in_place(WindowRec& r) {
  with_x_window(r.window, [](::Display* d, ::Window w) { XSetInputFocus(d, w, RevertToParent, CurrentTime); });
  gtk_widget_grab_focus(GTK_WIDGET(r.view));
}

// A kept-live window back at its place on the screen.
void move_home(AppImpl& impl, WindowRec& r) {
  r.shown = true;
  double s = impl.scale_of(r);
  set_gravity(r.window, r.home_gravity);
  gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(r.home.x / s), static_cast<int>(r.home.y / s));
}

template <typename T, typename F>
Result<T> on_window(App* app, const std::string& label, F&& body) {
  Result<T> result = fail("window not found");
  app->run_on_main_thread_wait([&] {
    auto& impl = app->impl();
    auto it = impl.windows.find(label);
    if (it != impl.windows.end() && !it->second->destroying) result = body(impl, *it->second);
  });
  return result;
}

}  // namespace

Result<void> Window::show() const {
  return on_window<void>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<void> {
    if (r.keep_live) move_home(impl, r);
    // No window manager raises it: above every window, docks and panels included.
    if (r.keep_live || r.topmost)
      if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_raise(gdk);
    gtk_widget_show(r.window);
    return {};
  });
}

Result<std::uint64_t> Window::show_under(std::uint64_t x_window) const {
  return on_window<std::uint64_t>(app_, label_, [x_window](AppImpl& impl, WindowRec& r) -> Result<std::uint64_t> {
    if (!r.keep_live) return fail("the window is not kept live");
    ::Window own = 0;
    // Right under the other one, so above every window it covers: both are the root's children,
    // out of the window manager's hands.
    const bool realized = with_x_window(r.window, [&](::Display* d, ::Window w) {
      XWindowChanges changes{};
      changes.sibling = static_cast<::Window>(x_window);
      changes.stack_mode = Below;
      XConfigureWindow(d, w, CWSibling | CWStackMode, &changes);
      own = w;
    });
    if (!realized) return fail("the window has no X window yet");
    // The keyboard itself comes from the other window when it goes: keys pressed on it meanwhile
    // are handed on first.
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
    move_home(impl, r);
    trace_step("window-moved");
    return static_cast<std::uint64_t>(own);
  });
}

Result<void> Window::hide() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    if (r.keep_live) {
      r.shown = false;
      gtk_window_move(GTK_WINDOW(r.window), parking(r.window), parking(r.window));
    } else {
      gtk_widget_hide(r.window);
    }
    return {};
  });
}

Result<void> Window::set_focus() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    // A parked window taking the keyboard would take it from the window the user sees (a page's
    // late request after its capture ended).
    if (r.keep_live && !r.shown) return {};
    // No window manager gives the keyboard to a kept-live or topmost window: it is taken.
    if (r.keep_live || r.topmost) {
      focus_in_place(r);
      return {};
    }
    gtk_window_present(GTK_WINDOW(r.window));
    if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
    return {};
  });
}

Result<void> Window::unminimize() const {
  return on_window<void>(app_, label_, [](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(r.window));
    return {};
  });
}

Result<void> Window::set_title(const std::string& title) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(r.window), title.c_str());
    return {};
  });
}

Result<void> Window::set_always_on_top(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(r.window), on);
    return {};
  });
}

Result<void> Window::set_decorations(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_decorated(GTK_WINDOW(r.window), on);
    return {};
  });
}

Result<void> Window::set_skip_taskbar(bool on) const {
  return on_window<void>(app_, label_, [&](AppImpl&, WindowRec& r) -> Result<void> {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(r.window), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(r.window), on);
    return {};
  });
}

namespace {

// Every move sets the gravity it means: another placement of the window may have changed it.
Result<void> place(AppImpl& impl, WindowRec& r, PhysicalPosition position, GdkGravity gravity) {
  r.home = position;
  r.home_gravity = gravity;
  if (r.keep_live && !r.shown) return {};  // stays parked until shown
  double s = impl.scale_of(r);
  set_gravity(r.window, gravity);
  gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(position.x / s), static_cast<int>(position.y / s));
  return {};
}

}  // namespace

Result<void> Window::set_position(PhysicalPosition position) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    return place(impl, r, position, GDK_GRAVITY_STATIC);
  });
}

Result<void> Window::set_outer_position(PhysicalPosition position) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    return place(impl, r, position, GDK_GRAVITY_NORTH_WEST);
  });
}

Result<void> Window::set_size(PhysicalSize size) const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec& r) -> Result<void> {
    double s = impl.scale_of(r);
    int w = std::max(1, static_cast<int>(size.width / s)), h = std::max(1, static_cast<int>(size.height / s));
    // A window the user cannot resize keeps its requested size, so ask for exactly this one.
    if (!gtk_window_get_resizable(GTK_WINDOW(r.window))) gtk_widget_set_size_request(r.window, w, h);
    gtk_window_resize(GTK_WINDOW(r.window), w, h);
    return {};
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  return on_window<PhysicalPosition>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(r.window), &x, &y);
    double s = impl.scale_of(r);
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return on_window<PhysicalSize>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(r.window), &w, &h);
    double s = impl.scale_of(r);
    return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
  });
}

Result<double> Window::scale_factor() const {
  return on_window<double>(app_, label_, [](AppImpl& impl, WindowRec& r) -> Result<double> { return impl.scale_of(r); });
}

Result<void> Window::close() const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec&) -> Result<void> {
    impl.request_close(label_);
    return {};
  });
}

Result<void> Window::destroy() const {
  return on_window<void>(app_, label_, [&](AppImpl& impl, WindowRec&) -> Result<void> {
    impl.destroy(label_);
    return {};
  });
}

void Window::emit(const std::string& event, const Json& payload) const { app_->emit_to(label_, event, payload); }

void Window::show_surface(std::int32_t x, std::int32_t y, std::shared_ptr<const SurfacePicture> picture,
                          std::function<void()> shown) const {
  SurfaceUpdate update;
  update.x = x;
  update.y = y;
  update.picture = std::move(picture);
  if (shown) update.shown.push_back(std::move(shown));
  app_->impl().update_surface(label_, std::move(update));
}

void Window::hide_surface() const {
  SurfaceUpdate update;
  update.hide = true;
  app_->impl().update_surface(label_, std::move(update));
}

// ---- Builder ------------------------------------------------------------------------------

Builder::Builder() : impl_(std::make_unique<AppImpl>()) {}
Builder::~Builder() = default;

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
  impl_->facilities.push_back(std::move(facility));
  return *this;
}

Builder& Builder::register_async_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->schemes[scheme] = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  impl_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_pages_ended(PagesEndedHandler handler) {
  impl_->pages_ended = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

std::string local_data_dir() { return g_get_user_data_dir(); }

GtkWidget* native_web_view(App& app, const std::string& label) {
  WindowRec* rec = app.impl().find(label);
  return rec && !rec->destroying ? GTK_WIDGET(rec->view) : nullptr;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!impl_) return fail("the builder was already used");
  prepare_web_engine();
  // Before GTK opens its display: our connections live on threads of their own.
  if (!x11::init_threads()) return fail("failed to initialise Xlib for threads");
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: no display");
  g_main_thread = std::this_thread::get_id();
  auto impl = std::move(impl_);
  impl->context = std::move(context);
  impl->scope = resolve_scope(impl->context.config.asset_scope, local_data_dir());
  impl->workers = new ThreadPool("kelvo-worker", std::max(2u, std::thread::hardware_concurrency()), false);
  impl->blocking = new ThreadPool("kelvo-blocking", 0, true);
  auto media = MediaServer::start(impl->scope, app_origin, [pool = impl->blocking](Task task) { pool->post(std::move(task)); });
  if (media)
    impl->media = std::move(*media);
  else
    std::fprintf(stderr, "kelvo: videos cannot play: %s\n", media.error().c_str());

  const RgbaImage& icon = impl->context.default_icon;
  if (icon.width && icon.height && icon.pixels.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitWebContext* web = new_web_context();
  impl->web_context = web;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  AppImpl* raw = impl.get();
  // The desktop may change its font resolution while the program runs.
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_connect(screen, "notify::resolution", to_callback(+[](GdkScreen*, GParamSpec*, gpointer data) {
                       for (auto& [label, rec] : static_cast<AppImpl*>(data)->windows)
                         if (rec->view) undo_font_zoom(rec->view);
                     }),
                     raw);
  auto add_scheme = [&](const std::string& name, WebKitURISchemeRequestCallback cb, gpointer data) {
    webkit_web_context_register_uri_scheme(web, name.c_str(), cb, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  };
  add_scheme("kelvo", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_app_scheme(r); }, raw);
  add_scheme("ipc", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_ipc(r); }, raw);
  add_scheme("asset", +[](WebKitURISchemeRequest* r, gpointer d) { static_cast<AppImpl*>(d)->handle_asset(r); }, raw);
  for (auto& [name, handler] : raw->schemes) {
    // Lives with the web context, which lives as long as the process.
    auto* route = new std::pair<AppImpl*, std::string>(raw, name);
    webkit_web_context_register_uri_scheme(
        web, name.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer d) {
          auto* target = static_cast<std::pair<AppImpl*, std::string>*>(d);
          target->first->handle_custom(target->second, r);
        },
        route, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  return std::make_unique<App>(std::move(impl));
}

}  // namespace fw
