// A plain native Wayland window of one colour, full screen on the monitor at a point of the layout,
// for the Wayland cases to capture and to send input to:
//   colour_window X Y RRGGBB
// It says on stdout, a line each: "shown" once the compositor shows it at the monitor's size, "focus" when it gets the keyboard, "enter" when the pointer comes in,
// "key NAME" for each key pressed (GDK's name of the keyval), "button N X Y" for each button
// pressed (evdev's order as GDK numbers it, at the window's pixel). It ends when its stdin closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

GdkRGBA colour;
GdkRectangle area;
int full_frames = 0;

gboolean draw(GtkWidget* window, cairo_t* cr, gpointer) {
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_paint(cr);
  // The first frame may come at the window's own size, before the compositor made it full screen.
  if (gtk_widget_get_allocated_width(window) != area.width || gtk_widget_get_allocated_height(window) != area.height)
    return TRUE;
  // GTK draws the next frame only once the compositor has taken the last (its frame callback): the
  // second frame at full size means the first is on the screen.
  if (++full_frames == 1) gtk_widget_queue_draw(window);
  if (full_frames == 2) {
    std::printf("shown\n");
    std::fflush(stdout);
  }
  return TRUE;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4 || !gdk_rgba_parse(&colour, ("#" + std::string(argv[3])).c_str())) {
    std::fprintf(stderr, "usage: colour_window X Y RRGGBB\n");
    return 2;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, std::atoi(argv[1]), std::atoi(argv[2]));
  int number = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == monitor) number = i;
  gdk_monitor_get_geometry(monitor, &area);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window,
                        GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK | GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     say("focus");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     say("enter");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) {
                     const char* name = gdk_keyval_name(event->keyval);
                     say(std::string("key ") + (name ? name : "?"));
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) {
                     // A second press at the same place also comes as a double click: one line each.
                     if (event->type != GDK_BUTTON_PRESS) return TRUE;
                     say("button " + std::to_string(event->button) + " " + std::to_string(int(event->x)) + " " +
                         std::to_string(int(event->y)));
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gdk_display_get_default_screen(display), number);
  gtk_widget_show(window);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), +[](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
    gchar buffer[256];
    gsize read = 0;
    if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) == G_IO_STATUS_NORMAL && read > 0)
      return G_SOURCE_CONTINUE;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
