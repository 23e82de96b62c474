// The app itself under a real X server, in this process: the main thread's queue, delayed tasks,
// the run's exit code, and a page's calls and fetches routed through the IPC and the schemes.
#include "framework/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_page.h"

namespace {

using fw::Json;
using Clock = std::chrono::steady_clock;

// An app lives as long as the process, as the program's does: its web context and signal
// handlers stay with GTK, and tasks of an ended run may still be queued when the next app runs.
fw::App& build(fw::Builder& builder, fw::Context context = fw::Context()) {
  static std::vector<std::unique_ptr<fw::App>> apps;
  auto built = builder.build(std::move(context));
  if (!built) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  apps.push_back(std::move(*built));
  return *apps.back();
}

// Ends a run that would otherwise wait for ever, with a code no case expects.
constexpr int gave_up = 99;
void give_up_after(fw::App& app, std::chrono::seconds limit) {
  app.spawn_after(limit, [&app] { app.request_exit(gave_up); });
}

TEST(MainThread, TasksRunThereInTheOrderPostedAndTheWaitingOneAfterThem) {
  fw::Builder builder;
  struct Ran {
    int index;
    bool on_main;
  };
  std::vector<Ran> ran;  // main thread only
  std::optional<std::size_t> ran_before_wait;
  bool wait_returned_after_its_task = false;
  bool inline_on_main = false;
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    // On the main thread the waiting variant runs the task at once; posting it would deadlock.
    bool done = false;
    app.run_on_main_thread_wait([&] { done = true; });
    inline_on_main = done;
    app.spawn([&app, &ran, &ran_before_wait, &wait_returned_after_its_task] {
      for (int i = 0; i < 500; ++i) app.run_on_main_thread([&ran, i] { ran.push_back({i, fw::App::on_main_thread()}); });
      bool task_done = false;
      app.run_on_main_thread_wait([&] {
        ran_before_wait = ran.size();
        task_done = true;
      });
      wait_returned_after_its_task = task_done;
      app.request_exit(0);
    });
    return {};
  });
  fw::App& app = build(builder);
  give_up_after(app, std::chrono::seconds(30));
  ASSERT_EQ(app.run({}), 0);

  EXPECT_TRUE(inline_on_main);
  ASSERT_EQ(ran.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(ran[i].index, i);
    ASSERT_TRUE(ran[i].on_main) << i;
  }
  EXPECT_EQ(ran_before_wait, 500u) << "the waiting task ran before tasks posted ahead of it";
  EXPECT_TRUE(wait_returned_after_its_task);
}

TEST(SpawnAfter, RunsOnAWorkerOnceTheDelayHasPassedWithoutHoldingOne) {
  struct Fired {
    int delay_ms;
    Clock::duration after;
    bool on_main;
  };
  std::mutex mutex;
  std::vector<Fired> fired;
  // More delayed tasks than there are workers: were each to hold one while it waits, the task
  // spawned after them would wait too.
  const int crowd = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  const int total = 3 + crowd + 1;
  fw::Builder builder;
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    const auto start = Clock::now();
    auto note = [&mutex, &fired, total, a = &app, start](int delay_ms) {
      return [&mutex, &fired, total, a, start, delay_ms] {
        std::lock_guard lock(mutex);
        fired.push_back({delay_ms, Clock::now() - start, fw::App::on_main_thread()});
        if (static_cast<int>(fired.size()) == total) a->request_exit(0);
      };
    };
    for (int delay : {300, 100, 200}) app.spawn_after(std::chrono::milliseconds(delay), note(delay));
    for (int i = 0; i < crowd; ++i) app.spawn_after(std::chrono::milliseconds(400), note(400));
    app.spawn(note(0));
    return {};
  });
  fw::App& app = build(builder);
  give_up_after(app, std::chrono::seconds(30));
  ASSERT_EQ(app.run({}), 0);

  ASSERT_EQ(static_cast<int>(fired.size()), total);
  EXPECT_EQ(fired.front().delay_ms, 0) << "the spawned task waited behind the delayed ones";
  std::vector<int> order;
  for (const auto& f : fired) {
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(f.after).count(), f.delay_ms)
        << "a task of " << f.delay_ms << " ms ran early";
    EXPECT_FALSE(f.on_main) << f.delay_ms;
    if (f.delay_ms != 400) order.push_back(f.delay_ms);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 300}));
}

