// The program with its own page, its updater pointed at a test endpoint: the release manifest at
// UPDATES_PROBE_ENDPOINT, the key UPDATES_PROBE_PUBKEY and the CA file UPDATES_PROBE_CA.
// The page of the updates and the settings windows carries a small observer that reports what
// the updates panel shows, as "REPORT view@<label> {status, alert, busy, progress, buttons}"
// lines, each followed by "REPORT painted@<label> <status>" once drawn; in the updates window it
// presses a button by its text when the test asks. Lines written to the FIFO named by
// UPDATES_PROBE_FIFO:
//   click <button text>     pressed in the updates window
//   emit <event> <json>     sent to every window
//   close <window label>    that window destroyed
//   <command> <json>        through the program's dispatcher; "REPLY <command> ok|error <json>"
#include <brotli/encode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"

namespace {

const char* observer = R"JS(<script>
(() => {
  const win = new URLSearchParams(location.search).get('win');
  if (win !== 'updates' && win !== 'settings') return;
  const call = (cmd, args) => fetch('ipc://localhost/' + cmd, {method: 'POST',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)});
  const panel = () => document.querySelector('[aria-busy] [role=status]')?.closest('[aria-busy]') ?? null;
  const text = (root, selector) => root.querySelector(selector)?.textContent.trim() ?? null;
  let last = '';
  const look = () => {
    const root = panel();
    if (!root) return;
    // The settings form is taller than its window: keep the panel in sight for screenshots.
    if (win === 'settings') root.scrollIntoView({block: 'center'});
    const progress = root.querySelector('progress');
    const view = {status: text(root, '[role=status]'), alert: text(root, '[role=alert]'),
      busy: root.getAttribute('aria-busy'),
      progress: progress ? (progress.hasAttribute('value') ? progress.value : 'none') : null,
      buttons: [...root.querySelectorAll('button')].map((b) => ({text: b.textContent.trim(), disabled: b.disabled}))};
    const now = JSON.stringify(view);
    if (now === last) return;
    last = now;
    call('report', {name: 'view', value: view});
    // Two animation frames on, the change has been drawn.
    requestAnimationFrame(() => requestAnimationFrame(() => call('report', {name: 'painted', value: view.status})));
  };
  new MutationObserver(look).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  if (win !== 'updates') return;
  (async () => {
    for (;;) {
      const action = await (await call('probe_action', {})).json();
      const buttons = [...(panel()?.querySelectorAll('button') ?? [])];
      const button = buttons.find((b) => b.textContent.trim() === action.click);
      if (button) button.click();
      await call('report', {name: 'clicked', value: button ? action.click : null});
    }
  })();
})();
</script>)JS";

std::atomic<fw::App*> the_app{nullptr};

void print_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The page's waiting requests for an action, and actions nobody waited for yet.
std::mutex actions_mutex;
// Never destroyed: a responder dropped unanswered posts its reply to the program, which is gone
// by the time static objects go.
std::deque<fw::Responder>& waiting = *new std::deque<fw::Responder>;
std::deque<std::string> clicks;

void deliver_actions() {
  std::lock_guard lock(actions_mutex);
  while (!waiting.empty() && !clicks.empty()) {
    waiting.front().resolve(fw::Json{{"click", clicks.front()}});
    waiting.pop_front();
    clicks.pop_front();
  }
}

void serve_commands(const char* fifo) {
  for (;;) {
    std::ifstream in(fifo);
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      std::string command = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      fw::App* app = the_app.load();
      if (command == "click") {
        {
          std::lock_guard lock(actions_mutex);
          clicks.push_back(rest);
        }
        deliver_actions();
        continue;
      }
      if (!app) {
        print_line("REPLY " + command + " error \"probe: not ready\"");
        continue;
      }
      if (command == "emit") {
        auto space2 = rest.find(' ');
        auto payload = fw::Json::parse(space2 == std::string::npos ? "null" : rest.substr(space2 + 1), nullptr, false);
        app->emit(rest.substr(0, space2), payload);
        print_line("REPLY emit ok null");
        continue;
      }
      if (command == "close") {
        app->run_on_main_thread([app, rest] {
          auto window = app->get_window(rest);
          print_line("REPLY close " + std::string(window && window->destroy() ? "ok" : "error") + " null");
        });
        continue;
      }
      auto payload = fw::Json::parse(rest.empty() ? "{}" : rest, nullptr, false);
      if (payload.is_discarded()) {
        print_line("REPLY " + command + " error \"probe: bad JSON\"");
        continue;
      }
      app->run_on_main_thread([app, command, payload] {
        fw::Invoke invoke;
        invoke.command = command;
        invoke.payload = payload;
        invoke.window_label = "probe";
        invoke.responder = fw::Responder::to_function([command](const fw::Result<fw::Json>& r) {
          print_line("REPLY " + command + (r ? " ok " + r->dump() : " error " + fw::Json(r.error()).dump()));
        });
        if (!kelvo::commands::invoke_handler(*app, invoke)) invoke.responder.reject("unknown command");
      });
    }
  }
}

// The program's own asset table, its page given the observer.
fw::AssetTable with_observer(const fw::AssetTable& table) {
  static std::string html, packed;
  std::vector<fw::EmbeddedAsset> files;
  for (const auto& file : table.files()) {
    if (file.path != "/index.html") {
      files.push_back(file);
      continue;
    }
    auto page = table.unpack(file.path);
    if (!page) continue;
    html.assign(page->begin(), page->end());
    auto at = html.rfind("</body>");
    html.insert(at == std::string::npos ? html.size() : at, observer);
    std::size_t size = BrotliEncoderMaxCompressedSize(html.size());
    packed.assign(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                          reinterpret_cast<const std::uint8_t*>(html.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    files.push_back(
        {file.path, file.mime, reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size(), html.size()});
  }
  return fw::AssetTable(std::move(files));
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  if (const char* fifo = std::getenv("UPDATES_PROBE_FIFO")) std::thread(serve_commands, fifo).detach();
  fw::Context context = kelvo::build_app_context();
  context.config.updater.endpoints = {env("UPDATES_PROBE_ENDPOINT")};
  context.config.updater.pubkey = env("UPDATES_PROBE_PUBKEY");
  context.config.updater.ca_file = env("UPDATES_PROBE_CA");
  context.assets = with_observer(context.assets);
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    the_app = &app;
    if (call.command == "report") {
      const auto& body = std::get<fw::Json>(call.payload);
      print_line("REPORT " + body.value("name", "?") + "@" + call.window_label + " " +
                 (body.contains("value") ? body["value"].dump() : "null"));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "probe_action") {
      {
        std::lock_guard lock(actions_mutex);
        waiting.push_back(call.responder);
      }
      deliver_actions();
      return true;
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}
