// The input thread and its rules.
#include "src/recording/input_events.h"

#include <locale.h>
#include <pthread.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/signal.h"
#include "src/recording/channel.h"

namespace kelvo::events {

double event_time_ms(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  auto since = now - start;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::round((double(nanos.count()) / 1e9 + double(seconds.count())) * 1000 * 10) / 10;
}

double output_x(const RecordingGeometry& geometry, std::int32_t x) {
  std::int32_t difference = x - geometry.x;
  return std::round(double(geometry.outWidth) * difference / geometry.width * 10) / 10;
}

double output_y(const RecordingGeometry& geometry, std::int32_t y) {
  std::int32_t difference = y - geometry.y;
  return std::round(double(geometry.outHeight) * difference / geometry.height * 10) / 10;
}

double wheel_delta(int d) { return std::round(double(d) / 120 * 1000) / 1000; }

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The code points of UTF-8, or nothing when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + std::size_t(extra) >= text.size()) return std::nullopt;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) {
      auto n = static_cast<unsigned char>(text[i + k]);
      if ((n >> 6) != 2) return std::nullopt;
      c = (c << 6) | (n & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += std::size_t(extra) + 1;
  }
  return out;
}

char32_t lower(char32_t c) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (!utf8) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace

std::string key_name(std::uint32_t vk, char32_t level1, std::uint32_t keycode) {
  switch (vk) {
    case 8: return "Backspace";
    case 9: return "Tab";
    case 13: return "Enter";
    case 19: return "Pause";
    case 20: return "CapsLock";
    case 27: return "Escape";
    case 32: return "Space";
    case 33: return "PageUp";
    case 34: return "PageDown";
    case 35: return "End";
    case 36: return "Home";
    case 37: return "ArrowLeft";
    case 38: return "ArrowUp";
    case 39: return "ArrowRight";
    case 40: return "ArrowDown";
    case 45: return "Insert";
    case 46: return "Delete";
    case 93: return "ContextMenu";
    case 106: return "Num*";
    case 107: return "Num+";
    case 109: return "Num-";
    case 110: return "Num.";
    case 111: return "Num/";
    case 144: return "NumLock";
    case 145: return "ScrollLock";
    default: break;
  }
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) return std::string(1, char(vk));
  if (vk >= 96 && vk <= 105) return "Num" + std::to_string(vk - 96);
  if (vk >= 112 && vk <= 135) return "F" + std::to_string(vk - 111);
  char32_t c = level1;
  if (c < 33 || (c >= 127 && c <= 159) || c > 0x10FFFF) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "VK%02X", vk ? vk : keycode);
    return hex;
  }
  std::string name;
  append_utf8(name, lower(c));
  return name;
}

std::optional<std::string> key_text(const std::optional<std::string>& typed, bool ctrl, bool alt, bool win) {
  if (ctrl || alt || win || !typed || typed->empty()) return std::nullopt;
  auto points = decode_utf8(*typed);
  if (!points) return std::nullopt;
  for (char32_t c : *points)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  return *typed;
}

bool skipped_key(std::uint32_t vk) {
  return vk == 16 || vk == 17 || vk == 18 || (vk >= 160 && vk <= 165) || vk == 91 || vk == 92 || vk == 44;
}

InputCollector::InputCollector(Clock::time_point start, const RecordingGeometry& geometry, bool caps_lock,
                               bool record_keys, KeyLookup lookup)
    : start_(start), geometry_(geometry), caps_lock_(caps_lock), record_keys_(record_keys), lookup_(std::move(lookup)) {}

void InputCollector::handle(const platform::RawInputEvent& event, Clock::time_point now) {
  using Type = platform::RawInputEvent::Type;
  double t = event_time_ms(start_, now);
  auto slot = [](unsigned button) -> int { return button == 1 ? 0 : button == 3 ? 1 : button == 2 ? 2 : -1; };
  switch (event.type) {
    case Type::button_press: {
      double x = output_x(geometry_, event.root_x), y = output_y(geometry_, event.root_y);
      if (int b = slot(event.detail); b >= 0) {
        pending_[b] = events_.clicks.size();
        events_.clicks.insert(events_.clicks.end(), {t, double(b), x, y, -1.0});
      } else if (event.detail == 4 || event.detail == 5) {
        events_.wheel.insert(events_.wheel.end(), {t, x, y, wheel_delta(event.detail == 4 ? 120 : -120)});
      }
      break;
    }
    case Type::button_release:
      if (int b = slot(event.detail); b >= 0 && pending_[b]) {
        events_.clicks[*pending_[b] + 4] = t;
        pending_[b].reset();
      }
      break;
    case Type::key_release:
      if (event.detail < 256) keys_down_.reset(event.detail);
      last_release_ = {event.detail, event.time};
      break;
    case Type::key_press:
      if (record_keys_ && event.detail < 256) key_press(event, t);
      break;
  }
}

