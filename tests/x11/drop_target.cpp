// A small window that takes dropped files, as a chat or file manager window would: it prints
// "OVER" when a drag first moves over it and "DROPPED <uri>" for each URI it receives. It sits at (100, 600), 300 × 300, on the left monitor.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop target");
  gtk_window_move(GTK_WINDOW(window), 100, 600);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
  GtkTargetEntry files{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, &files, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint) {
                     gchar** uris = gtk_selection_data_get_uris(data);
                     for (gchar** uri = uris; uri && *uri; ++uri) std::printf("DROPPED %s\n", *uri);
                     std::fflush(stdout);
                     g_strfreev(uris);
                   }),
                   nullptr);
  static bool over = false;
  g_signal_connect(window, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint) -> gboolean {
                     if (!over) std::printf("OVER\n");
                     std::fflush(stdout);
                     over = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "drag-leave",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint) { over = false; }), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("READY\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
