// The quit's hand-over of the clipboard to a clipboard manager, so what the program copied
// outlives it.
#pragma once

#include <glib.h>

namespace fw {

// How long the quit waits for a clipboard manager to take the clipboard. GTK's own store waits
// 10 s, and some managers never answer it although they keep the data by other means.
inline constexpr guint clipboard_store_ms = 1000;

// Hands what the program put on the clipboard to a clipboard manager, where one runs, and waits
// for its answer at most `limit_ms`. The main loop runs meanwhile, so the manager can read it.
void store_clipboard(guint limit_ms);

}  // namespace fw
