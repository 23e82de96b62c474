// X connections of our own and their errors.
#include "framework/x11.h"

#include <X11/Xlibint.h>

#include <mutex>
#include <unordered_map>

namespace fw::x11 {

namespace {

// The first error code seen per connection since it was last read.
std::mutex errors_mutex;
std::unordered_map<::Display*, int> first_errors;

// Per-connection hook that Xlib consults before the process-wide handler; returning False
// keeps the error from going further.
Bool keep_error(::Display* display, XErrorEvent* event, xError*) {
  std::lock_guard lock(errors_mutex);
  first_errors.try_emplace(display, event->error_code);
  return False;
}

}  // namespace

void DisplayCloser::operator()(::Display* display) const {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard lock(errors_mutex);
  first_errors.erase(display);
}

Result<DisplayPtr> open_display() {
  const char* name = XDisplayName(nullptr);
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(std::string("cannot open display \"") + (name ? name : "") + "\"");
  // Every code, extension errors included: none of ours may end the process.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, keep_error);
  return DisplayPtr(display);
}

std::optional<Error> take_error(::Display* display) {
  int code = 0;
  {
    std::lock_guard lock(errors_mutex);
    auto found = first_errors.find(display);
    if (found == first_errors.end()) return std::nullopt;
    code = found->second;
    first_errors.erase(found);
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
