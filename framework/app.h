// The web-view application framework: builder, run loop, windows, commands, events, schemes, state.
// Every window is a web view of the one embedded page; GTK work happens on the main thread only.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "framework/context.h"
#include "framework/types.h"

namespace fw {

class App;
struct AppImpl;

// ---- commands -------------------------------------------------------------------------------

// The body of a command call: a JSON object, or raw bytes sent as application/octet-stream.
using Payload = std::variant<Json, Bytes>;

// Carries exactly one reply back to the calling page. Copyable; any copy may answer, from any
// thread; later answers are ignored. A call whose every copy is dropped unanswered is rejected.
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A responder whose reply goes to a function (on the answering thread), for calls that do
  // not come from a page.
  static Responder to_function(std::function<void(const Result<Json>&)> sink);
  void resolve(Json value) const;
  void reject(std::string error) const;
  void reply(const Result<Json>& result) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  Payload payload;
  // JSON pointers of the payload's members that repeated a key (the last value is kept).
  std::set<std::string> repeated_members;
  std::string window_label;  // the calling window
  Responder responder;

  bool is_raw() const { return std::holds_alternative<Bytes>(payload); }
};

// Framework error texts, shared so tests and the page see one wording.
std::string command_not_found(std::string_view command);
std::string command_not_allowed(std::string_view command);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

// ---- custom schemes -------------------------------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;  // percent-encoded, with the leading "/"
  std::map<std::string, std::string> headers;  // names in lower case
  Bytes body;
  std::string window_label;  // empty when the web view is not one of ours
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// Answers one scheme request once, from any thread.
class SchemeResponder {
 public:
  struct State;
  SchemeResponder() = default;
  explicit SchemeResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void respond(SchemeResponse response) const;

 private:
  std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

// ---- windows --------------------------------------------------------------------------------

struct WindowOptions {
  std::string url = "index.html";  // relative to the app origin
  std::string title = "kelvo";
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool focus = true;
  bool skip_taskbar = false;  // no task-bar button and no pager entry
  // A utility window (a small tool panel) rather than a normal one.
  bool tool_window = false;
  // Above every window, a focused full-screen one included, which window managers stack above
  // their always-on-top windows: kept out of the manager's hands, so the program places and
  // raises it, and a click on it gives it the keyboard.
  bool topmost = false;
  bool transparent = false;
  // Hidden means parked off-screen but still mapped, so the page keeps getting animation frames
  // (WebKit runs none in an unmapped window) and showing it again is quick.
  bool keep_page_live = false;
  // Hidden, parked off-screen and mapped as a kept-live window is, so that its page is drawn and
  // its first show is quick; the first show makes it an ordinary window of the window manager's.
  bool live_until_shown = false;
  // The page runs in the kept-live pages' web process rather than in one of its own, which costs
  // far less memory; it then ends and comes back with theirs.
  bool share_live_process = false;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<PhysicalSize> physical_size;          // wins over inner_size
  std::optional<PhysicalPosition> physical_position;  // top-left of the window, physical pixels
  bool center = false;
  // Room for a picture the program paints over part of the page (Window::show_surface).
  bool native_surface = false;
};

// A picture painted over the page: B, G, R and an unused byte per pixel, rows `width` × 4
// bytes apart, in physical pixels.
struct SurfacePicture {
  std::vector<std::uint8_t> bgrx;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- monitors -------------------------------------------------------------------------------

struct MonitorInfo {
  PhysicalPosition position;       // top-left corner, physical pixels of the virtual desktop
  PhysicalSize size;
  PhysicalPosition work_position;  // the monitor without docked bars such as panels
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool primary = false;  // the display server's primary monitor
};

// A pointer position in physical pixels of the virtual desktop, fractional as the device gives it.
struct CursorPosition {
  double x = 0;
  double y = 0;
};

// The primary among the monitors: the one the display server names, else the one holding the
// origin (0, 0); none when neither exists.
std::optional<MonitorInfo> primary_of(const std::vector<MonitorInfo>& monitors);

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position{};  // Moved
  PhysicalSize size{};          // Resized
  bool focused = false;         // Focused
};

// A handle to a window by label. Methods may be called from any thread; they run on the main
// thread and fail with "window not found" when the window is gone.
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Result<void> show() const;
  // Gives the window another label, and the address its page is loaded from should its web
  // process end (relative to the app origin). Fails when the label is taken.
  Result<void> relabel(const std::string& label, const std::string& url);
  // Whether the window's page listens for the event now: a page that is still loading, or whose
  // web process ended, does not.
  bool listens(const std::string& event) const;
  // Shows a kept-live window at its place directly under another top-level X window (one that
  // covers it until its page has drawn), with the keyboard focus. Answers its own X window.
  Result<std::uint64_t> show_under(std::uint64_t x_window) const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  // Restores the window when it is minimised.
  Result<void> unminimize() const;
  Result<void> set_title(const std::string& title) const;
  Result<void> set_always_on_top(bool on) const;
  Result<void> set_decorations(bool on) const;
  Result<void> set_skip_taskbar(bool on) const;
  // Places the client area's top-left corner (static gravity).
  Result<void> set_position(PhysicalPosition position) const;
  // Places the top-left corner of the window manager's frame (north-west gravity).
  Result<void> set_outer_position(PhysicalPosition position) const;
  Result<void> set_size(PhysicalSize size) const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  Result<double> scale_factor() const;
  // The same request as the user's close: handlers and the page may intercept it.
  Result<void> close() const;
  // Destroys the window without asking anyone.
  Result<void> destroy() const;
  // Sends an event to this window only.
  void emit(const std::string& event, const Json& payload) const;
  // Paints the picture over the page with its top-left corner at (x, y) of the page in logical
  // pixels, above the page and letting the pointer through to it; in a window built with
  // `native_surface`. Neither waits for the main thread: a picture handed over replaces one not
  // yet painted. `shown`, when given, runs on the main thread once the picture is on the window.
  void show_surface(std::int32_t x, std::int32_t y, std::shared_ptr<const SurfacePicture> picture,
                    std::function<void()> shown = {}) const;
  void hide_surface() const;

