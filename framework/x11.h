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

// Xlib's thread support: every connection opened afterwards locks itself around each call, and
// Xlib's process-wide state is locked too. It must come before any other Xlib call in the process,
// GTK's included, since our connections live on threads of their own beside GTK's. It also opens
// the one connection that stays for good, which libXext's shared table needs (see x11.cpp); so
// does the first open_display. False where Xlib cannot lock.
bool init_threads();

// False when GDK is told to open Wayland (GDK_BACKEND=wayland): the process then makes no Xlib
// call at all.
bool in_use();

struct DisplayCloser {
  void operator()(::Display* display) const;
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// A connection to the display named by DISPLAY whose errors never reach the process-wide handler.
// It is used by one thread at a time; it fails where Xlib's thread support was not set up first.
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
