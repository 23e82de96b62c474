// Windows on Wayland: no client places, parks or stacks a window there, so a kept-live window is
// an ordinary hidden one, and an overlay shows full-screen on the monitor at its place, on the
// layer-shell overlay layer where the compositor has one.
#include <gtk/gtk.h>
#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include "framework/app_impl.h"

namespace fw {

bool on_wayland_display(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  return display && GDK_IS_WAYLAND_DISPLAY(display);
}

void prepare_full_screen(WindowRec& rec) {
  rec.full_screen = true;
  if (!gtk_layer_is_supported()) return;
  // Before the window is realized: its surface is made a layer surface from the start.
  GtkWindow* window = GTK_WINDOW(rec.window);
  gtk_layer_init_for_window(window);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                    GTK_LAYER_SHELL_EDGE_BOTTOM})
    gtk_layer_set_anchor(window, edge, TRUE);
  gtk_layer_set_exclusive_zone(window, -1);  // over panels too
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  gtk_layer_set_namespace(window, "kelvo-overlay");
  rec.layer = true;
}

// The GDK monitor whose top-left corner is the point: in physical pixels the geometry times the
// scale where the compositor lays monitors out in logical pixels, the geometry itself where it
// lays them out in physical ones (GNOME's default). Else the one holding the point, else the first.
static GdkMonitor* monitor_at(GdkDisplay* display, PhysicalPosition point, int* index) {
  const int n = gdk_display_get_n_monitors(display);
  for (int pass = 0; pass < 3; ++pass)
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      const std::int64_t s = pass == 1 ? 1 : std::max(1, gdk_monitor_get_scale_factor(monitor));
      const bool corner = point.x == g.x * s && point.y == g.y * s;
      const bool inside = point.x >= g.x * s && point.x < (std::int64_t{g.x} + g.width) * s && point.y >= g.y * s &&
                          point.y < (std::int64_t{g.y} + g.height) * s;
      if (pass < 2 ? corner : inside) {
        *index = i;
        return monitor;
      }
    }
  *index = 0;
  return n > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void show_full_screen(WindowRec& rec) {
  GtkWindow* window = GTK_WINDOW(rec.window);
  int index = 0;
  GdkMonitor* monitor = monitor_at(gtk_widget_get_display(rec.window), rec.home, &index);
  if (!monitor) return;
  if (rec.layer) {
    gtk_layer_set_monitor(window, monitor);
  } else {
    gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(rec.window), index);
  }
  gtk_widget_show(rec.window);
  gtk_window_present(window);
}

}  // namespace fw