 private:
  App* app_;
  std::string label_;
};

using WindowEventHandler = std::function<void(App&, const Window&, const WindowEvent&)>;

// Windows whose page ended with its web process (a crash, the system's memory killer). Windows
// that shared the process are told together, once, before their pages are loaded again.
struct PagesEnded {
  std::vector<std::string> labels;
  bool out_of_memory = false;  // WebKit ended the process for its memory use
};

using PagesEndedHandler = std::function<void(App&, const PagesEnded&)>;

// ---- run events -----------------------------------------------------------------------------

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> exit_code;  // ExitRequested: the code the program asked for, if any
  std::shared_ptr<std::atomic<bool>> exit_prevented;
  void prevent_exit() const {
    if (exit_prevented) *exit_prevented = true;
  }
};

using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// ---- facilities -----------------------------------------------------------------------------

// A framework facility (hotkeys, autostart, dialogs, ...), initialised in registration order
// before the setup hook runs.
class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string name() const = 0;
  virtual Result<void> init(App& app) = 0;
};

// ---- the application ------------------------------------------------------------------------

using InvokeHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<Result<void>(App&)>;
using Task = std::function<void()>;

class App {
 public:
  explicit App(std::unique_ptr<AppImpl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until an exit; returns the exit code. The program ends the process
  // with it.
  int run(RunEventHandler on_run_event);

  const Context& context() const;

  // Windows.
  Result<Window> build_window(const std::string& label, const WindowOptions& options);
  std::optional<Window> get_window(const std::string& label);
  std::vector<std::string> window_labels();
  // Waits until the display server has handled what the windows asked of it so far (a hide, a
  // move): what was taken off the screen is gone from it. Any thread.
  void sync_display();

  // Monitors as the display lists them, and the primary one by primary_of. Any thread.
  std::vector<MonitorInfo> available_monitors();
  std::optional<MonitorInfo> primary_monitor();
  // The desktop's text size over 96 DPI's, by which the pages' text is larger: a window sized for
  // its text grows by it. Any thread, without waiting for the main one.
  double text_scale();
  // The pointer of the default seat; fails when there is no display or pointer. Any thread.
  Result<CursorPosition> cursor_position();

  // Events to the page: to every window, or to one by label. Safe from any thread; each
  // window receives events in the order they were sent.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Native listeners of events (those the pages emit as well as the program's own).
  void listen(const std::string& event, std::function<void(const Json&)> handler);

  // Exit requests: without a code (may be prevented by the run-event handler) or with one.
  void request_exit(std::optional<int> code);

  // Threads.
  static bool on_main_thread();
  void run_on_main_thread(Task task);
  // Runs the task on the main thread and waits for it (runs it at once on the main thread).
  void run_on_main_thread_wait(Task task);
  void spawn(Task task);           // async worker pool
  void spawn_blocking(Task task);  // elastic blocking pool
  // Runs the task on the async worker pool once the delay has passed, without holding a thread.
  void spawn_after(std::chrono::milliseconds delay, Task task);

  // A registered facility by type, or nullptr.
  template <typename T>
  T* facility() {
    for (Facility* f : facilities())
      if (auto* found = dynamic_cast<T*>(f)) return found;
    return nullptr;
  }
  std::vector<Facility*> facilities();

  // Managed state by type.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    manage_any(std::type_index(typeid(T)), std::move(value));
  }
  template <typename T>
  Result<std::shared_ptr<T>> state() {
    auto found = state_any(std::type_index(typeid(T)));
    if (!found) return fail(std::string("state not managed for the type ") + typeid(T).name());
    return std::static_pointer_cast<T>(*found);
  }

  AppImpl& impl() { return *impl_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> value);
  std::optional<std::shared_ptr<void>> state_any(std::type_index type);
  std::unique_ptr<AppImpl> impl_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& facility(std::unique_ptr<Facility> facility);
  Builder& register_async_scheme(const std::string& scheme, SchemeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_pages_ended(PagesEndedHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Initialises GTK and WebKit; fails when there is no display.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  std::unique_ptr<AppImpl> impl_;
};

// The data folder the asset protocol may serve: the scope's "$LOCALDATA" resolved.
std::string local_data_dir();

}  // namespace fw
