// A small program on the framework with a test page, driven by framework_test: each scenario
// prints "REPORT <name> <json>" lines and ends with an exit code the test checks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/args.h"
#include "tests/support/test_page.h"

namespace {

using fw::Json;

const char* page_head = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><title>probe</title></head><body>
<script>
const q = new URLSearchParams(location.search);
)HTML";

const char* page_body = R"HTML(
const report = (name, value) => call('report', {name, value});
async function attempt(fn) { try { return {ok: true, value: await fn()}; } catch (e) { return {ok: false, error: String(e)}; } }

const scenarios = {
  async calls() {
    await report('json', await attempt(() => call('echo', {a: 1, s: 'x', list: [1, 2]})));
    const big = new Uint8Array(8 * 1024 * 1024);
    let sum = 0;
    for (let i = 0; i < big.length; i++) { big[i] = (i * 31 + 7) & 255; sum = (sum + big[i]) % 1000000007; }
    const reply = await attempt(() => call('raw_sum', big));
    await report('raw', {reply, expected: {length: big.length, sum}});
    await report('unknown', await attempt(() => call('no_such_command', {})));
    await report('later', await attempt(() => call('later', {})));
    await report('denied', await attempt(() => call('plugin:updater|check', {})));
    await report('allowed_unbuilt', await attempt(() => call('plugin:path|join', {})));
    await report('focus', await attempt(() => call('plugin:window|set_focus', {})));
    await report('bad_args', await attempt(() => call('plugin:event|listen', {event: 5, handler: 1})));
    await call('done', {});
  },
  async events() {
    const who = q.get('w');
    const got = [];
    await listen('hello', (p) => report('hello-' + who, p));
    if (who === 'a') {
      await listen('tick', (p) => { got.push(p); if (got.length === 1000) report('ticks', got); });
      await listen('go', async () => { await call('plugin:event|emit', {event: 'hello', payload: {from: 'a'}}); });
    }
    await call('ready', {who});
  },
  async assets() {
    const paths = await call('paths', {});
    const out = {};
    for (const [name, p] of Object.entries(paths.files)) {
      const url = name === 'raw_dotdot' ? 'asset://localhost' + p : 'asset://localhost/' + (name === 'encoded_dotdot' ? p : encodeURIComponent(p));
      const r = await attempt(async () => { const res = await fetch(url); return {status: res.status, text: await res.text()}; });
      out[name] = r.ok ? r.value : {status: 0, text: r.error};
    }
    const ranged = await attempt(async () => {
      const res = await fetch('asset://localhost/' + encodeURIComponent(paths.files.inside), {headers: {Range: 'bytes=2-5'}});
      return {status: res.status, text: await res.text(), range: res.headers.get('Content-Range')};
    });
    out.range = ranged.ok ? ranged.value : {status: 0, text: ranged.error};
    await report('assets', out);
    await call('done', {});
  },
  async close() {
    const who = q.get('w');
    await listen('kelvo://close-requested', async () => {
      await report('callback', who);
      if (who === 'keep') return;  // a failing callback: the window is not destroyed
      await call('plugin:window|destroy', {});
    });
    await call('ready', {who});
  },
};
(scenarios[q.get('t')] || (() => report('error', 'unknown scenario')))().catch((e) => report('error', String(e)));
</script></body></html>)HTML";

void report(const std::string& name, const Json& value) {
  std::printf("REPORT %s %s\n", name.c_str(), value.dump().c_str());
  std::fflush(stdout);
}

