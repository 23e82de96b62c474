// Xlib calls on a GTK window's own X window, for the framework's window code. Included last:
// Xlib's macros clash with the names of other headers.
#pragma once

#include <gtk/gtk.h>

#include "framework/x11.h"
#include <gdk/gdkx.h>

namespace fw {

// Runs Xlib calls on a realized GTK window's own X window; their errors are ignored (another
// client may hold what they ask for). False when the window has no X window (yet, or on Wayland).
template <typename F>
bool with_x_window(GtkWidget* window, F&& calls) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);
  calls(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
  gdk_x11_display_error_trap_pop_ignored(display);
  return true;
}

}  // namespace fw
