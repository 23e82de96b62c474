// Starts the built program the way a user's session would, with a private home folder, and
// collects what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace testprog {

namespace fs = std::filesystem;

// A fresh user profile: HOME and the XDG folders inside one temporary folder.
struct Profile {
  fs::path home;
  Profile() {
    char tmpl[] = "/tmp/kelvo-home-XXXXXX";
    home = mkdtemp(tmpl);
  }
  // The program's web processes may still be writing their caches for a moment after it ended,
  // so a removal that meets a vanishing file is tried again instead of aborting the test.
  ~Profile() {
    std::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
      fs::remove_all(home, error);
      if (!error && !fs::exists(home, error)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  fs::path data() const { return home / ".local/share/kelvo"; }
};

class Program {
 public:
  Program(const std::string& exe, const Profile& profile, int run) : profile_(profile) {
    out_ = profile.home / ("stdout-" + std::to_string(run));
    err_ = profile.home / ("stderr-" + std::to_string(run));
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies (a crash, the suite's time limit) takes the program with it, so that it
      // does not hold the hotkeys and the bus names into the next test.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("HOME", profile.home.c_str(), 1);
      setenv("KELVO_LOG_CALLS", "1", 1);
      setenv("XDG_DATA_HOME", (profile.home / ".local/share").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (profile.home / ".config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (profile.home / ".cache").c_str(), 1);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execl(exe.c_str(), exe.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Program() { stop(); }

  // Polls until the condition holds or the process ends; false after the timeout.
  bool wait_for(const std::function<bool()>& condition, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      if (!running()) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // The exit code once the program has ended by itself, or -1.
  int wait_exit(int ms = 15000) {
    wait_for([] { return false; }, ms);
    return running() ? -1 : code_;
  }

  void stop() {
    if (running()) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return slurp(err_); }
  std::string out() const { return slurp(out_); }

 private:
  const Profile& profile_;
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace testprog
