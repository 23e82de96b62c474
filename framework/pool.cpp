#include "framework/pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace fw {

ThreadPool::ThreadPool(std::string name, std::size_t threads, bool elastic, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), elastic_(elastic), idle_timeout_(idle_timeout) {
  if (!elastic_) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < threads; ++i) start_worker();
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return live_ == 0; });
}

void ThreadPool::start_worker() {
  ++live_;
  std::thread([this] { worker(); }).detach();
}

void ThreadPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (elastic_ && idle_ < queue_.size()) start_worker();
  wake_.notify_one();
}

void ThreadPool::worker() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = true;
    if (elastic_)
      woke = wake_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    else
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !woke) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvo: task on %s failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "kelvo: task on %s failed\n", name_.c_str());
    }
    lock.lock();
  }
  if (--live_ == 0) drained_.notify_all();
}

}  // namespace fw
