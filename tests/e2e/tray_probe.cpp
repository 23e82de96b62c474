// The program with a test page in place of its own. Every window reports what it hears as
// "REPORT <name>@<window label> <json>" lines; an overlay cancels each capture it is shown, so
// captures can follow one another. Commands written as "<command> <json>" lines to the FIFO
// named by TRAY_PROBE_FIFO go through the program's dispatcher; their replies are printed as
// "REPLY <command> ok|error <json>".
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
#include "tests/support/test_page.h"

namespace {

const char* page_body = R"JS(
const report = (name, value) => call('report', {name, value});
(async () => {
  await listen('capture-start', async (info) => {
    await report('capture-start', info.mode);
    await call('cancel_capture', {});
  });
  await listen('settings-changed', (s) => report('settings-changed', s));
  await report('boot', location.search);
})();
</script></body></html>)JS";

std::atomic<fw::App*> the_app{nullptr};

using testprog::print_line;

}  // namespace

int main() {
  static const std::string page = std::string("<!doctype html><html><body><script>") + testpage::call_js + page_body;
  if (const char* fifo = std::getenv("TRAY_PROBE_FIFO")) std::thread([fifo] { testprog::serve_commands(fifo, the_app, "probe"); }).detach();
  fw::Context context = kelvo::build_app_context();
  context.assets = testpage::single_page_table(page.c_str());
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    the_app = &app;
    if (call.command == "report") {
      const auto& body = std::get<fw::Json>(call.payload);
      print_line("REPORT " + body.value("name", "?") + "@" + call.window_label + " " +
                 (body.contains("value") ? body["value"].dump() : "null"));
      call.responder.resolve(nullptr);
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}
