// A wake-up signal between threads that a poll loop can watch: an eventfd. Raising it is a write
// that returns at once; it stays raised.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "framework/types.h"

namespace platform {

class Signal {
 public:
  static fw::Result<std::shared_ptr<Signal>> make() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fw::fail("eventfd: " + fw::os_error_text(errno));
    return std::shared_ptr<Signal>(new Signal(fd));
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() { close(fd_); }

  void raise() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  // Whether it was raised, without waiting.
  bool raised() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  // Waits until it is raised.
  void wait() const {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  int fd() const { return fd_; }

 private:
  explicit Signal(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