InputEvents InputCollector::settled_since(JournalMarks& marks) const {
  std::size_t settled = events_.clicks.size();
  for (const auto& pending : pending_)
    if (pending) settled = std::min(settled, *pending);
  InputEvents out;
  const auto tail = [](const auto& list, std::size_t& mark, std::size_t end, auto& into) {
    if (mark < end) into.assign(list.begin() + static_cast<std::ptrdiff_t>(mark), list.begin() + static_cast<std::ptrdiff_t>(end));
    mark = std::max(mark, end);
  };
  tail(events_.clicks, marks.clicks, settled, out.clicks);
  tail(events_.wheel, marks.wheel, events_.wheel.size(), out.wheel);
  tail(events_.keys, marks.keys, events_.keys.size(), out.keys);
  return out;
}

void InputCollector::key_press(const platform::RawInputEvent& event, double t) {
  // Held keys repeat as presses without releases, or as a release and a press at one server time.
  bool repeat = keys_down_.test(event.detail) ||
                (last_release_ && last_release_->first == event.detail && last_release_->second == event.time);
  keys_down_.set(event.detail);
  last_release_.reset();

  platform::KeyMeaning key = lookup_ ? lookup_(event.detail, event.state, caps_lock_) : platform::KeyMeaning{};
  if (key.vk == 20 && !repeat) {
    caps_lock_ = !caps_lock_;
  } else if (skipped_key(key.vk)) {
    return;
  }
  KeyEvent entry;
  entry.t = t;
  entry.ctrl = event.state & platform::state_control;
  entry.alt = event.state & platform::state_mod1;
  entry.shift = event.state & platform::state_shift;
  entry.win = event.state & platform::state_mod4;
  entry.repeat = repeat;
  entry.key = key_name(key.vk, key.level1, key.keycode);
  entry.text = key_text(key.text, entry.ctrl, entry.alt, entry.win);
  events_.keys.push_back(std::move(entry));
}

}  // namespace kelvo::events

namespace kelvo::recording {

namespace {

void input_hook_thread(channel::Sender<bool> reply, std::shared_ptr<platform::Signal> stop, events::Clock::time_point start,
                       RecordingGeometry geometry, bool record_keys, std::promise<InputEvents> result,
                       std::shared_ptr<LiveInput> live) {
  pthread_setname_np(pthread_self(), "kelvo-record-in");
  InputEvents collected;
  try {
    auto hook = platform::InputHook::open(record_keys);
    // A starter that gave up has let go of its receiver and raised the stop: leave at once,
    // without keeping the hooks.
    if (reply.offer(true) != channel::Offer::taken || stop->raised()) {
      result.set_value({});
      return;
    }
    reply.reset();
    if (!hook) {
      std::fprintf(stderr, "kelvo: mouse hook failed: %s\n", hook.error().c_str());
      if (record_keys) std::fprintf(stderr, "kelvo: keyboard hook failed: %s\n", hook.error().c_str());
      stop->wait();  // runs on, collecting nothing
    } else {
      platform::InputHook& h = **hook;
      {
        std::lock_guard lock(live->mutex);
        live->collector.emplace(start, geometry, h.caps_lock(), record_keys,
                                [&h](unsigned keycode, unsigned state, bool caps) { return h.key(keycode, state, caps); });
      }
      h.run(*stop, [&](const platform::RawInputEvent& event) {
        std::lock_guard lock(live->mutex);
        live->collector->handle(event, events::Clock::now());
      });
      std::lock_guard lock(live->mutex);
      collected = live->collector->take();
      live->collector.reset();
    }
  } catch (...) {
    collected = {};
  }
  result.set_value(std::move(collected));
}

}  // namespace

std::optional<InputThread> spawn_input_thread(const RecordingGeometry& geometry, events::Clock::time_point start,
                                              bool record_keys) {
  auto signal = platform::Signal::make();
  if (!signal) return std::nullopt;
  std::shared_ptr<platform::Signal> stop = *signal;
  auto [sender, receiver] = channel::bounded<bool>(1);
  std::promise<InputEvents> promise;
  std::future<InputEvents> result = promise.get_future();
  auto live = std::make_shared<LiveInput>();
  std::thread thread;
  try {
    thread = std::thread(input_hook_thread, std::move(sender), stop, start, geometry, record_keys, std::move(promise),
                         live);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto reply = receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!reply) {
    std::fprintf(stderr, "kelvo: input hooks did not start\n");
    stop->raise();
    receiver.reset();
    thread.detach();
    return std::nullopt;
  }
  return InputThread{std::move(thread), stop, std::move(result), std::move(live)};
}

InputEvents settled_input(InputThread& thread, events::JournalMarks& marks) {
  if (!thread.live) return {};
  std::lock_guard lock(thread.live->mutex);
  if (!thread.live->collector) return {};
  return thread.live->collector->settled_since(marks);
}

InputEvents stop_input_thread(InputThread thread) {
  if (thread.stop) thread.stop->raise();
  if (thread.thread.joinable()) thread.thread.join();
  try {
    return thread.result.get();
  } catch (...) {
    return {};
  }
}

}  // namespace kelvo::recording
