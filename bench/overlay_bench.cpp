// Time from the Print key to every overlay shown over its monitor (each overlay shows itself only
// after its frame is drawn), measured on the real program from outside: the key is sent with
// XTest and the overlay windows are polled on the X server. Prints figures; asserts nothing.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

int shown(Display* d, const std::vector<Window>& windows) {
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

void press(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : "build/kelvo";
  int monitors = argc > 2 ? std::atoi(argv[2]) : 2;
  char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::vector<Window> windows;
  while (Clock::now() < deadline && static_cast<int>((windows = overlays(d)).size()) < monitors)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // pages loaded
  windows = overlays(d);
  std::vector<double> times;
  for (int round = 0; round < 12; ++round) {
    auto start = Clock::now();
    press(d, XK_Print);
    bool ok = false;
    while (Clock::now() - start < std::chrono::seconds(5)) {
      if (shown(d, windows) == monitors) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (ok && round >= 2) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    press(d, XK_Print);  // a second press ends the capture
    auto end = Clock::now();
    while (shown(d, windows) > 0 && Clock::now() - end < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(d);
  fs::remove_all(home);
  if (times.empty()) {
    std::printf("overlay bench: the overlays never showed\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  double mean = 0;
  for (double t : times) mean += t;
  mean /= times.size();
  std::printf("Print -> %d overlay(s) shown with their frames: median %.1f ms, mean %.1f ms, best %.1f ms (%zu runs; target 150 ms for one monitor, %.2fx of it)\n",
              monitors, times[times.size() / 2], mean, times.front(), times.size(), times[times.size() / 2] / 150.0);
  return 0;
}
