// The test's end of the command FIFO of the program's test build (tests/e2e/kelvo_fifo.cpp): made
// in the profile and named in the environment before the program starts, then written a line at a
// time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/program.h"

namespace testprog {

class CommandFifo {
 public:
  // Before the program starts: it reads the FIFO named by KELVO_COMMAND_FIFO.
  bool make(const std::filesystem::path& folder) {
    path_ = folder / "commands";
    if (mkfifo(path_.c_str(), 0600) != 0) return false;
    return setenv("KELVO_COMMAND_FIFO", path_.c_str(), 1) == 0;
  }

  // One command line, once the program has opened its end.
  bool send(Program& program, const std::string& line) {
    int fd = -1;
    if (!program.wait_for([&] { return (fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000)) return false;
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testprog
