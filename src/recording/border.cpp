// The recording border window.
#include "src/recording/border.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/border.h"
#include "platform/signal.h"
#include "src/recording/channel.h"

namespace kelvo::recording {

fw::Result<BorderWindow> spawn_border_window(const Rect& rect) {
  auto signal = platform::Signal::make();
  if (!signal) return fw::fail(signal.error());
  std::shared_ptr<platform::Signal> close = *signal;
  auto [sender, receiver] = channel::bounded<fw::Result<void>>(1);
  try {
    std::thread([close, rect, sender = std::move(sender)]() mutable {
      pthread_setname_np(pthread_self(), "kelvo-record-bo");
      platform::run_border_window(rect, *close, [&](fw::Result<void> shown) {
        // A waiter that gave up has raised the close signal already: the window then goes at once.
        sender.offer(std::move(shown));
        sender.reset();
      });
    }).detach();
  } catch (const std::system_error& e) {
    return fw::fail(e.what());
  }
  auto reply = receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!reply) {
    close->raise();  // nobody will hold this border: it closes itself once it is there
    return fw::fail(reply.error());
  }
  if (!*reply) return fw::fail(reply->error());
  return BorderWindow{close};
}

void close_border_window(const BorderWindow& border) {
  if (border.close) border.close->raise();
}

}  // namespace kelvo::recording
