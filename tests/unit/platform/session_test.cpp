// The choice of the platform's form from the session's environment.
#include "platform/session.h"

#include <gtest/gtest.h>

namespace {

TEST(WaylandSession, FollowsTheCompositorUnlessTheSessionIsX11) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  } cases[] = {
      {"wayland", "wayland-0", true},
      {"", "wayland-0", true},         // a compositor started by hand says nothing of its session
      {"tty", "wayland-1", true},
      {"wayland", "", false},          // nothing to connect to (a shell over ssh)
      {"x11", "", false},
      {"x11", "wayland-0", false},     // an X session with a nested compositor in it
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelvo::platform::wayland_session(c.session_type, c.wayland_display), c.wayland)
        << "XDG_SESSION_TYPE=" << c.session_type << " WAYLAND_DISPLAY=" << c.wayland_display;
}

}  // namespace
