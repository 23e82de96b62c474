// The global-hotkey facility over XGrabKey on the root window.
#include "framework/hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "framework/x11.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace fw {

// ---- the accelerator text -------------------------------------------------------------------

namespace {

struct KeyName {
  std::string name;  // as written in messages and to_string
  std::uint32_t keysym;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every spelling, in lower case, with the key it names.
const std::map<std::string, KeyName>& vocabulary() {
  static const std::map<std::string, KeyName> table = [] {
    std::map<std::string, KeyName> t;
    auto add = [&](std::initializer_list<std::string_view> spellings, std::string name, std::uint32_t keysym) {
      for (auto s : spellings) t[lower(s)] = {name, keysym};
    };
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string letter(1, c);
      add({letter, "Key" + letter}, letter, XK_a + (c - 'A'));
    }
    for (char c = '0'; c <= '9'; ++c) {
      std::string digit(1, c);
      add({digit, "Digit" + digit}, digit, XK_0 + (c - '0'));
      add({"Numpad" + digit, "Num" + digit}, "Numpad" + digit, XK_KP_0 + (c - '0'));
    }
    for (int n = 1; n <= 24; ++n) add({"F" + std::to_string(n)}, "F" + std::to_string(n), XK_F1 + (n - 1));
    add({"Up", "ArrowUp"}, "Up", XK_Up);
    add({"Down", "ArrowDown"}, "Down", XK_Down);
    add({"Left", "ArrowLeft"}, "Left", XK_Left);
    add({"Right", "ArrowRight"}, "Right", XK_Right);
    add({"Home"}, "Home", XK_Home);
    add({"End"}, "End", XK_End);
    add({"PageUp"}, "PageUp", XK_Page_Up);
    add({"PageDown"}, "PageDown", XK_Page_Down);
    add({"Insert"}, "Insert", XK_Insert);
    add({"Delete"}, "Delete", XK_Delete);
    add({"PrintScreen"}, "PrintScreen", XK_Print);
    add({"Pause"}, "Pause", XK_Pause);
    add({"Escape", "Esc"}, "Escape", XK_Escape);
    add({"Enter"}, "Enter", XK_Return);
    add({"Tab"}, "Tab", XK_Tab);
    add({"Space"}, "Space", XK_space);
    add({"Backspace"}, "Backspace", XK_BackSpace);
    add({"NumpadAdd"}, "NumpadAdd", XK_KP_Add);
    add({"NumpadSubtract"}, "NumpadSubtract", XK_KP_Subtract);
    add({"NumpadMultiply"}, "NumpadMultiply", XK_KP_Multiply);
    add({"NumpadDivide"}, "NumpadDivide", XK_KP_Divide);
    add({"NumpadDecimal"}, "NumpadDecimal", XK_KP_Decimal);
    add({"NumpadEnter"}, "NumpadEnter", XK_KP_Enter);
    add({"Minus", "-"}, "Minus", XK_minus);
    add({"Equal", "="}, "Equal", XK_equal);
    add({"BracketLeft", "["}, "BracketLeft", XK_bracketleft);
    add({"BracketRight", "]"}, "BracketRight", XK_bracketright);
    add({"Backslash", "\\"}, "Backslash", XK_backslash);
    add({"Semicolon", ";"}, "Semicolon", XK_semicolon);
    add({"Quote", "'"}, "Quote", XK_apostrophe);
    add({"Comma", ","}, "Comma", XK_comma);
    add({"Period", "."}, "Period", XK_period);
    add({"Slash", "/"}, "Slash", XK_slash);
    add({"Backquote", "`"}, "Backquote", XK_grave);
    return t;
  }();
  return table;
}

std::optional<std::uint32_t> modifier_of(const std::string& lowered) {
  if (lowered == "shift") return Accelerator::shift;
  if (lowered == "ctrl" || lowered == "control") return Accelerator::ctrl;
  if (lowered == "alt") return Accelerator::alt;
  if (lowered == "super") return Accelerator::super;
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Accelerator::to_string() const {
  std::string out;
  for (auto [bit, name] : {std::pair{ctrl, "Ctrl+"}, {alt, "Alt+"}, {shift, "Shift+"}, {super, "Super+"}})
    if (modifiers & bit) out += name;
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (trimmed(text).empty()) return fail("the accelerator is empty");
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    parts.push_back(trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator accelerator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) return fail("empty key name");
    std::string word = lower(part);
    if (auto bit = modifier_of(word)) {
      if (last) return fail("no key after the modifiers");
      if (accelerator.modifiers & *bit) return fail("modifier '" + std::string(part) + "' given twice");
      accelerator.modifiers |= *bit;
      continue;
    }
    auto key = vocabulary().find(word);
    if (key == vocabulary().end())
      return fail(std::string(last ? "unknown key '" : "unknown modifier '") + std::string(part) + "'");
    if (!last) return fail("key '" + std::string(part) + "' must be the last part");
    accelerator.keysym = key->second.keysym;
    accelerator.key = key->second.name;
  }
  return accelerator;
}

// ---- the facility ---------------------------------------------------------------------------

namespace {

struct Registration {
  Accelerator accelerator;
  unsigned mask = 0;
  std::vector<int> keycodes;
  std::vector<unsigned> lock_variants;  // as they were when grabbed, so that exactly these go back
  ShortcutHandler handler;
};

struct KeyboardFacts {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  std::vector<unsigned> lock_variants;  // every combination of CapsLock, NumLock and ScrollLock
  unsigned locks = 0;
};

// The modifier bits that hold a keysym, or 0.
unsigned mask_holding(::Display* d, XModifierKeymap* map, std::initializer_list<KeySym> keysyms) {
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[m * map->max_keypermod + k];
      if (!code) continue;
      for (int level = 0; level < 2; ++level)
        if (std::find(keysyms.begin(), keysyms.end(), XkbKeycodeToKeysym(d, code, 0, level)) != keysyms.end()) return 1u << m;
    }
  }
  return 0;
}

