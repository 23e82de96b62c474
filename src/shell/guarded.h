// A value behind its own mutex, reachable only while locked, so "never two locks at once" stays
// visible at each use.
#pragma once

#include <mutex>
#include <utility>

namespace kelvo {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(mutex_, value_); }
  // A copy taken under the lock, for work done outside it.
  T snapshot() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard guard(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace kelvo
