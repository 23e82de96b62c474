// The program with a test page for the recording panel: the overlay's page and each panel's page
// take steps the test writes as files ("$HOME/steps/<channel>-<n>.json", a command and its
// arguments or its raw body in hex) and report each outcome; a panel's page drags out of its top part like the real
// view does. Every report is a "REPORT <name> <json>" line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"
#include "src/shell/rect.h"
#include "src/recording/panel.h"
#include "tests/support/test_page.h"

namespace {

const char* page_body = R"JS(
const q = new URLSearchParams(location.search);
const report = (name, value) => call('report', {name, value});
async function outcome(promise) { try { return {ok: await promise}; } catch (e) { return {error: e}; } }

async function steps(channel) {
  await report('ready-' + channel, null);
  for (let n = 1; ; n++) {
    const step = await call('wait_step', {channel, n});
    // A step with `raw` (hex) sends those bytes as the raw request body.
    const args = step.raw !== undefined ? Uint8Array.from(step.raw.match(/../g) ?? [], (h) => parseInt(h, 16))
                                        : step.args ?? {};
    await report('step-' + channel + '-' + n, await outcome(call(step.call, args)));
  }
}

async function panel() {
  const id = q.get('id');
  await report('panel', {id, copied: q.get('copied')});
  let start = null, pending = false;
  const area = document.getElementById('area');
  area.addEventListener('mousedown', (e) => { if (e.button === 0) start = [e.clientX, e.clientY]; });
  window.addEventListener('mouseup', () => { start = null; });
  area.addEventListener('mousemove', async (e) => {
    if (!start || pending || !(e.buttons & 1)) return;
    if (Math.abs(e.clientX - start[0]) <= 3 && Math.abs(e.clientY - start[1]) <= 3) return;
    start = null;
    pending = true;
    await report('drag', await outcome(call('recording_drag', {id})));
    pending = false;
  });
  await steps('recording-' + id);
}

document.body.innerHTML = '<div id="area" style="position:fixed;left:0;top:0;right:0;height:200px;background:#222"></div>';
document.body.style.margin = '0';
const win = q.get('win');
(win === 'recording' ? panel() : win === 'overlay' && q.get('i') === '0' ? steps('overlay') : Promise.resolve())
  .catch((e) => report('crash', String(e)));
</script></body></html>)JS";

void report(const std::string& name, const fw::Json& value) {
  std::printf("REPORT %s %s\n", name.c_str(), value.dump().c_str());
  std::fflush(stdout);
}

// Waits off the main thread for the test to write the step file.
void wait_step(fw::App& app, fw::Invoke& call) {
  const auto& body = std::get<fw::Json>(call.payload);
  const std::filesystem::path file = std::filesystem::path(std::getenv("HOME")) / "steps" /
                                     (body.value("channel", "") + "-" + std::to_string(body.value("n", 0)) + ".json");
  app.spawn_blocking([file, responder = call.responder] {
    for (;;) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      auto step = fw::Json::parse(text.str(), nullptr, false);
      if (in && !step.is_discarded()) return responder.resolve(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

}  // namespace

int main() {
  static const std::string page = std::string("<!doctype html><html><body><script>") + testpage::call_js + page_body;
  fw::Context context = kelvo::build_app_context();
  context.assets = testpage::single_page_table(page.c_str());
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    const auto* body = std::get_if<fw::Json>(&call.payload);
    if (call.command == "report" && body) {
      report(body->value("name", "?"), body->contains("value") ? (*body)["value"] : fw::Json());
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "wait_step" && body) {
      wait_step(app, call);
      return true;
    }
    // As the record thread opens it: off the main thread, blocking until it is shown.
    if (call.command == "open_panel" && body) {
      auto rect = kelvo::deserialize_rect(body->value("rect", fw::Json()));
      if (!rect) return call.responder.reject(rect.error()), true;
      app.spawn([&app, id = body->value("id", ""), rect = *rect, copied = body->value("copied", true),
                 responder = call.responder] {
        auto shown = kelvo::show_recording_panel(app, id, rect, copied);
        if (shown)
          responder.resolve(nullptr);
        else
          responder.reject(shown.error());
      });
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}