KeyboardFacts keyboard_facts(::Display* d) {
  KeyboardFacts facts;
  unsigned num = 0, scroll = 0;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    if (unsigned m = mask_holding(d, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L})) facts.alt = m;
    if (unsigned m = mask_holding(d, map, {XK_Super_L, XK_Super_R})) facts.super = m;
    num = mask_holding(d, map, {XK_Num_Lock});
    scroll = mask_holding(d, map, {XK_Scroll_Lock});
    XFreeModifiermap(map);
  }
  std::vector<unsigned> locks{LockMask};
  for (unsigned m : {num, scroll})
    if (m && std::find(locks.begin(), locks.end(), m) == locks.end()) locks.push_back(m);
  for (unsigned m : locks) facts.locks |= m;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned variant = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) variant |= locks[i];
    facts.lock_variants.push_back(variant);
  }
  return facts;
}

// Keys whose first symbol is the keysym (Xvfb has two for Print); failing that, keys that give
// it on another level (the keypad digits come with NumLock).
std::vector<int> keycodes_of(::Display* d, KeySym keysym) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  x11::XPtr<KeySym> map(XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per));
  if (!map) return {};
  std::vector<int> first, any;
  for (int code = min; code <= max; ++code) {
    const KeySym* syms = map.get() + std::size_t(code - min) * per;
    if (per > 0 && syms[0] == keysym) first.push_back(code);
    if (std::find(syms, syms + per, keysym) != syms + per) any.push_back(code);
  }
  return first.empty() ? any : first;
}

}  // namespace

// The facility's thread owns its X connection: it opens it, reads the keys from it as they come,
// whatever the main thread is doing, and runs the grabs asked for from other threads.
struct GlobalShortcut::Impl {
  App* app = nullptr;
  std::thread thread;
  std::thread::id thread_id;
  int wake = -1;  // an eventfd, raised when a job is queued or the thread is to stop

  struct Job {
    const std::function<Result<void>()>* work;
    std::promise<Result<void>> done;
  };
  std::mutex mutex;  // guards jobs and stopping
  std::deque<Job> jobs;
  bool stopping = false;

