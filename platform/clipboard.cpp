// The GTK clipboard: gtk_clipboard_set_with_data with the bytes kept until GTK clears them; a
// produced type is made in GTK's request callback on the main thread and kept for the next asker.
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/session.h"

namespace platform {

namespace {

struct Owned {
  std::vector<ClipboardEntry> entries;
};

void get_data(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* owned = static_cast<Owned*>(data);
  if (info >= owned->entries.size()) return;
  auto& entry = owned->entries[info];
  if (entry.data.empty() && entry.produce) {
    auto made = entry.produce();
    if (!made) {
      std::fprintf(stderr, "kelvo: could not make the clipboard's %s: %s\n", entry.mime.c_str(), made.error().c_str());
      return;
    }
    entry.data = std::move(*made);
    entry.produce = nullptr;
  }
  gtk_selection_data_set(selection, gdk_atom_intern(entry.mime.c_str(), FALSE), 8, entry.data.data(),
                         static_cast<gint>(entry.data.size()));
}

void clear_data(GtkClipboard*, gpointer data) { delete static_cast<Owned*>(data); }

// Whether one of the program's windows has the keyboard focus (main thread).
bool focused() {
  GList* windows = gtk_window_list_toplevels();
  bool any = false;
  for (GList* w = windows; w && !any; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A layer-shell surface with the keyboard is focused without being GTK's active window.
    any = gtk_window_is_active(window) || gtk_window_has_toplevel_focus(window) ||
          (surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED));
  }
  g_list_free(windows);
  return any;
}

}  // namespace

bool SystemClipboard::needs_focus() const { return kelvo::platform::on_wayland(); }

fw::Result<void> SystemClipboard::set(std::vector<ClipboardEntry> entries) {
  auto owned = std::make_unique<Owned>();
  owned->entries = std::move(entries);
  bool taken = false;
  bool unfocused = false;
  app_.run_on_main_thread_wait([&] {
    // GTK would take it all the same, and the compositor would give it to no one.
    if (needs_focus() && !focused()) {
      unfocused = true;
      return;
    }
    std::vector<GtkTargetEntry> targets;
    for (std::size_t i = 0; i < owned->entries.size(); ++i)
      targets.push_back(GtkTargetEntry{const_cast<gchar*>(owned->entries[i].mime.c_str()), 0, static_cast<guint>(i)});
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK copies the targets; the data stays ours until clear_data runs.
    taken = gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), get_data,
                                        clear_data, owned.get());
    if (taken) {
      owned.release();
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    }
  });
  if (unfocused)
    return fw::fail("on Wayland the clipboard can be set only while a window of kelvo's has the keyboard focus");
  if (!taken) return fw::fail("cannot take the clipboard");
  return {};
}

}  // namespace platform
