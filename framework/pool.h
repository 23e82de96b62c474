// Thread pools behind App::spawn (fixed workers) and App::spawn_blocking (elastic).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fw {

class ThreadPool {
 public:
  // fixed: `threads` workers live as long as the pool. elastic: a thread is started whenever no
  // worker is idle, and an idle worker ends after `idle_timeout`.
  ThreadPool(std::string name, std::size_t threads, bool elastic,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task);

 private:
  void start_worker();
  void worker();

  std::string name_;
  bool elastic_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace fw
