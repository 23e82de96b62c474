// How the program's pages run in WebKit: the switches GTK and WebKit read from the environment,
// set before either starts, and the shared web context with its cache and sandbox. A bare web
// view built the same way is what the memory benchmark measures the program against.
#pragma once

#include <webkit2/webkit2.h>

namespace fw {

// Before gtk_init. A value set outside is kept.
void prepare_web_engine();

// The one context of the program's web views; `quiet` leaves out the line that says the sandbox
// cannot start.
WebKitWebContext* new_web_context(bool quiet = false);

}  // namespace fw
