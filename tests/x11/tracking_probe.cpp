// The program with a test page that asks for tracks: the first overlay's page reads the
// recordings the test made ("track_setup": "$HOME/track-setup.json"), calls video_track,
// video_open and video_track_cancel as the video editor would, and reports each outcome as a
// "REPORT <name> <json>" line, "done" last.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"
#include "tests/support/test_page.h"

namespace {

const char* page_body = R"JS(
const q = new URLSearchParams(location.search);
const report = (name, value) => call('report', {name, value});
const settle = (promise) => promise.then((ok) => ({ok}), (error) => ({error}));

async function track() {
  const {id, bare, crowd} = await call('track_setup', {});
  const rect = {x: 50, y: 86, w: 68, h: 68};
  const base = {id, anchorMs: 1500, startMs: 500, endMs: 2500, object: false};
  const key = 'v2:screen:1500:50,86,68,68:500-2500';
  await report('object-rect', await settle(call('video_track', {...base, key, rect})));
  await report('array-rect', await settle(call('video_track', {...base, key, rect: [50, 86, 68, 68]})));
  const odd = 'not a \u201ckey\u201d \\ / "\u0000" \ud83c\udfaf';
  await report('odd-key', {sent: odd, got: await settle(call('video_track', {...base, key: odd, rect}))});
  await report('short-rect', await settle(call('video_track', {...base, key, rect: [50, 86, 68]})));
  await report('no-master', await settle(call('video_track', {...base, id: bare, key, rect})));

  // More requests than the machine has cores, each over the whole recording; the editor still
  // opens while they wait, and a cancel from the page reaches the waiting ones.
  const answered = [];
  const waits = [];
  for (let k = 0; k < crowd; k++)
    waits.push(settle(call('video_track', {...base, key: 'crowd', rect, startMs: 0, endMs: 10000}))
      .then((r) => { answered.push(k); return r; }));
  const opened = await settle(call('video_open', {id}));
  const atOpen = answered.length;
  const cancel = await settle(call('video_track_cancel', {key: 'crowd'}));
  const atCancel = answered.length;
  const outcomes = (await Promise.all(waits)).map((r) => ('ok' in r ? 'samples' : r.error));
  await report('crowd', {opened: 'ok' in opened ? opened.ok.id : opened, atOpen, cancel, atCancel, outcomes});
  await report('done', null);
}

if (q.get('win') === 'overlay' && q.get('i') === '0') track().catch((e) => report('crash', String(e)));
</script></body></html>)JS";

}  // namespace

int main() {
  static const std::string page = std::string("<!doctype html><html><body><script>") + testpage::call_js + page_body;
  fw::Context context = kelvo::build_app_context();
  context.assets = testpage::single_page_table(page.c_str());
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    const auto* body = std::get_if<fw::Json>(&call.payload);
    if (call.command == "report" && body) {
      std::printf("REPORT %s %s\n", body->value("name", "?").c_str(),
                  body->contains("value") ? (*body)["value"].dump().c_str() : "null");
      std::fflush(stdout);
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "track_setup") {
      std::ifstream in(std::filesystem::path(std::getenv("HOME")) / "track-setup.json");
      std::stringstream text;
      text << in.rdbuf();
      auto setup = fw::Json::parse(text.str(), nullptr, false);
      if (setup.is_discarded()) return call.responder.reject("no track setup"), true;
      call.responder.resolve(setup);
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}
