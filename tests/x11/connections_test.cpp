// Our X connections on several threads at once, in a process of their own (tests/x11/connections_probe.cpp).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The probe's exit code, 128 + the signal that ended it, or -1 when it had to be killed.
int run_probe(std::chrono::seconds limit) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(CONNECTIONS_PROBE_PATH, CONNECTIONS_PROBE_PATH, nullptr);
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// libXext frees its table of the Generic Event extension when the last connection in it closes,
// unlocked, while another thread's new connection writes into it: without a connection kept in
// it, the probe's heap is damaged in nearly every run.
TEST(X11Connections, OpenedAndClosedOnFourThreadsAtOnceLeaveTheHeapWhole) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(run_probe(std::chrono::seconds(120)), 0);
  }
}

}  // namespace
