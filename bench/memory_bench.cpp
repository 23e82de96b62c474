// The idle memory of the real program, measured from outside: PSS and USS of the program and every
// process it started (its web processes, WebKit's network process), 15 s after a start on a fresh
// profile, 15 s after a capture copied to the clipboard (Print, a drag), 15 s after three 2.5 s
// recordings (Ctrl+Print, a drag, Ctrl+Print, then the panel closed with Escape; the last panel is
// also measured while it is open) and 15 s after an editor was closed (Shift+Print, a drag, the
// window manager's close). Each figure is printed against the target and against references
// measured in the same run, one at a time so that they share no pages with the program: a bare GTK
// window, and a bare web view showing one line of text in a web context set up as the program's
// (framework/web_engine.h). Asserts nothing.
//   memory_bench KELVO            the benchmark
//   memory_bench --reference K    runs reference K (window, web-view) until it is ended
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "framework/web_engine.h"
#include "tests/support/process_memory.h"
#include "tests/support/program.h"
// After GTK: Xlib's macros clash with its names.
#include "tests/support/veil_probe.h"
#include "tests/support/xtools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double target_mb = 60;
constexpr auto settle = 15s;

int run_reference(const std::string& kind) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (kind == "web-view") fw::prepare_web_engine();
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "memory reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  if (kind == "web-view") {
    WebKitWebContext* context = fw::new_web_context(true);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>A bare web view.</p>", nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
  } else if (kind != "window") {
    std::fprintf(stderr, "unknown reference '%s' (window, web-view)\n", kind.c_str());
    return 2;
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

struct Figure {
  testprog::TreeMemory tree;
  bool measured = false;
};

void print_figure(const char* label, pid_t root, const Figure& f, const std::optional<Figure>& start,
                  const Figure& window) {
  if (!f.measured) {
    std::printf("  %s: not measured\n", label);
    return;
  }
  std::printf("  %s: PSS %.1f MB, USS %.1f MB (target %.0f MB: %.2fx; %.2fx the bare GTK window", label, f.tree.pss_mb,
              f.tree.uss_mb, target_mb, f.tree.pss_mb / target_mb,
              window.measured ? f.tree.pss_mb / window.tree.pss_mb : 0.0);
  if (start && start->measured) std::printf("; %.2fx the figure at start", f.tree.pss_mb / start->tree.pss_mb);
  std::printf(")\n    %s\n", testprog::describe(f.tree, root).c_str());
}

// A reference started as this program again, measured once it has settled.
Figure measure_reference(const char* self, const char* kind) {
  Figure f;
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--reference", kind, nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(settle);
  f.tree = testprog::tree_memory(pid);
  f.measured = !f.tree.processes.empty();
  std::printf("  reference, a bare %s 15 s after start: PSS %.1f MB, USS %.1f MB\n    %s\n",
              std::strcmp(kind, "window") == 0 ? "GTK window" : "web view with the program's settings", f.tree.pss_mb,
              f.tree.uss_mb, testprog::describe(f.tree, pid).c_str());
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return f;
}

// The private memory of the program's own process in a tree's figures.
double own_uss_mb(const testprog::TreeMemory& tree, pid_t root) {
  for (const auto& p : tree.processes)
    if (p.pid == root) return p.uss_mb;
  return 0;
}

Figure settled(testprog::Program& kelvo) {
  std::this_thread::sleep_for(settle);
  Figure f;
  if (!kelvo.running()) return f;
  f.tree = testprog::tree_memory(kelvo.pid());
  f.measured = true;
  return f;
}

// The editor's title names the capture.
std::optional<xtools::Geometry> editor_window() { return xtools::shown_window("^kelvo — "); }

// The shown recording panel's window id: the recording's border bears the same title, but not
// the panel's size.
std::optional<std::string> recording_panel() {
  std::istringstream ids(xtools::run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const auto g = xtools::window_geometry(id);
    if (g.viewable && g.w == 360 && g.h == 318) return id;
  }
  return std::nullopt;
}

// What the window manager's close button does: _NET_CLOSE_WINDOW to the root.
void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // a pager's request: the user's
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The key (Print, Shift+Print, Ctrl+Print) and a drag over the left monitor's middle, once its
// overlay's page has taken over from the frozen frame (the pointer's press then reaches the page).
bool capture_region(Display* d, testprog::Program& kelvo, const char* key) {
  const auto points = xtools::probe_points(xtools::probe_monitors(d));
  const xtools::Rgb desktop = xtools::desktop_colour(0);
  xtools::set_desktop(d, desktop);
  xtools::run(std::string("xdotool key ") + key);
  bool up = kelvo.wait_for(
      [&] {
        if (xtools::any_on_screen(xtools::windows_named("^kelvo frozen frame$"))) return false;
        for (auto [x, y] : points)
          if (xtools::classify(xtools::root_pixel(d, x, y), desktop) != xtools::Seen::veiled) return false;
        return true;
      },
      10000);
  if (!up) return false;
  xtools::drag(200, 300, 460, 510, 4);
  // A recording keeps its border and then its panel on the screen.
  if (std::strcmp(key, "ctrl+Print") == 0) return true;
  return xtools::desktop_back(d, points, desktop, 10000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--reference") == 0) return run_reference(argv[2]);
  const std::string exe = argc > 1 ? argv[1] : "build/kelvo";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::printf("memory bench, %zu monitor(s), window manager: %s\n", xtools::probe_monitors(d).size(),
              xtools::window_manager().c_str());

  const Figure window = measure_reference(argv[0], "window");
  measure_reference(argv[0], "web-view");

  testprog::Profile profile;
  testprog::Program kelvo(exe, profile, 1);
  if (!kelvo.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); })) {
    std::printf("  the program did not finish its setup\n%s", kelvo.err().c_str());
    return 1;
  }
  const pid_t root = kelvo.pid();
  const Figure start = settled(kelvo);
  print_figure("15 s after start", root, start, std::nullopt, window);

  std::optional<Figure> after_capture;
  if (capture_region(d, kelvo, "Print")) {
    after_capture = settled(kelvo);
    print_figure("15 s after a capture copied to the clipboard", root, *after_capture, start, window);
  } else {
    std::printf("  the capture did not come and go\n");
  }

  // Three recordings of 2.5 s, each stopped with Ctrl+Print and saved (its info file written).
  const fs::path recordings = profile.home / ".local/share/kelvo/recordings";
  const auto saved = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".json" && it->path().stem().extension().empty()) ++n;
    return n;
  };
  bool recorded = true;
  for (std::size_t i = 1; recorded && i <= 3; ++i) {
    recorded = capture_region(d, kelvo, "ctrl+Print");
    std::this_thread::sleep_for(2500ms);
    xtools::run("xdotool key ctrl+Print");
    recorded = recorded && wait_until([&] { return saved() >= i; }, 30000ms);
    // The panel goes with Escape, as a user leaves it before the next capture. It opens without
    // the keyboard, so it is given it first, as the user's click on it would.
    std::this_thread::sleep_for(2s);
    if (recorded && i == 3) {
      // What the panel itself costs while it plays its video: its page has a web process of its own.
      const Figure open = settled(kelvo);
      print_figure("15 s after the third recording, its panel still open", root, open, start, window);
    }
    const auto panel = recording_panel();
    if (panel) xtools::run("xdotool windowfocus --sync " + *panel + " sleep 0.3 key Escape");
    if (!panel || !wait_until([] { return !recording_panel(); }, 10000ms)) {
      std::printf("  the panel of recording %zu did not %s\n", i, panel ? "close" : "come");
      recorded = false;
    }
    std::this_thread::sleep_for(1s);
  }
  if (recorded) {
    const Figure after = settled(kelvo);
    print_figure("15 s after three 2.5 s recordings, their panels closed", root, after, start, window);
    if (after_capture && after_capture->measured)
      std::printf("    %+.1f MB USS against 15 s after the capture (kelvo's own process %+.1f MB)\n",
                  after.tree.uss_mb - after_capture->tree.uss_mb,
                  own_uss_mb(after.tree, root) - own_uss_mb(after_capture->tree, root));
  } else {
    std::printf("  the recordings did not come and go\n");
  }

  if (capture_region(d, kelvo, "shift+Print") && wait_until([] { return editor_window().has_value(); }, 15000ms)) {
    std::this_thread::sleep_for(3s);
    const Figure open{testprog::tree_memory(root), true};
    print_figure("with the editor open, 3 s after it came", root, open, start, window);
    std::istringstream ids(xtools::run("xdotool search --name '^kelvo — ' 2>/dev/null"));
    for (std::string id; ids >> id;)
      if (xtools::window_geometry(id).viewable) close_window(d, Window(std::stoul(id)));
    if (wait_until([] { return !editor_window(); }, 15000ms))
      print_figure("15 s after the editor closed", root, settled(kelvo), start, window);
    else
      std::printf("  the editor did not close\n");
  } else {
    std::printf("  no editor came for Shift+Print\n");
  }
  kelvo.stop();
  XCloseDisplay(d);
  return 0;
}