  // Only on the thread.
  x11::DisplayPtr display;
  ::Window root = 0;
  KeyboardFacts keyboard;
  std::vector<std::shared_ptr<Registration>> registrations;
  std::map<unsigned, std::shared_ptr<Registration>> down;  // pressed keys, until their release
  // The pointer taken at a press, what came of it meanwhile, and when it goes back unasked.
  bool holding = false;
  std::vector<HeldPointerEvent> held;
  std::chrono::steady_clock::time_point hold_until{};

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      raise();
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }

  void raise() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Runs the job on the thread and returns its result; at once when called from the thread (a
  // handler may register).
  Result<void> on_thread(const std::function<Result<void>()>& job) {
    if (std::this_thread::get_id() == thread_id) return job();
    std::future<Result<void>> result;
    {
      std::lock_guard lock(mutex);
      if (stopping) return fail(stopped_text);
      jobs.push_back(Job{&job, {}});
      result = jobs.back().done.get_future();
    }
    raise();
    return result.get();
  }

  unsigned mask_of(std::uint32_t modifiers) const {
    return (modifiers & Accelerator::shift ? ShiftMask : 0) | (modifiers & Accelerator::ctrl ? ControlMask : 0) |
           (modifiers & Accelerator::alt ? keyboard.alt : 0) | (modifiers & Accelerator::super ? keyboard.super : 0);
  }

  void ungrab(const Registration& r) {
    for (int code : r.keycodes)
      for (unsigned variant : r.lock_variants) XUngrabKey(display.get(), code, r.mask | variant, root);
  }

  static constexpr const char* stopped_text = "the global-shortcut facility has stopped";

  // The thread: opens the connection, says so, then reads keys and runs jobs until told to stop.
  // Events read while a job waited for a reply sit in Xlib's queue, where poll cannot see them,
  // so the queue is emptied after the jobs and before each wait.
  void run(std::promise<Result<void>> opened) {
    auto connection = x11::open_display();
    if (!connection) {
      opened.set_value(fail(connection.error()));
      return;
    }
    display = std::move(*connection);
    ::Display* d = display.get();
    root = DefaultRootWindow(d);
    Bool supported;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    XFlush(d);
    opened.set_value({});
    for (;;) {
      std::deque<Job> queued;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        queued.swap(jobs);
      }
      for (auto& job : queued) job.done.set_value((*job.work)());
      dispatch();
      int timeout = -1;
      if (holding) {
        const auto left = hold_until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          // Nobody took it: a capture that never came must not keep the pointer from the user.
          release_hold();
          continue;
        }
        timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
      }
    }
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      left.swap(jobs);
    }
    for (auto& job : left) job.done.set_value(fail(stopped_text));
    // Closed here, on the thread that opened it; the grabs go with it.
    registrations.clear();
    down.clear();
    display.reset();
  }

  // The pointer, from the press on: the key's grab froze it (and the keyboard) as the key went
  // down, so nothing reached another window however late this thread runs.
  void hold_pointer() {
    ::Display* d = display.get();
    constexpr unsigned pointer_events = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    if (XGrabPointer(d, root, False, pointer_events, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) ==
        GrabSuccess) {
      if (!holding) held.clear();
      holding = true;
      hold_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
  }

  void release_hold() {
    if (!holding) return;
    ::Display* d = display.get();
    XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    holding = false;
    // What came before the ungrab sits in the queue still.
    XEvent event;
    while (XCheckMaskEvent(d, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, &event)) keep(event);
  }

  void keep(const XEvent& event) {
    HeldPointerEvent e;
    if (event.type == MotionNotify) {
      e.x = event.xmotion.x_root, e.y = event.xmotion.y_root, e.state = event.xmotion.state;
    } else {
      e.kind = event.type == ButtonPress ? HeldPointerEvent::Kind::press : HeldPointerEvent::Kind::release;
      e.x = event.xbutton.x_root, e.y = event.xbutton.y_root, e.state = event.xbutton.state;
      e.button = event.xbutton.button;
    }
    held.push_back(e);
  }

  void dispatch() {
    ::Display* d = display.get();
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ButtonPress || event.type == ButtonRelease || event.type == MotionNotify) {
        if (holding) keep(event);
        continue;
      }
      if (event.type == KeyPress || event.type == KeyRelease) {
        // The grab froze both devices at the press; the pointer is held before they go on.
        if (event.type == KeyPress && !down.count(event.xkey.keycode)) hold_pointer();
        XAllowEvents(d, AsyncPointer, CurrentTime);
        XAllowEvents(d, AsyncKeyboard, CurrentTime);
        XFlush(d);
      }
      if (event.type == KeyPress) {
        unsigned code = event.xkey.keycode, mods = event.xkey.state & relevant & ~keyboard.locks;
        if (down.count(code)) continue;  // auto-repeat of a key held down
        for (auto& r : registrations) {
          if (r->mask == mods && std::count(r->keycodes.begin(), r->keycodes.end(), static_cast<int>(code))) {
            down[code] = r;
            // Kept alive through the call: a handler may unregister.
            auto held = r;
            held->handler(*app, held->accelerator, ShortcutEvent{ShortcutState::pressed});
            break;
          }
        }
      } else if (event.type == KeyRelease) {
        // Matched by key alone: the modifiers may already be up.
        if (auto found = down.find(event.xkey.keycode); found != down.end()) {
          auto held = found->second;
          down.erase(found);
          held->handler(*app, held->accelerator, ShortcutEvent{ShortcutState::released});
        }
      }
    }
    x11::take_error(d);
  }
};

