// The save dialog over GtkFileChooserNative (a portal where one runs, GTK's chooser otherwise).
#include "framework/dialog.h"

#include <gtk/gtk.h>

namespace fw {

namespace {

struct Pending {
  App* app;
  SaveFileCallback callback;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     std::optional<Result<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) {
                         chosen = std::string(path);
                       } else {
                         char* uri = file ? g_file_get_uri(file) : nullptr;
                         chosen = fail(std::string("not a file path: ") + (uri ? uri : "(none)"));
                         g_free(uri);
                       }
                       g_free(path);
                       if (file) g_object_unref(file);
                     }
                     g_object_unref(dialog);
                     // The caller's work (a file write) stays off the main thread.
                     auto run = [cb = std::move(p->callback), chosen = std::move(chosen)] { cb(chosen); };
                     if (p->app) p->app->spawn_blocking(std::move(run));
                     else run();
                   }

}  // namespace

Result<void> Dialogs::init(App& app) {
  app_ = &app;
  return {};
}

void Dialogs::save_file(const SaveFileRequest& request, SaveFileCallback callback) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
  gtk_file_chooser_set_current_name(as_chooser, request.default_name.c_str());
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(as_chooser, filter);
  }
  auto* pending = new Pending{app_, std::move(callback)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace fw