// The run events as text, "Ready", "ExitRequested(7)", "Exit(7)", "ExitRequested()".
std::string describe(const fw::RunEvent& event) {
  const char* kind = event.kind == fw::RunEvent::Kind::Ready           ? "Ready"
                     : event.kind == fw::RunEvent::Kind::ExitRequested ? "ExitRequested"
                                                                       : "Exit";
  if (event.kind == fw::RunEvent::Kind::Ready) return kind;
  return std::string(kind) + "(" + (event.exit_code ? std::to_string(*event.exit_code) : "") + ")";
}

TEST(Run, AnswersTheCodeOfTheExitThatHappened) {
  struct Case {
    const char* what;
    std::vector<std::optional<int>> requests;  // from the setup hook, in order
    bool prevent_uncoded;                      // as the program does
    int code;
    std::vector<std::string> events;
  } cases[] = {
      {"a code", {7}, false, 7, {"Ready", "ExitRequested(7)", "Exit(7)"}},
      {"no code", {std::nullopt}, false, 0, {"Ready", "ExitRequested()", "Exit(0)"}},
      {"no code, prevented, then a code", {std::nullopt, 3}, true, 3,
       {"Ready", "ExitRequested()", "ExitRequested(3)", "Exit(3)"}},
      {"only the first exit counts", {4, 5}, false, 4, {"Ready", "ExitRequested(4)", "Exit(4)"}},
  };
  for (const auto& c : cases) {
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> fw::Result<void> {
      for (auto code : c.requests) app.request_exit(code);
      return {};
    });
    fw::App& app = build(builder);
    std::vector<std::string> events;
    const int code = app.run([&](fw::App&, const fw::RunEvent& event) {
      events.push_back(describe(event));
      if (c.prevent_uncoded && event.kind == fw::RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
    });
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(events, c.events) << c.what;
  }
}

class Recorder : public fw::Facility {
 public:
  Recorder(std::string name, std::vector<std::string>& log, bool fails) : name_(std::move(name)), log_(log), fails_(fails) {}
  std::string name() const override { return name_; }
  fw::Result<void> init(fw::App&) override {
    log_.push_back(name_);
    if (fails_) return fw::fail("no " + name_ + " here");
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fails_;
};

TEST(Run, AFailingFacilityEndsItWith101BeforeTheRestStart) {
  std::vector<std::string> log;
  fw::Builder builder;
  builder.facility(std::make_unique<Recorder>("first", log, false))
      .facility(std::make_unique<Recorder>("broken", log, true))
      .facility(std::make_unique<Recorder>("third", log, false))
      .setup([&](fw::App&) -> fw::Result<void> {
        log.push_back("setup");
        return {};
      });
  fw::App& app = build(builder);
  bool ready = false;
  EXPECT_EQ(app.run([&](fw::App&, const fw::RunEvent& event) { ready |= event.kind == fw::RunEvent::Kind::Ready; }), 101);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "broken"}));
  EXPECT_FALSE(ready);
}

// The page makes each request and reports every answer in one call.
const char* routing_page = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><title>routing</title></head><body>
<script>
)HTML"
                           "%CALL_JS%"
                           R"HTML(
async function answer(fn) { try { return {ok: true, value: await fn()}; } catch (e) { return {ok: false, error: String(e)}; } }
async function fetched(url, init) {
  try {
    const res = await fetch(url, init);
    return {status: res.status, type: res.headers.get('Content-Type'), text: await res.text()};
  } catch (e) { return {status: 0, text: String(e)}; }
}
(async () => {
  const out = {};
  out.echo = await answer(() => call('echo', {a: 1, s: 'x'}));
  out.repeated_raw = await fetched('ipc://localhost/repeated', {method: 'POST',
    headers: {'Content-Type': 'application/json'}, body: '{"a": 1, "a": 2}'});
  out.unknown = await answer(() => call('no_such_command', {}));
  out.unanswered = await answer(() => call('dropped', {}));
  out.not_listed = await answer(() => call('plugin:window|set_title', {value: 'x'}));
  out.listed_unknown = await answer(() => call('plugin:window|no_such', {}));
  out.bad_json = await fetched('ipc://localhost/echo', {method: 'POST',
    headers: {'Content-Type': 'application/json'}, body: '{"a":'});
  out.page = await fetched('kelvo://localhost/');
  out.missing_asset = await fetched('kelvo://localhost/missing.js');
  out.custom = await fetched('probe://localhost/echo?x=1', {method: 'POST', body: 'hi'});
  out.custom_dropped = await fetched('probe://localhost/dropped');
  await call('report', out);
})();
</script></body></html>)HTML";

