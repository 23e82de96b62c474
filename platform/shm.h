// A shared-memory segment attached to an X connection, for MIT-SHM images: the grab of
// platform/display and the recording's screen copy. Include only from .cpp files of platform/.
#pragma once

#include <cstddef>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "framework/types.h"

namespace platform {

// Freed by the system once both sides detach.
struct ShmSegment {
  ::Display* display = nullptr;
  XShmSegmentInfo info{};
  std::size_t size = 0;
  ~ShmSegment();
};

// A segment of `size` bytes attached to the server, or the system's reason.
fw::Result<std::unique_ptr<ShmSegment>> make_shm_segment(::Display* display, std::size_t size);

}  // namespace platform