class Recorder : public fw::Facility {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  fw::Result<void> init(fw::App&) override {
    report("facility", name_);
    return {};
  }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  fw::Context context;
  context.config.product_name = "probe";
  context.config.asset_scope = {"$LOCALDATA/kelvo/**"};
  context.capabilities.windows = {"*"};
  context.capabilities.commands = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                   "plugin:event|emit_to", "plugin:window|close",   "plugin:window|destroy",
                                   "plugin:window|set_focus", "plugin:path|join"};
  static const std::string page = std::string(page_head) + testpage::call_js + page_body;
  context.assets = testpage::single_page_table(page.c_str());

  int ready = 0;
  int hellos = 0;
  fw::Builder builder;
  builder.facility(std::make_unique<Recorder>("first")).facility(std::make_unique<Recorder>("second"));
  builder.on_window_event([](fw::App&, const fw::Window& window, const fw::WindowEvent& event) {
    if (event.kind == fw::WindowEventKind::CloseRequested) report("native-close-requested", window.label());
    if (event.kind == fw::WindowEventKind::Destroyed) report("destroyed", window.label());
  });
  builder.invoke_handler([&](fw::App& app, fw::Invoke& call) -> bool {
    const std::string& name = call.command;
    if (name == "report") {
      auto n = fw::arg<std::string>(call, "name");
      const Json& body = std::get<Json>(call.payload);
      report(n ? *n : "?", body.contains("value") ? body["value"] : Json());
      call.responder.resolve(nullptr);
      if (n && n->rfind("hello-", 0) == 0 && ++hellos == 2) app.request_exit(0);
    } else if (name == "echo") {
      call.responder.resolve(std::get<Json>(call.payload));
    } else if (name == "raw_sum") {
      if (!call.is_raw()) {
        call.responder.reject("expected raw bytes");
        return true;
      }
      const auto& bytes = std::get<fw::Bytes>(call.payload);
      std::uint64_t sum = 0;
      for (auto b : bytes) sum = (sum + b) % 1000000007;
      call.responder.resolve(Json{{"length", bytes.size()}, {"sum", sum}});
    } else if (name == "later") {
      fw::Responder responder = call.responder;
      app.spawn([responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        responder.resolve("from a worker");
      });
    } else if (name == "paths") {
      std::string base = fw::local_data_dir() + "/kelvo";
      Json files = {{"inside", base + "/captures/inside.txt"},
                    {"outside", fw::local_data_dir() + "/secret.txt"},
                    {"dotdot", base + "/../secret.txt"},
                    {"raw_dotdot", base + "/../secret.txt"},
                    {"encoded_dotdot", base + "/%2e%2e/secret.txt"},
                    {"symlink", base + "/captures/link.txt"},
                    {"missing", base + "/captures/none.txt"}};
      call.responder.resolve(Json{{"files", files}});
    } else if (name == "ready") {
      call.responder.resolve(nullptr);
      ++ready;
      if (scenario == "events" && ready == 2) {
        for (int i = 0; i < 1000; ++i) app.emit_to("a", "tick", i);
        app.emit_to("a", "go", nullptr);
      }
      if (scenario == "close" && ready == 2) {
        for (const char* label : {"go", "keep"}) app.get_window(label)->close();
        app.spawn([&app] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          report("open", app.window_labels());
          if (auto keep = app.get_window("keep")) keep->destroy();  // the last window
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          report("alive", true);
          app.request_exit(0);
        });
      }
    } else if (name == "done") {
      call.responder.resolve(nullptr);
      app.request_exit(0);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    report("setup", true);
    if (scenario == "setup-fail") return fw::fail("boom");
    if (scenario == "exit0") {
      app.request_exit(0);
      return {};
    }
    auto open = [&](const std::string& label, const std::string& url) {
      fw::WindowOptions options;
      options.url = url;
      options.inner_size = fw::LogicalSize{320, 240};
      if (auto w = app.build_window(label, options); !w) report("error", w.error());
    };
    if (scenario == "calls") open("main", "index.html?t=calls");
    if (scenario == "assets") open("main", "index.html?t=assets");
    if (scenario == "events") {
      open("a", "index.html?t=events&w=a");
      open("b", "index.html?t=events&w=b");
    }
    if (scenario == "close") {
      open("go", "index.html?t=close&w=go");
      open("keep", "index.html?t=close&w=keep");
    }
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "probe: %s\n", app.error().c_str());
    return 101;
  }
  // Like the program: exits without a code (the last window closed) are prevented.
  int code = (*app)->run([](fw::App&, const fw::RunEvent& event) {
    if (event.kind == fw::RunEvent::Kind::ExitRequested && !event.exit_code) {
      report("exit-prevented", true);
      event.prevent_exit();
    }
  });
  report("exit", code);
  return code;
}
