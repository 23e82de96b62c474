// Shared-memory segments for MIT-SHM images.
#include "platform/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "framework/x11.h"

namespace platform {

ShmSegment::~ShmSegment() {
  if (display) {
    XShmDetach(display, &info);
    fw::x11::sync(display);
  }
  if (info.shmaddr) shmdt(info.shmaddr);
}

fw::Result<std::unique_ptr<ShmSegment>> make_shm_segment(::Display* display, std::size_t size) {
  auto fresh = std::make_unique<ShmSegment>();
  fresh->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (fresh->info.shmid < 0) return fw::fail("shmget: " + fw::os_error_text(errno));
  void* address = shmat(fresh->info.shmid, nullptr, 0);
  int code = errno;
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(fresh->info.shmid, IPC_RMID, nullptr);
    return fw::fail("shmat: " + fw::os_error_text(code));
  }
  fresh->info.shmaddr = static_cast<char*>(address);
  fresh->info.readOnly = False;
  fresh->size = size;
  bool attached = XShmAttach(display, &fresh->info) && !fw::x11::sync(display);
  shmctl(fresh->info.shmid, IPC_RMID, nullptr);
  if (!attached) return fw::fail("the X server cannot attach shared memory");
  fresh->display = display;
  return fresh;
}

}  // namespace platform
