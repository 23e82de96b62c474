// What the user sees of a capture, measured on the real program from outside: Print is sent with
// XTest and single root-window pixels are polled on the X server until every monitor shows the
// veiled frozen frame, and then until every monitor shows the overlay's final look, its hint drawn
// where the page puts it (which the frozen frame's cover never shows: the page is at the pointer
// and the keyboard then) (tests/support/veil_probe.h). Reports the first Print after start, the
// warm median, the rounds that showed anything but the desktop or the veiled frame on the way, the
// overlays' map state beside it (which says nothing about pixels), and the idle memory of the
// program and every process it started. Prints figures against their targets; asserts nothing.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_memory.h"
#include "bench/bench_program.h"
#include "tests/support/veil_probe.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace xtools;

namespace {

constexpr double veiled_target_ms = 50, first_look_target_ms = 100, warm_look_target_ms = 60, pss_target_mb = 250;
constexpr int warm_rounds = 9;

using bench::Started;
using bench::start;
using bench::stop;
using bench::timing_file;
using bench::wait_setup;

// ---- map state, as the earlier benchmark measured it ----

std::vector<Window> overlays(Display* d) {
  std::vector<Window> found;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XTextProperty text{};
    if (XGetWMName(d, children[i], &text) && text.value) {
      XWindowAttributes a;
      // GTK's own leader windows carry the name too; overlays are monitor-sized.
      if (std::string(reinterpret_cast<char*>(text.value), text.nitems) == "kelvo" &&
          XGetWindowAttributes(d, children[i], &a) && a.width >= 100)
        found.push_back(children[i]);
      XFree(text.value);
    }
  }
  if (children) XFree(children);
  return found;
}

int placed(Display* d, const std::vector<Window>& windows) {
  int on = 0;
  for (Window w : windows) {
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (x > -10000 && y > -10000) ++on;
  }
  return on;
}

// ---- memory ----

// The program and every process it started, with their PSS.
void report_memory(pid_t root, const std::string& label) {
  const auto tree = testprog::tree_memory(root);
  std::printf("  PSS %s: %s; total %.1f MB", label.c_str(), testprog::describe(tree, root).c_str(), tree.pss_mb);
  if (label.rfind("with", 0) == 0)
    std::printf("\n");
  else
    std::printf(" (target %.0f MB: %.2fx)\n", pss_target_mb, tree.pss_mb / pss_target_mb);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

const char* const steps[] = {"key",          "grab-done",     "cover-shown",    "capture-start-sent",
                             "frame-served", "overlay-ready", "window-moved",   "cover-revealed",
                             "cover-give-up"};

// Per round, each step's last time after the round's key press, from the program's own lines.
std::vector<std::map<std::string, double>> step_times(const fs::path& log, const std::vector<double>& presses) {
  std::vector<std::map<std::string, double>> rounds(presses.size());
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    char step[64];
    double t = 0;
    if (std::sscanf(line.c_str(), "kelvo-timing: %63s %lf", step, &t) != 2) continue;
    for (std::size_t r = presses.size(); r-- > 0;)
      if (t >= presses[r]) {
        rounds[r][step] = t - presses[r];
        break;
      }
  }
  return rounds;
}

