// Start-up and run: the process entry's assembly of the application.
#pragma once

#include "framework/app.h"

namespace kelvo {

// Configures the framework, builds the context and runs the event loop; returns the exit code.
int run();

// The run-event rule: closing the last window never ends the program.
void on_run_event(fw::App& app, const fw::RunEvent& event);

}  // namespace kelvo
