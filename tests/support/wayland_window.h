// A window of a known colour on the Wayland desktop, from the colour_window program: full screen on
// the monitor at a point of the layout; what it says (shown, focus, enter, key NAME, button N X Y) is
// read line by line. The program ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <string>

namespace wltools {

class ColourWindow {
 public:
  // program: the colour_window binary; rgb as RRGGBB.
  ColourWindow(const std::string& program, int x, int y, const std::string& rgb) {
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(program.c_str(), program.c_str(), xs.c_str(), ys.c_str(), rgb.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ColourWindow() {
    close(stdin_);
    // Its stdin closed, it ends; one that does not within five seconds is killed. The child is not
    // reaped before, so its PID is still its own.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(stdout_);
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stdout_);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  // The first line said and not yet taken that starts with prefix, or "" when none comes in the
  // time or the program ended. Lines of other prefixes stay for their own calls.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
      }
      for (auto line = lines_.begin(); line != lines_.end(); ++line)
        if (line->rfind(prefix, 0) == 0) {
          std::string found = *line;
          lines_.erase(line);
          return found;
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
  std::list<std::string> lines_;
};

}  // namespace wltools