void print_steps(const char* label, const std::vector<std::map<std::string, double>>& rounds, std::size_t from,
                 std::size_t to, double veiled, double looked) {
  std::printf("    %s:", label);
  for (const char* step : steps) {
    std::vector<double> at;
    for (std::size_t r = from; r < to && r < rounds.size(); ++r)
      if (auto it = rounds[r].find(step); it != rounds[r].end()) at.push_back(it->second);
    if (!at.empty()) std::printf(" %s %.0f,", step, median(at));
  }
  std::printf(" veiled pixels %.0f ms, final look pixels %.0f ms\n", veiled, looked);
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : "build/kelvo";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const auto monitors = probe_monitors(d);
  const auto points = probe_points(monitors);
  std::vector<std::pair<int, int>> hints;
  for (const auto& m : monitors) hints.push_back(hint_point(m));
  const int count = static_cast<int>(monitors.size());
  const char* wm = std::getenv("KELVO_TEST_WM");
  std::printf("overlay bench, %d monitor(s), window manager: %s\n", count, wm && *wm ? wm : "none");

  // Captures: the first a few seconds after start (the pages have loaded), then warm rounds.
  Started program = start(exe);
  if (!wait_setup(program)) {
    std::printf("  the program did not finish its setup\n");
    stop(program);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> veiled, mapped, looked;
  std::optional<double> first, first_mapped, first_looked;
  int foreign_rounds = 0, rounds = 0;
  std::string foreign_seen;
  std::vector<double> presses;
  for (int round = 0; round <= warm_rounds; ++round) {
    const Rgb desktop = desktop_colour(round);
    auto windows = overlays(d);
    std::optional<double> map_ms, look_ms;
    set_desktop(d, desktop);  // outside the timed part: a compositor takes a moment to show it
    const auto pressed = Clock::now();
    presses.push_back(now_ms());
    VeilRound seen = veil_round(d, points, desktop, XK_Print, 8000, round == 0 ? 3000 : 1500, [&] {
      const double at = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
      if (!map_ms && placed(d, windows) == count) map_ms = at;
      if (!look_ms && std::all_of(hints.begin(), hints.end(), [&](auto p) {
            return shows_hint(root_pixel(d, p.first, p.second), desktop);
          }))
        look_ms = at;
    });
    ++rounds;
    if (round == 0) {
      first = seen.veiled_ms;
      first_mapped = map_ms;
      first_looked = look_ms;
    } else {
      if (seen.veiled_ms) veiled.push_back(*seen.veiled_ms);
      if (map_ms) mapped.push_back(*map_ms);
      if (look_ms) looked.push_back(*look_ms);
    }
    press_key(d, XK_Escape);
    std::optional<std::string> after;
    if (!desktop_back(d, points, desktop, 5000, &after)) press_key(d, XK_Print);  // a second Print ends it too
    desktop_back(d, points, desktop, 5000);
    if (auto foreign = seen.foreign ? seen.foreign : after) {
      ++foreign_rounds;
      if (foreign_seen.empty()) foreign_seen = "round " + std::to_string(round) + ": " + *foreign;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto breakdown = step_times(timing_file(program), presses);
  stop(program);

  if (first)
    std::printf("  first Print -> veiled frame: %.0f ms (target %.0f ms: %.2fx)\n", *first, veiled_target_ms,
                *first / veiled_target_ms);
  else
    std::printf("  first Print -> veiled frame: none within 8 s\n");
  if (!veiled.empty())
    std::printf("  warm Print -> veiled frame: median %.0f ms, best %.0f ms of %zu (target %.0f ms: %.2fx)\n",
                median(veiled), *std::min_element(veiled.begin(), veiled.end()), veiled.size(), veiled_target_ms,
                median(veiled) / veiled_target_ms);
  // The final look against the frozen frame of the same rounds: what the page adds after it.
  if (first_looked)
    std::printf("  first Print -> final look (hint drawn, cover gone): %.0f ms (target %.0f ms: %.2fx), %.2fx the veiled frame's\n",
                *first_looked, first_look_target_ms, *first_looked / first_look_target_ms,
                first ? *first_looked / *first : 0.0);
  else
    std::printf("  first Print -> final look (hint drawn, cover gone): none within 3 s of the veiled frame\n");
  if (!looked.empty())
    std::printf("  warm Print -> final look: median %.0f ms, best %.0f ms of %zu (target %.0f ms: %.2fx), %.2fx the veiled frame's\n",
                median(looked), *std::min_element(looked.begin(), looked.end()), looked.size(), warm_look_target_ms,
                median(looked) / warm_look_target_ms, veiled.empty() ? 0.0 : median(looked) / median(veiled));
  if (looked.size() < veiled.size())
    std::printf("  warm rounds without the final look within 1.5 s of the veiled frame: %zu\n", veiled.size() - looked.size());
  std::printf("  rounds that showed a foreign picture (before the veil, under it or after Escape): %d of %d%s%s\n", foreign_rounds, rounds,
              foreign_seen.empty() ? "" : ", first ", foreign_seen.c_str());
  std::printf("  the program's own steps, ms after the key (last overlay's where there are several):\n");
  print_steps("first", breakdown, 0, 1, first.value_or(-1), first_looked.value_or(-1));
  print_steps("warm median", breakdown, 1, breakdown.size(), median(veiled), median(looked));
  std::printf("  map state only (windows viewable at their place, not their pixels): first %.0f ms, warm median %.0f ms\n",
              first_mapped.value_or(-1), median(mapped));

  // Idle memory on a fresh start, before any capture.
  program = start(exe);
  auto started = Clock::now();
  if (wait_setup(program)) {
    std::this_thread::sleep_until(started + std::chrono::seconds(12));
    report_memory(program.pid, "12 s after start");
    // Then with one editor open: Shift+Print, Space takes the monitor into the editor.
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), print = XKeysymToKeycode(d, XK_Print);
    XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, print, True, CurrentTime);
    XTestFakeKeyEvent(d, print, False, CurrentTime);
    XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    press_key(d, XK_space);
    bool editor = false;
    for (int i = 0; i < 150 && !editor; ++i) {
      editor = std::system("xdotool search --name '^kelvo — ' > /dev/null 2>&1") == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (editor) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      report_memory(program.pid, "with one editor open, 5 s after it came");
    } else {
      std::printf("  no editor window came for the memory with one editor open\n");
    }
  }
  stop(program);
  XCloseDisplay(d);
  return 0;
}
