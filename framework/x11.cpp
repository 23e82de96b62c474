// X connections of our own and their errors.
#include "framework/x11.h"

#include <cstdlib>
#include <string_view>

#include <X11/Xlibint.h>
#include <X11/extensions/Xge.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace fw::x11 {

namespace {

// Per open connection, the first error code seen since it was last read (0: none). A connection
// leaves the table before it closes, so that a new one at the same address starts clean.
std::mutex errors_mutex;
std::unordered_map<::Display*, int> first_errors;

// Per-connection hook that Xlib consults before the process-wide handler; returning False
// keeps the error from going further. Errors of a connection that is closing are dropped.
Bool keep_error(::Display* display, XErrorEvent* event, xError*) {
  std::lock_guard lock(errors_mutex);
  auto found = first_errors.find(display);
  if (found != first_errors.end() && found->second == 0) found->second = event->error_code;
  return False;
}

// libXext keeps one process-wide table for the Generic Event extension, which every connection
// joins when it first uses an extension (RandR, SHAPE, XTEST, ...). It makes the table on first
// use and frees it when the last connection in it closes, with no lock either way: a thread
// closing the last connection frees it while another thread opening one writes into it. One
// connection in the table for the life of the process keeps it from ever being freed, and made
// before the threads that race for it start.
void keep_generic_event_table() {
  static std::mutex mutex;
  static ::Display* keeper = nullptr;  // never closed
  std::lock_guard lock(mutex);
  if (keeper || !(keeper = XOpenDisplay(nullptr))) return;
  int event_base = 0, error_base = 0;
  XGEQueryExtension(keeper, &event_base, &error_base);
}

}  // namespace

bool in_use() {
  const char* backend = std::getenv("GDK_BACKEND");
  return !backend || std::string_view(backend) != "wayland";
}

bool init_threads() {
  if (!XInitThreads()) return false;
  keep_generic_event_table();
  return true;
}

void DisplayCloser::operator()(::Display* display) const {
  if (!display) return;
  {
    std::lock_guard lock(errors_mutex);
    first_errors.erase(display);
  }
  XCloseDisplay(display);
}

Result<DisplayPtr> open_display() {
  // An XWayland beside a Wayland session sees none of its windows.
  if (!in_use()) return fail("no X display: the session is Wayland");
  keep_generic_event_table();  // before this connection can be the table's last
  const char* name = XDisplayName(nullptr);
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(std::string("cannot open display \"") + (name ? name : "") + "\"");
  // Without its lock the connection's calls and Xlib's shared tables race with every other thread.
  if (!display->lock) {
    XCloseDisplay(display);
    return fail("Xlib's thread support is off: XInitThreads must come before any other Xlib call");
  }
  {
    std::lock_guard lock(errors_mutex);
    first_errors[display] = 0;
  }
  // Every code, extension errors included: none of ours may end the process.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, keep_error);
  return DisplayPtr(display);
}

std::optional<Error> take_error(::Display* display) {
  int code = 0;
  {
    std::lock_guard lock(errors_mutex);
    auto found = first_errors.find(display);
    if (found == first_errors.end() || found->second == 0) return std::nullopt;
    code = std::exchange(found->second, 0);
  }
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return Error{code, text};
}

std::optional<Error> sync(::Display* display) {
  XSync(display, False);
  return take_error(display);
}

}  // namespace fw::x11
