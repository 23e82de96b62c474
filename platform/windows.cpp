// The window snapshot over EWMH properties, or the root's children without a window manager.
#include "platform/windows.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "framework/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace platform {

// ---- rules ----------------------------------------------------------------------------------

std::vector<TopLevelWindow> select_windows(const std::vector<WindowFacts>& bottom_to_top) {
  std::vector<TopLevelWindow> windows;
  for (auto it = bottom_to_top.rbegin(); it != bottom_to_top.rend(); ++it) {
    const WindowFacts& f = *it;
    if (f.own_process || !f.viewable || f.input_only || f.override_redirect || f.hidden || f.desktop_or_dock) continue;
    std::int64_t left = std::int64_t{f.outer.x} - f.frame_left + f.shadow_left;
    std::int64_t top = std::int64_t{f.outer.y} - f.frame_top + f.shadow_top;
    std::int64_t right = f.outer.right() + f.frame_right - f.shadow_right;
    std::int64_t bottom = f.outer.bottom() + f.frame_bottom - f.shadow_bottom;
    if (left < INT32_MIN || top < INT32_MIN || left > INT32_MAX || top > INT32_MAX) continue;
    auto rect = rect_between(left, top, right, bottom);
    if (!rect) continue;
    windows.push_back({f.title, f.id, *rect});
  }
  return windows;
}

std::string valid_utf8(const std::string& text) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    std::size_t good = 1;
    while (good < length && i + good < n) {
      unsigned char next = s[i + good];
      if (good == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
      ++good;
    }
    if (good == length) {
      out.append(text, i, length);
    } else {
      out += replacement;  // one for the longest broken start, as the Unicode practice has it
    }
    i += good;
  }
  return out;
}

// ---- X11 ------------------------------------------------------------------------------------

namespace {

struct Atoms {
  Atom client_list_stacking, supporting_wm_check, wm_pid, wm_state, state_hidden, window_type, type_desktop, type_dock,
      frame_extents, gtk_frame_extents, wm_name, utf8_string;

  explicit Atoms(::Display* d) {
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK",
                           "_NET_WM_PID",               "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",      "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                           "_NET_FRAME_EXTENTS",        "_GTK_FRAME_EXTENTS",
                           "_NET_WM_NAME",              "UTF8_STRING"};
    Atom atoms[std::size(names)];
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    Atom* out[] = {&client_list_stacking, &supporting_wm_check, &wm_pid,        &wm_state,
                   &state_hidden,         &window_type,         &type_desktop,  &type_dock,
                   &frame_extents,        &gtk_frame_extents,   &wm_name,       &utf8_string};
    for (std::size_t i = 0; i < std::size(names); ++i) *out[i] = atoms[i];
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  fw::x11::XPtr<unsigned char> data;
};

Property read_property(::Display* d, ::Window w, Atom name, Atom type, long most = 1 << 16) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, most, False, type, &p.type, &p.format, &p.count, &after, &data) != Success) {
    return {};
  }
  p.data.reset(data);
  return p;
}

// Format-32 items, which Xlib hands out as longs.
std::vector<unsigned long> longs(::Display* d, ::Window w, Atom name, Atom type) {
  Property p = read_property(d, w, name, type);
  if (!p.data || p.format != 32) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(p.data.get());
  return {items, items + p.count};
}

