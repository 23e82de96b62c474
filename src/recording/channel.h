// The bounded channel between threads: a queue of a fixed capacity. An offer never blocks and
// tells a full channel from a closed one; a send waits for room until a deadline; a receive
// blocks, or waits until a deadline.
// The channel closes for the receiver once every sender is gone, and for the senders once the
// receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/types.h"

namespace kelvo::channel {

inline constexpr const char* timed_out_text = "timed out waiting on channel";
inline constexpr const char* closed_text = "channel is empty and sending half is closed";

// What became of an offer. A value that was not taken is dropped.
enum class Offer { taken, full, closed };

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable space;  // a value was taken, or the receiver went
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver = true;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value unless the channel is full or the receiver is gone; never waits.
  Offer offer(T value) { return offer_from(value); }

  // As offer, but a value that was not taken stays where it was.
  Offer offer_from(T& value) {
    if (!shared_) return Offer::closed;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver) return Offer::closed;
    if (shared_->queue.size() >= shared_->capacity) return Offer::full;
    shared_->queue.push_back(std::move(value));
    shared_->ready.notify_one();
    return Offer::taken;
  }

  // Queues the value, waiting while the channel is full until the deadline at most; `full` means
  // the deadline passed. A value that was not taken is dropped.
  Offer send_until(T value, std::chrono::steady_clock::time_point deadline) {
    if (!shared_) return Offer::closed;
    std::unique_lock lock(shared_->mutex);
    bool room = shared_->space.wait_until(
        lock, deadline, [&] { return !shared_->receiver || shared_->queue.size() < shared_->capacity; });
    if (!shared_->receiver) return Offer::closed;
    if (!room) return Offer::full;
    shared_->queue.push_back(std::move(value));
    shared_->ready.notify_one();
    return Offer::taken;
  }

  // Lets go of this sender; the last one to go closes the channel for the receiver.
  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->ready.notify_all();
    }
    shared_.reset();
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next value, waiting for it; nothing once the channel is empty and every sender is gone.
  std::optional<T> receive() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take();
  }

  // The next value if one is waiting; never waits.
  std::optional<T> try_receive() {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return take();
  }

  // The next value, waiting until the deadline at most.
  fw::Result<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!shared_) return fw::fail(closed_text);
    std::unique_lock lock(shared_->mutex);
    bool woke = shared_->ready.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!woke) return fw::fail(timed_out_text);
    if (auto value = take()) return std::move(*value);
    return fw::fail(closed_text);
  }

  // Lets go of the receiver: later offers find the channel closed.
  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver = false;
      shared_->queue.clear();
      shared_->space.notify_all();
    }
    shared_.reset();
  }

 private:
  std::optional<T> take() {
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    shared_->space.notify_one();
    return value;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kelvo::channel
