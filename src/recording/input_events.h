// The input half of the events module: the input thread "kelvo-record-in" that
// collects clicks, wheel turns and key presses while a recording runs, and the rules that turn
// device events into those records.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/input.h"
#include "src/recording/events.h"

namespace platform {
class Signal;
}

namespace kelvo::events {

using Clock = std::chrono::steady_clock;

// Milliseconds from the start to `now`, one decimal, halves away from zero; 0 before the start.
double event_time_ms(Clock::time_point start, Clock::time_point now);

// A screen point in output pixels, one decimal, not clamped.
double output_x(const RecordingGeometry& geometry, std::int32_t x);
double output_y(const RecordingGeometry& geometry, std::int32_t y);

// round(d / 120 × 1000) / 1000.
double wheel_delta(int d);

// The key name: the table by virtual-key code; else by the level-1 character, "VK" and the
// hexadecimal code (the X keycode where the key has no virtual-key code) for none or a control
// character, the character's lower case otherwise.
std::string key_name(std::uint32_t vk, char32_t level1, std::uint32_t keycode);

// The text of a key press: none with Ctrl, Alt or the Windows key down, for invalid UTF-8, or for a
// text holding a control character (below U+0020, U+007F to U+009F).
std::optional<std::string> key_text(const std::optional<std::string>& typed, bool ctrl, bool alt, bool win);

// Shift, Control, Alt (either side), the Windows keys and PrintScreen make no entry.
bool skipped_key(std::uint32_t vk);

// What the input thread keeps while it collects: click pairing, wheel turns and keys.
class InputCollector {
 public:
  using KeyLookup = std::function<platform::KeyMeaning(unsigned keycode, unsigned state, bool caps_lock)>;
  InputCollector(Clock::time_point start, const RecordingGeometry& geometry, bool caps_lock, bool record_keys,
                 KeyLookup lookup);

  void handle(const platform::RawInputEvent& event, Clock::time_point now);
  bool caps_lock() const { return caps_lock_; }
  const InputEvents& events() const { return events_; }
  // The entries after `marks`, which move past them: clicks only up to the first one whose
  // button is still down, as its up time is not known yet.
  InputEvents settled_since(JournalMarks& marks) const;
  InputEvents take() { return std::move(events_); }

 private:
  void key_press(const platform::RawInputEvent& event, double t);

  Clock::time_point start_;
  RecordingGeometry geometry_;
  bool caps_lock_;
  bool record_keys_;
  KeyLookup lookup_;
  InputEvents events_;
  std::optional<std::size_t> pending_[3];  // left, right, middle
  std::bitset<256> keys_down_;             // by X keycode
  std::optional<std::pair<unsigned, unsigned long>> last_release_;  // keycode and server time
};

}  // namespace kelvo::events

namespace kelvo::recording {

// The collector of a running input thread, which the record thread reads for its journal.
struct LiveInput {
  std::mutex mutex;
  std::optional<events::InputCollector> collector;
};

// A running input thread: raising `stop` ends it; its events come through `result`.
struct InputThread {
  std::thread thread;
  std::shared_ptr<platform::Signal> stop;
  std::future<InputEvents> result;
  std::shared_ptr<LiveInput> live;
};

// What the thread has settled since `marks` (InputCollector::settled_since); nothing once it ended.
InputEvents settled_input(InputThread& thread, events::JournalMarks& marks);

// Starts "kelvo-record-in" and waits up to 2 s for its hooks. Nothing when it cannot start or does
// not answer ("kelvo: input hooks did not start" on the error stream); a thread that answers after
// the wait leaves without keeping its hooks.
std::optional<InputThread> spawn_input_thread(const RecordingGeometry& geometry, events::Clock::time_point start,
                                              bool record_keys);

// Signals the thread, joins it and returns what it collected (empty lists if it failed).
InputEvents stop_input_thread(InputThread thread);

}  // namespace kelvo::recording
