// The quit's hand-over of the clipboard to a clipboard manager.
#include "framework/app_clipboard.h"

#include <gtk/gtk.h>

namespace fw {

void store_clipboard(guint limit_ms) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !gdk_display_supports_clipboard_persistence(display)) return;
  // Only what this program owns is its to hand over.
  if (!gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD)) return;
  GtkWidget* requestor = gtk_invisible_new_for_screen(gdk_display_get_default_screen(display));
  gtk_widget_realize(requestor);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  gulong answered = g_signal_connect(
      requestor, "selection-notify-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventSelection* event, gpointer data) -> gboolean {
        if (event->selection == gdk_atom_intern_static_string("CLIPBOARD_MANAGER")) g_main_loop_quit(static_cast<GMainLoop*>(data));
        return FALSE;
      }),
      loop);
  guint timer = g_timeout_add(
      limit_ms, +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  // No target list: the manager saves every target offered.
  gdk_display_store_clipboard(display, gtk_widget_get_window(requestor), GDK_CURRENT_TIME, nullptr, 0);
  g_main_loop_run(loop);
  if (g_main_context_find_source_by_id(nullptr, timer)) g_source_remove(timer);
  g_signal_handler_disconnect(requestor, answered);
  g_main_loop_unref(loop);
  gtk_widget_destroy(requestor);
}

}  // namespace fw