TEST(Routing, PageCallsAndFetchesReachTheirHandlerOrAClearRefusal) {
  static const std::string page = [] {
    std::string text = routing_page;
    text.replace(text.find("%CALL_JS%"), 9, testpage::call_js);
    return text;
  }();
  fw::Context context;
  context.config.product_name = "routing";
  context.capabilities.windows = {"*"};
  // On the list without being a command of the framework's.
  context.capabilities.commands = {"plugin:window|no_such"};
  context.assets = testpage::single_page_table(page.c_str());

  Json reported;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App& app, fw::Invoke& call) -> bool {
    if (call.command == "echo") {
      call.responder.resolve(std::get<Json>(call.payload));
    } else if (call.command == "repeated") {
      call.responder.resolve(Json{{"payload", std::get<Json>(call.payload)}, {"repeated", call.repeated_members}});
    } else if (call.command == "dropped") {
      // Claimed but never answered: the call's responder goes with the call.
    } else if (call.command == "report") {
      reported = std::get<Json>(call.payload);
      call.responder.resolve(nullptr);
      app.request_exit(0);
    } else {
      return false;
    }
    return true;
  });
  builder.register_async_scheme("probe", [](fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
    if (request.path == "/dropped") return;
    // Answered from a worker, as the program's schemes do.
    app.spawn([request = std::move(request), responder] {
      fw::SchemeResponse response;
      response.status = 201;
      response.content_type = "text/plain";
      std::string text = request.window_label + " " + request.method + " " + request.uri + " " +
                         std::string(request.body.begin(), request.body.end());
      response.body.assign(text.begin(), text.end());
      responder.respond(std::move(response));
    });
  });
  builder.setup([](fw::App& app) -> fw::Result<void> {
    fw::WindowOptions options;
    options.inner_size = fw::LogicalSize{320, 240};
    if (auto window = app.build_window("main", options); !window) return fw::fail(window.error());
    return {};
  });
  fw::App& app = build(builder, std::move(context));
  give_up_after(app, std::chrono::seconds(60));
  ASSERT_EQ(app.run({}), 0) << "the page did not report";

  struct Case {
    const char* name;
    Json expected;
  } cases[] = {
      {"echo", {{"ok", true}, {"value", {{"a", 1}, {"s", "x"}}}}},
      {"repeated_raw",
       {{"status", 200}, {"type", "application/json"}, {"text", R"({"payload":{"a":2},"repeated":["/a"]})"}}},
      {"unknown", {{"ok", false}, {"error", "command no_such_command not found"}}},
      {"unanswered", {{"ok", false}, {"error", "dropped ended without a reply"}}},
      {"not_listed",
       {{"ok", false}, {"error", "plugin:window|set_title not allowed: the command is not on the capability list"}}},
      {"listed_unknown", {{"ok", false}, {"error", "command plugin:window|no_such not found"}}},
      {"bad_json",
       {{"status", 400}, {"type", "application/json"}, {"text", R"("invalid JSON in the arguments of echo")"}}},
      {"page", {{"status", 200}, {"type", "text/html"}, {"text", page}}},
      {"missing_asset", {{"status", 404}, {"type", "text/plain"}, {"text", "not found"}}},
      {"custom", {{"status", 201}, {"type", "text/plain"}, {"text", "main POST probe://localhost/echo?x=1 hi"}}},
      {"custom_dropped", {{"status", 500}, {"type", "text/plain"}, {"text", "the scheme handler dropped the request"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(reported[c.name], c.expected) << c.name;
}

}  // namespace
