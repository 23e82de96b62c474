// The GTK side of the framework's windows, for the platform layer (a drag begins on a window's
// web view); the program's own code never includes it.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "framework/app.h"

namespace fw {

// The web view of the window with the label, or nullptr when there is none. Main thread only.
GtkWidget* native_web_view(App& app, const std::string& label);

}  // namespace fw
