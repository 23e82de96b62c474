// The program with a test page for the video editor window: the first overlay's page takes steps
// the test writes as files ("$HOME/steps/<n>.json", a command and its arguments) and reports each
// outcome; an editor window's page reports the id its address names. Besides the program's own
// commands the probe offers: "open_editor" (the opener on a worker, as the page's command runs),
// "set_installing" (the update install flag) and "place" (a plain window moved by its frame and
// then by its client area). Every report is a "REPORT <name> <json>" line.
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
#include "src/shell/win.h"
#include "src/updates/updates.h"
#include "tests/support/test_page.h"

namespace {

const char* page_body = R"JS(
const q = new URLSearchParams(location.search);
const report = (name, value) => call('report', {name, value});
async function outcome(promise) { try { return {ok: await promise}; } catch (e) { return {error: e}; } }

async function steps() {
  await report('ready', null);
  for (let n = 1; ; n++) {
    const step = await call('wait_step', {n});
    await report('step-' + n, await outcome(call(step.call, step.args ?? {})));
  }
}

const win = q.get('win');
(win === 'video' ? report('video', q.get('id')) : win === 'overlay' && q.get('i') === '0' ? steps() : Promise.resolve())
  .catch((e) => report('crash', String(e)));
</script></body></html>)JS";

void report(const std::string& name, const fw::Json& value) {
  std::printf("REPORT %s %s\n", name.c_str(), value.dump().c_str());
  std::fflush(stdout);
}

// Waits off the main thread for the test to write the step file.
void wait_step(fw::App& app, fw::Invoke& call) {
  const auto& body = std::get<fw::Json>(call.payload);
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("HOME")) / "steps" / (std::to_string(body.value("n", 0)) + ".json");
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

void answer(const fw::Responder& responder, const fw::Result<void>& result) {
  if (result)
    responder.resolve(nullptr);
  else
    responder.reject(result.error());
}

std::optional<fw::PhysicalPosition> point(const fw::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  return fw::PhysicalPosition{(*it)[0].get<std::int32_t>(), (*it)[1].get<std::int32_t>()};
}

// A plain framed window, built hidden on first use, then placed by its frame and/or its client
// area in that order, then shown.
fw::Result<void> place(fw::App& app, const fw::Json& body) {
  const std::string label = body.value("label", "plain");
  auto window = app.get_window(label);
  if (!window) {
    fw::WindowOptions options;
    options.title = "kelvo " + label;
    options.inner_size = fw::LogicalSize{400, 300};
    options.visible = false;
    auto built = app.build_window(label, options);
    if (!built) return fw::fail(built.error());
    window = *built;
  }
  if (auto outer = point(body, "outer"))
    if (auto r = window->set_outer_position(*outer); !r) return r;
  if (auto client = point(body, "client"))
    if (auto r = window->set_position(*client); !r) return r;
  return window->show();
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
    if (call.command == "open_editor" && body) {
      app.spawn([&app, id = body->value("id", ""), responder = call.responder] {
        answer(responder, kelvo::win::open_video_editor(app, id));
      });
      return true;
    }
    if (call.command == "set_installing" && body) {
      auto state = app.state<kelvo::updates::UpdateState>();
      if (!state) return call.responder.reject(state.error()), true;
      (*state)->installing = body->value("on", false);
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "place" && body) {
      app.spawn([&app, args = *body, responder = call.responder] { answer(responder, place(app, args)); });
      return true;
    }
    if (call.command == "window_labels") {
      call.responder.resolve(app.window_labels());
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}
