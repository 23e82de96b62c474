// The top-level windows of other programs with their visible rectangles, topmost first, behind an
// interface: the X11 list, and the rules it applies apart from the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rect.h"

namespace platform {

struct TopLevelWindow {
  std::string title;  // UTF-8, invalid sequences replaced by U+FFFD; may be empty
  std::uint64_t id = 0;  // the X window (the client window when a window manager frames it)
  Rect rect;          // physical pixels of the virtual desktop; w and h above 0
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Never fails: windows that cannot be read are left out.
  virtual std::vector<TopLevelWindow> list_windows() = 0;
  // False where the desktop gives an ordinary client no list at all.
  virtual bool available() const { return true; }
};

// The list of the session's form: X11's, or none on Wayland.
std::unique_ptr<WindowList> open_window_list();

// The windows of the display named by DISPLAY, on a connection opened per listing; empty when
// there is no display.
class X11WindowList final : public WindowList {
 public:
  std::vector<TopLevelWindow> list_windows() override;
};

// ---- the rules, apart from the server ----------------------------------------------------------

// What the server tells about one candidate window.
struct WindowFacts {
  std::uint64_t id = 0;
  std::string title;
  bool viewable = false;          // mapped, and so are its ancestors
  bool input_only = false;
  bool override_redirect = false;  // menus, tooltips, popups: not windows a user picks
  bool hidden = false;            // _NET_WM_STATE_HIDDEN
  bool desktop_or_dock = false;   // _NET_WM_WINDOW_TYPE_DESKTOP or _DOCK
  bool own_process = false;       // _NET_WM_PID is ours (on this host)
  Rect outer;                     // the window with its border, on the desktop
  // Extents outside the window that are still visible (a window manager's frame,
  // _NET_FRAME_EXTENTS), and inside it that are not (client-side shadows, _GTK_FRAME_EXTENTS).
  std::int32_t frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;
  std::int32_t shadow_left = 0, shadow_right = 0, shadow_top = 0, shadow_bottom = 0;
};

// The listed windows from candidates given bottom to top: topmost first; own, unmapped, hidden,
// desktop and dock windows left out, and InputOnly and override-redirect ones too; rectangles
// grown by the frame and shrunk by the shadow; empty ones left out.
std::vector<TopLevelWindow> select_windows(const std::vector<WindowFacts>& bottom_to_top);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

}  // namespace platform
