// A way into the program for a test: lines "<command> <json>" written to a FIFO go through the
// program's dispatcher as a page's call would, each reply printed as "REPLY <command> ok|error <json>".
#pragma once

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "src/app/commands.h"

namespace testprog {

inline void print_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Reads command lines for as long as the test keeps writing them; `app` is set once the program
// runs, and calls come from `window_label`.
[[noreturn]] inline void serve_commands(const char* fifo, const std::atomic<fw::App*>& the_app,
                                        std::string window_label) {
  for (;;) {
    std::ifstream in(fifo);
    std::string line;
    while (std::getline(in, line)) {
      fw::App* app = the_app.load();
      auto space = line.find(' ');
      std::string command = line.substr(0, space);
      auto payload = fw::Json::parse(space == std::string::npos ? "{}" : line.substr(space + 1), nullptr, false);
      if (!app || payload.is_discarded()) {
        print_line("REPLY " + command + " error \"not ready or bad JSON\"");
        continue;
      }
      app->run_on_main_thread([app, command, payload, window_label] {
        fw::Invoke invoke;
        invoke.command = command;
        invoke.payload = payload;
        invoke.window_label = window_label;
        invoke.responder = fw::Responder::to_function([command](const fw::Result<fw::Json>& r) {
          print_line("REPLY " + command + (r ? " ok " + r->dump() : " error " + fw::Json(r.error()).dump()));
        });
        if (!kelvo::commands::invoke_handler(*app, invoke)) invoke.responder.reject("unknown command");
      });
    }
  }
}

}  // namespace testprog