std::string title_of(::Display* d, ::Window w, const Atoms& atoms) {
  Property p = read_property(d, w, atoms.wm_name, atoms.utf8_string);
  if (p.data && p.format == 8) return valid_utf8(std::string(reinterpret_cast<char*>(p.data.get()), p.count));
  p = read_property(d, w, XA_WM_NAME, AnyPropertyType);
  if (!p.data || p.format != 8) return {};
  std::string raw(reinterpret_cast<char*>(p.data.get()), p.count);
  if (p.type != XA_STRING) return valid_utf8(raw);
  std::string utf8;  // STRING is Latin-1
  for (unsigned char c : raw) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

bool of_own_process(::Display* d, ::Window w, const Atoms& atoms, const std::string& host) {
  auto pid = longs(d, w, atoms.wm_pid, XA_CARDINAL);
  if (pid.empty() || pid[0] != static_cast<unsigned long>(getpid())) return false;
  // A process number means ours only on our own machine.
  Property machine = read_property(d, w, XA_WM_CLIENT_MACHINE, AnyPropertyType);
  return !machine.data || std::string(reinterpret_cast<char*>(machine.data.get()), machine.count) == host;
}

std::optional<WindowFacts> facts_of(::Display* d, ::Window root, ::Window w, const Atoms& atoms, const std::string& host) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  WindowFacts f;
  f.id = w;
  f.viewable = a.map_state == IsViewable;
  f.input_only = a.c_class == InputOnly;
  f.override_redirect = a.override_redirect;
  if (!f.viewable || f.input_only || f.override_redirect) return f;  // left out anyway
  int x = 0, y = 0;
  ::Window child;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
  std::int64_t bw = a.border_width;
  auto outer = rect_between(x - bw, y - bw, x + a.width + bw, y + a.height + bw);
  if (!outer) return std::nullopt;
  f.outer = *outer;
  f.own_process = of_own_process(d, w, atoms, host);
  for (unsigned long state : longs(d, w, atoms.wm_state, XA_ATOM)) f.hidden |= state == atoms.state_hidden;
  for (unsigned long type : longs(d, w, atoms.window_type, XA_ATOM))
    f.desktop_or_dock |= type == atoms.type_desktop || type == atoms.type_dock;
  auto extent = [](const std::vector<unsigned long>& v, std::size_t i) {
    return v.size() == 4 ? static_cast<std::int32_t>(std::min<unsigned long>(v[i], INT32_MAX)) : 0;
  };
  auto frame = longs(d, w, atoms.frame_extents, XA_CARDINAL);
  f.frame_left = extent(frame, 0), f.frame_right = extent(frame, 1), f.frame_top = extent(frame, 2), f.frame_bottom = extent(frame, 3);
  auto shadow = longs(d, w, atoms.gtk_frame_extents, XA_CARDINAL);
  f.shadow_left = extent(shadow, 0), f.shadow_right = extent(shadow, 1), f.shadow_top = extent(shadow, 2),
  f.shadow_bottom = extent(shadow, 3);
  f.title = title_of(d, w, atoms);
  return f;
}

// The window manager's stacking list (bottom to top) when a live manager keeps one.
std::optional<std::vector<::Window>> managed_stacking(::Display* d, ::Window root, const Atoms& atoms) {
  auto check = longs(d, root, atoms.supporting_wm_check, XA_WINDOW);
  if (check.empty()) return std::nullopt;
  auto self = longs(d, check[0], atoms.supporting_wm_check, XA_WINDOW);
  fw::x11::take_error(d);  // a check window left behind by a manager that is gone
  if (self.empty() || self[0] != check[0]) return std::nullopt;
  Property list = read_property(d, root, atoms.client_list_stacking, XA_WINDOW);
  if (!list.data || list.format != 32) return std::nullopt;
  const auto* items = reinterpret_cast<const unsigned long*>(list.data.get());
  return std::vector<::Window>(items, items + list.count);
}

std::vector<::Window> root_children(::Display* d, ::Window root) {
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root_return, &parent, &children, &count)) return {};
  fw::x11::XPtr<::Window> owned(children);
  return {children, children + count};
}

}  // namespace

std::vector<TopLevelWindow> X11WindowList::list_windows() {
  auto display = fw::x11::open_display();
  if (!display) return {};
  ::Display* d = display->get();
  ::Window root = DefaultRootWindow(d);
  Atoms atoms(d);
  std::string host = host_name();
  auto candidates = managed_stacking(d, root, atoms);
  if (!candidates) candidates = root_children(d, root);
  std::vector<WindowFacts> facts;
  for (::Window w : *candidates) {
    auto f = facts_of(d, root, w, atoms, host);
    // A window that went away while it was read is simply not listed.
    if (fw::x11::take_error(d) || !f) continue;
    facts.push_back(std::move(*f));
  }
  return select_windows(facts);
}

}  // namespace platform
