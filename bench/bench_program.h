// The real program started on a profile of its own for a benchmark, its timestamps
// (framework/trace.h) in a file the benchmark reads, and stopped with its profile removed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace bench {

struct Started {
  pid_t pid = -1;
  std::filesystem::path home;
};

// The program's timestamps go to this file, on the clock the benchmark reads.
inline std::filesystem::path timing_file(const Started& s) { return s.home / "timing.log"; }

// `prepare` sets up the fresh profile before the program starts.
inline Started start(const std::string& exe,
                     const std::function<void(const std::filesystem::path& home)>& prepare = nullptr) {
  char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
  Started s{-1, mkdtemp(tmpl)};
  if (prepare) prepare(s.home);
  s.pid = fork();
  if (s.pid == 0) {
    setenv("HOME", s.home.c_str(), 1);
    setenv("XDG_DATA_HOME", (s.home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (s.home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (s.home / "cache").c_str(), 1);
    setenv("G_MESSAGES_DEBUG", "kelvo-timing", 1);
    int null = open("/dev/null", O_WRONLY);
    int timing = open(timing_file(s).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    dup2(timing, 2);
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  return s;
}

inline void stop(const Started& s) {
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  std::error_code error;
  for (int attempt = 0; attempt < 20 && std::filesystem::exists(s.home, error); ++attempt) {
    std::filesystem::remove_all(s.home, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Setup writes the autostart entry last.
inline bool wait_setup(const Started& s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(s.home / "config/autostart/kelvo.desktop")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace bench
