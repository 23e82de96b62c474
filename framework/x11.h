// X connections of our own and their errors. Xlib's error handler is one for the whole process
// (GDK owns it and ignores errors of connections it did not open; without GDK an error ends the
// process), so errors of our connections are taken off per connection instead and read back
// after a round trip. Include only from .cpp files of framework/ and platform/.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/types.h"

namespace fw::x11 {

struct DisplayCloser {
  void operator()(::Display* display) const;
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// A connection to the display named by DISPLAY whose errors never reach the process-wide handler.
Result<DisplayPtr> open_display();

struct Error {
  int code = 0;      // BadAccess, BadWindow, ...
  std::string text;  // "BadAccess (attempt to access private resource denied)"
};

// Waits for the server to handle every request sent so far and returns the first error any of
// them caused since the last call.
std::optional<Error> sync(::Display* display);
// The same without the round trip: what has arrived already.
std::optional<Error> take_error(::Display* display);

// Frees what Xlib handed out with XFree.
struct XFreeDeleter {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace fw::x11
