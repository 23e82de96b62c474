// The program as `kelvo` runs it, its own pages included, with one way in for a test: lines
// "<command> <json>" written to the FIFO named by KELVO_COMMAND_FIFO go through the program's
// dispatcher as a page's call would, and each reply is printed as "REPLY <command> ok|error <json>".
// The program has no other way to reach a window whose page is gone, such as the recording
// panel's Edit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"
#include "tests/support/command_fifo.h"

namespace {

std::atomic<fw::App*> the_app{nullptr};

using testprog::print_line;

}  // namespace

int main() {
  if (const char* fifo = std::getenv("KELVO_COMMAND_FIFO")) std::thread([fifo] { testprog::serve_commands(fifo, the_app, "test"); }).detach();
  // The pages call commands from their first moments; the first call hands over the app.
  return kelvo::run_with(kelvo::build_app_context(), [](fw::App& app, fw::Invoke& call) {
    the_app = &app;
    return kelvo::commands::invoke_handler(app, call);
  });
}
