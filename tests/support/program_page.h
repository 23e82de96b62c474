// Runs the whole program with a test page in place of its own; the page's "report" calls are
// printed as "REPORT <name> <json>" lines for the test that started it.
#pragma once

#include <cstdio>
#include <string>

#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"
#include "tests/support/test_page.h"

namespace testpage {

inline int run_program_with_page(const char* page_body) {
  static const std::string page = std::string("<!doctype html><html><body><script>") + call_js + page_body;
  fw::Context context = kelvo::build_app_context();
  context.assets = single_page_table(page.c_str());
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    if (call.command == "report") {
      const auto& body = std::get<fw::Json>(call.payload);
      std::printf("REPORT %s %s\n", body.value("name", "?").c_str(), body.contains("value") ? body["value"].dump().c_str() : "null");
      std::fflush(stdout);
      call.responder.resolve(nullptr);
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}

}  // namespace testpage
