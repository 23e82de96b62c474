// The file drag over GTK: gtk_drag_begin_with_coordinates on the web view, the outcome read at
// drag-end. The web view has drags of its own, so every handler checks it is this drag's.
#include "platform/drag.h"

#include <gtk/gtk.h>

#include "framework/native_window.h"

namespace platform {

namespace {

struct Drag {
  GtkWidget* view = nullptr;
  GdkDragContext* context = nullptr;
  std::string uri;
  DragDone done;
  bool failed = false;
  bool answered = false;
  gulong handlers[3] = {};

  void answer(bool dropped) {
    if (answered) return;
    answered = true;
    if (done) done(dropped);
  }
};

void on_data_get(GtkWidget*, GdkDragContext* context, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context != drag->context) return;
  gchar* uris[] = {drag->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context == drag->context) drag->failed = true;
  return FALSE;  // GTK's own animation back to the source
}

void on_end(GtkWidget* view, GdkDragContext* context, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context != drag->context) return;
  const bool dropped = !drag->failed && gdk_drag_drop_succeeded(context);
  // Disconnecting the last handler frees the record, so answer first and keep the ids.
  drag->answer(dropped);
  const auto [data_get, failed, end] = drag->handlers;
  for (gulong id : {data_get, failed, end}) g_signal_handler_disconnect(view, id);
}

// The last handler's notify: the drag is over or the web view went away during it.
void release(gpointer user, GClosure*) {
  auto* drag = static_cast<Drag*>(user);
  drag->answer(false);
  if (drag->context) g_object_unref(drag->context);
  delete drag;
}

void set_picture(GdkDragContext* context, const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!picture) {
    g_clear_error(&error);
    return;
  }
  gtk_drag_set_icon_pixbuf(context, picture, 0, 0);
  g_object_unref(picture);
}

// The press that led to the drag went to the page, and its release will go to the drag's grab;
// the page would wait for that release for ever and take no further press as new, so it gets
// one now, where the pointer is.
void release_page_press(GtkWidget* view) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!window || !pointer) return;
  gdouble x = 0, y = 0, root_x = 0, root_y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = gtk_get_current_event_time();
  event->button.x = x;
  event->button.y = y;
  event->button.x_root = root_x;
  event->button.y_root = root_y;
  event->button.state = GdkModifierType(mask | GDK_BUTTON1_MASK);
  event->button.button = 1;
  gdk_event_set_device(event, pointer);
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

}  // namespace

fw::Result<void> begin_file_drag(fw::App& app, const std::string& window_label, const std::string& uri,
                                 const std::string& picture_path, DragDone done) {
  GtkWidget* view = fw::native_web_view(app, window_label);
  if (!view) return fw::fail("window not found");
  auto* drag = new Drag;
  drag->view = view;
  drag->uri = uri;
  drag->done = std::move(done);
  drag->handlers[0] = g_signal_connect(view, "drag-data-get", G_CALLBACK(on_data_get), drag);
  drag->handlers[1] = g_signal_connect(view, "drag-failed", G_CALLBACK(on_failed), drag);
  drag->handlers[2] = g_signal_connect_data(view, "drag-end", G_CALLBACK(on_end), drag, release, GConnectFlags(0));

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 0);
  // No event: the press went to the page, which asked for the drag after it; GTK takes the
  // pointer from the seat and the time as now.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    const auto [data_get, failed, end] = drag->handlers;
    for (gulong id : {data_get, failed, end}) g_signal_handler_disconnect(view, id);  // answers false
    return {};
  }
  drag->context = GDK_DRAG_CONTEXT(g_object_ref(context));
  set_picture(context, picture_path);
  release_page_press(view);
  return {};
}

}  // namespace platform