GlobalShortcut::GlobalShortcut() : impl_(std::make_unique<Impl>()) {}

GlobalShortcut::~GlobalShortcut() = default;

Result<void> GlobalShortcut::init(App& app) {
  if (impl_->thread.joinable()) return {};
  // A Wayland session grabs no keys for a client: the facility stays idle, each registration
  // failing with its reason, and the program starts all the same.
  if (!x11::in_use()) return {};
  if (impl_->wake < 0) impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) return fail("eventfd: " + os_error_text(errno));
  impl_->app = &app;
  std::promise<Result<void>> opened;
  auto started = opened.get_future();
  impl_->thread = std::thread([impl = impl_.get(), opened = std::move(opened)]() mutable { impl->run(std::move(opened)); });
  impl_->thread_id = impl_->thread.get_id();
  auto result = started.get();
  if (!result) impl_->thread.join();
  return result;
}

Result<void> GlobalShortcut::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  if (!impl_->thread.joinable())
    return fail(x11::in_use() ? "the global-shortcut facility is not running"
                              : "a Wayland session gives no program its keys of its own");
  return impl_->on_thread([&]() -> Result<void> {
    Impl& self = *impl_;
    for (auto& r : self.registrations)
      if (r->accelerator == accelerator) return fail("the key combination is already registered");
    ::Display* d = self.display.get();
    self.keyboard = keyboard_facts(d);
    auto r = std::make_shared<Registration>();
    r->accelerator = accelerator;
    r->mask = self.mask_of(accelerator.modifiers);
    r->keycodes = keycodes_of(d, accelerator.keysym);
    r->lock_variants = self.keyboard.lock_variants;
    r->handler = std::move(handler);
    if (r->keycodes.empty()) return fail("no key of the keyboard gives " + accelerator.key);
    for (int code : r->keycodes)
      for (unsigned variant : r->lock_variants)
        XGrabKey(d, code, r->mask | variant, self.root, False, GrabModeSync, GrabModeSync);
    auto error = x11::sync(d);
    if (error) {
      // All or nothing: the variants that were granted go back.
      self.ungrab(*r);
      x11::sync(d);
      return fail(error->code == BadAccess ? std::string(shortcut_taken) : error->text);
    }
    self.registrations.push_back(std::move(r));
    return {};
  });
}

std::vector<HeldPointerEvent> GlobalShortcut::release_pointer() {
  std::vector<HeldPointerEvent> got;
  if (!impl_->thread.joinable()) return got;
  (void)impl_->on_thread([&]() -> Result<void> {
    impl_->release_hold();
    got = std::exchange(impl_->held, {});
    return {};
  });
  return got;
}

Result<void> GlobalShortcut::unregister_all() {
  if (!impl_->thread.joinable()) return {};
  return impl_->on_thread([&]() -> Result<void> {
    Impl& self = *impl_;
    for (auto& r : self.registrations) self.ungrab(*r);
    self.registrations.clear();
    self.down.clear();
    if (auto error = x11::sync(self.display.get())) return fail(error->text);
    return {};
  });
}

}  // namespace fw
