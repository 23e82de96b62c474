// The pools behind spawn and spawn_blocking: how many tasks run at once, a task that throws, the
// elastic pool's idle threads, and the wait for running tasks when a pool goes. Queued tasks that
// have not started when a pool goes are dropped: the pools live as long as the program.
#include "framework/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits up to 20 s for the condition: long enough for a crowded machine, never a measure of speed.
template <class F>
bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The threads of this process that carry the name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Tasks that block until the test opens the gate, counting how many are inside at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::function<void()> task() {
    return [this] {
      const int now = ++inside;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
      --inside;
      ++done;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(ThreadPool, AFixedPoolRunsAsManyTasksAtOnceAsItHasWorkers) {
  Gate gate;
  fw::ThreadPool pool("kelvo-t-fixed", 3, false);
  for (int i = 0; i < 8; ++i) pool.post(gate.task());
  ASSERT_TRUE(wait_until([&] { return gate.inside == 3; }));
  std::this_thread::sleep_for(50ms);  // a fourth would have started by now
  EXPECT_EQ(gate.inside.load(), 3);
  gate.release();
  ASSERT_TRUE(wait_until([&] { return gate.done == 8; }));
  EXPECT_EQ(gate.most.load(), 3);
  EXPECT_EQ(threads_named("kelvo-t-fixed"), 3);
}

TEST(ThreadPool, AnElasticPoolStartsAThreadForEveryTaskThatFindsNoIdleOne) {
  Gate gate;
  fw::ThreadPool pool("kelvo-t-elastic", 0, true, 10s);
  for (int i = 0; i < 6; ++i) pool.post(gate.task());
  // Every blocked task runs at once: none waits behind another, each on a thread of its own.
  ASSERT_TRUE(wait_until([&] { return gate.inside == 6; }));
  EXPECT_EQ(threads_named("kelvo-t-elastic"), 6);
  gate.release();
  EXPECT_TRUE(wait_until([&] { return gate.done == 6; }));
}

TEST(ThreadPool, IdleElasticWorkersEndAfterTheirTimeout) {
  fw::ThreadPool pool("kelvo-t-idle", 0, true, 50ms);
  std::atomic<int> ran{0};
  pool.post([&] { ++ran; });
  ASSERT_TRUE(wait_until([&] { return ran == 1; }));
  EXPECT_TRUE(wait_until([&] { return threads_named("kelvo-t-idle") == 0; }));
  // The pool still works after its last thread ended.
  pool.post([&] { ++ran; });
  EXPECT_TRUE(wait_until([&] { return ran == 2; }));
}

TEST(ThreadPool, ATaskThatThrowsLeavesItsWorkerToTheNextTask) {
  fw::ThreadPool pool("kelvo-t-throw", 1, false);
  std::atomic<int> ran{0};
  pool.post([] { throw std::runtime_error("task fault"); });
  pool.post([] { throw 7; });
  pool.post([&] { ++ran; });
  EXPECT_TRUE(wait_until([&] { return ran == 1; }));
}

TEST(ThreadPool, APoolThatGoesWaitsForTheTasksThatRun) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    fw::ThreadPool pool("kelvo-t-end", 1, false);
    pool.post([&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
