// The update check and the guarded install against a loopback HTTPS server: a test CA, releases
// signed with a test minisign key, and a test notification service on the session bus. Every
// "update-status" event is recorded in order. No installer starts here: those that get as far
// as starting are text files, which the system refuses to run.
#include "src/updates/updates.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/minisign.h"
#include "framework/notifications.h"
#include "framework/updater.h"
#include "src/shell/context.h"
#include "src/shell/state.h"
#include "tests/support/loopback_https.h"
#include "tests/support/notification_service.h"

namespace fs = std::filesystem;
using fw::Json;
using kelvo::updates::UpdateState;
using kelvo::updates::UpdateStatus;
using loopback::HttpsServer;

namespace {

constexpr std::uint64_t kCap = 2u << 20;  // the test builds' download cap
const std::string kNotified = "Version 0.5.0 is ready. Open kelvo Settings to install and restart.";
const std::string kEditorText =
    "Close the annotation editor and finish or cancel any capture before updating. Your closed edits stay in Recent.";

// Runs the main loop until the condition holds; the framework delivers events there.
template <typename F>
bool pump_until(F done, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

void drain() {
  for (int i = 0; i < 20; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An application as the program builds it, with the updater pointed at one endpoint.
struct TestApp {
  fw::App* app = nullptr;
  std::shared_ptr<kelvo::AppState> state;
  std::shared_ptr<UpdateState> updates;
  std::mutex mutex;
  std::vector<Json> events;

  std::vector<Json> take_events() {
    drain();
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvo-updates-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    www = root / "www";
    fs::create_directories(www);
    certs = new loopback::Certificates(root / "tls");
    key = new loopback::SigningKey(root / "key");
    server = new HttpsServer(certs->cert, certs->key, www);
    untrusted = new HttpsServer(certs->untrusted_cert, certs->untrusted_key, www);
    notifications = new notifyservice::TestServer(true);
    main_app = make_app(server->url("/files/latest.json"), "main");
    untrusted_app = make_app(untrusted->url("/files/latest.json"), "untrusted");
  }
  static void TearDownTestSuite() {
    // The applications live on with the process; their workers may still hold them.
    delete notifications;
    delete untrusted;
    delete server;
    fs::remove_all(root);
  }

  static TestApp* make_app(const std::string& endpoint, const std::string& name) {
    auto* t = new TestApp;
    fw::Context context = kelvo::build_app_context();
    context.config.updater.endpoints = {endpoint};
    context.config.updater.pubkey = key->pubkey();
    context.config.updater.ca_file = certs->ca.string();
    context.config.updater.max_download_bytes = kCap;
    fw::Builder builder;
    builder.facility(std::make_unique<fw::Notifications>("kelvo"));
    builder.facility(std::make_unique<fw::UpdaterFacility>());
    auto built = builder.build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    t->app = built->release();
    for (fw::Facility* f : t->app->facilities())
      if (auto ok = f->init(*t->app); !ok) throw std::runtime_error(ok.error());
    fs::create_directories(root / name / "captures");
    auto store = kelvo::CaptureStore::open((root / name / "captures").string());
    if (!store) throw std::runtime_error(store.error());
    t->state = std::make_shared<kelvo::AppState>((root / name).string(), std::move(*store), kelvo::default_settings());
    t->updates = std::make_shared<UpdateState>("0.4.0");
    t->app->manage(t->state);
    t->app->manage(t->updates);
    t->app->listen("update-status", [t](const Json& payload) {
      std::lock_guard lock(t->mutex);
      t->events.push_back(payload);
    });
    return t;
  }

  void SetUp() override {
    for (TestApp* t : {main_app, untrusted_app}) {
      *t->updates->inner.lock() = {UpdateStatus{.current_version = "0.4.0"}, std::nullopt};
      t->take_events();
    }
    fs::remove(www / "latest.json");
  }

  // Publishes a release: the installer, its signature (stating `signed_version`) and the
  // manifest that names them.
  static void publish(const std::string& version, const std::string& name, const std::string& bytes,
                      const std::string& route = "files", std::optional<std::string> signed_version = std::nullopt,
                      Json notes = nullptr) {
    loopback::write_file(www / name, bytes);
    std::string signature = key->sign(www / name, loopback::SigningKey::comment_for(signed_version.value_or(version)));
    Json manifest = {{"version", version},
                     {"notes", notes},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server->url("/" + route + "/" + name)}, {"signature", signature}}}}}};
    loopback::write_file(www / "latest.json", manifest.dump());
  }

  // A file the system refuses to execute: the signed "installer" of these tests.
  static std::string text_installer(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "this is no program " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
  }

  static fw::Result<UpdateStatus> check(TestApp& t) { return kelvo::updates::run_check(*t.app); }

  // The install on a worker, as its command runs, with the main loop running meanwhile.
  static fw::Result<void> install(TestApp& t) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<fw::Result<void>>(fw::fail("did not end"));
    std::thread([&t, done, result] {
      *result = kelvo::updates::install_update(*t.app);
      *done = true;
    }).detach();
    if (!pump_until([&] { return done->load(); }, 60000)) return fw::fail("the install did not end");
    return *result;
  }

  static std::optional<std::string> pending_version(TestApp& t) {
    return t.updates->inner.with(
        [](auto& inner) { return inner.pending ? std::optional(inner.pending->version) : std::nullopt; });
  }

  static std::size_t notified() { return notifications->received().size(); }

  static inline fs::path root, www;
  static inline loopback::Certificates* certs = nullptr;
  static inline loopback::SigningKey* key = nullptr;
  static inline HttpsServer* server = nullptr;
  static inline HttpsServer* untrusted = nullptr;
  static inline notifyservice::TestServer* notifications = nullptr;
  static inline TestApp* main_app = nullptr;
  static inline TestApp* untrusted_app = nullptr;
};

TEST_F(Updates, ACheckOffersANewerReleaseAndNotifiesOncePerVersion) {
  TestApp& t = *main_app;
  publish("0.5.0", "setup-0.5.0", text_installer(1000), "files", std::nullopt, "Faster captures.\nFewer clicks.");
  const std::size_t before = notified();
  const auto started = std::chrono::system_clock::now();
  auto first = check(t);
  const auto finished = std::chrono::system_clock::now();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->phase, "available");
  EXPECT_EQ(first->available_version, "0.5.0");
  EXPECT_EQ(first->notes, "Faster captures.\nFewer clicks.");
  EXPECT_EQ(first->error, std::nullopt);
  ASSERT_TRUE(first->last_checked);
  EXPECT_TRUE(std::regex_match(*first->last_checked,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *first->last_checked;
  // Taken during the check, which may cross a second: between its start and its end.
  EXPECT_GE(first->last_checked->substr(0, 19), kelvo::updates::rfc3339_utc(started).substr(0, 19));
  EXPECT_LE(first->last_checked->substr(0, 19), kelvo::updates::rfc3339_utc(finished).substr(0, 19));
  EXPECT_EQ(pending_version(t), "0.5.0");

  auto events = t.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "checking");
  EXPECT_EQ(events[0]["error"], nullptr);
  EXPECT_EQ(events[0]["availableVersion"], nullptr);
  EXPECT_EQ(events[1].dump(), kelvo::updates::to_json(*first).dump());
  ASSERT_TRUE(pump_until([&] { return notified() == before + 1; }, 5000));
  EXPECT_EQ(notifications->received().back(),
            (std::pair<std::string, std::string>{"kelvo update available", kNotified}));

  // The same version again: the status and the event as before, but no second notification.
  auto again = check(t);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->phase, "available");
  EXPECT_EQ(again->available_version, "0.5.0");
  EXPECT_EQ(t.take_events().size(), 2u);
  pump_until([] { return false; }, 1000);
  EXPECT_EQ(notified(), before + 1);

  // Another version is announced again.
  publish("0.5.1", "setup-0.5.1", text_installer(1000));
  auto other = check(t);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->available_version, "0.5.1");
  EXPECT_EQ(other->notes, std::nullopt);
  EXPECT_EQ(t.take_events().size(), 2u);
  ASSERT_TRUE(pump_until([&] { return notified() == before + 2; }, 5000));
  EXPECT_EQ(notifications->received().back().second,
            "Version 0.5.1 is ready. Open kelvo Settings to install and restart.");

  // Nothing newer than the running version: "current", and the offer is gone.
  publish("0.4.0", "setup-0.4.0", text_installer(1000), "files", std::nullopt, "old notes");
  auto current = check(t);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->phase, "current");
  EXPECT_EQ(current->available_version, std::nullopt);
  EXPECT_EQ(current->notes, std::nullopt);
  EXPECT_TRUE(current->last_checked);
  EXPECT_EQ(pending_version(t), std::nullopt);
  events = t.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(), kelvo::updates::to_json(*current).dump());
  pump_until([] { return false; }, 500);
  EXPECT_EQ(notified(), before + 2);
}

TEST_F(Updates, AFailedCheckShowsItsTextAndKeepsTheOffer) {
  publish("0.5.0", "setup-0.5.0", text_installer(1000), "files", std::nullopt, "notes");
  auto offered = check(*main_app);
  ASSERT_TRUE(offered) << offered.error();
  main_app->take_events();
  // The other endpoint's application starts from the same successful check.
  *untrusted_app->updates->inner.lock() = main_app->updates->inner.snapshot();

  struct Case {
    const char* name;
    TestApp* app;
    std::function<void()> prepare;
    std::string text;  // the error, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"no manifest", main_app, [] { fs::remove(www / "latest.json"); },
       "Update check failed with status: 404 Not Found"},
      {"not JSON", main_app, [] { loopback::write_file(www / "latest.json", "{\"version\": \"0.6.0\","); },
       "The update manifest is not a JSON object."},
      {"no version", main_app, [] { loopback::write_file(www / "latest.json", R"({"platforms": {}})"); },
       "The update manifest's \"version\" is missing."},
      {"newer, but not for this platform", main_app,
       [] { loopback::write_file(www / "latest.json", R"({"version": "0.6.0", "platforms": {"linux-aarch64": {}}})"); },
       "The update manifest's \"platforms.linux-x86_64\" is missing."},
      {"untrusted certificate", untrusted_app, [] { publish("0.6.0", "setup-0.6.0", text_installer(1000)); },
       "Network error: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::size_t before = notified();
    auto r = check(*c.app);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->phase, "error");
    ASSERT_TRUE(r->error);
    if (c.prefix)
      EXPECT_THAT(*r->error, ::testing::StartsWith(c.text));
    else
      EXPECT_EQ(*r->error, c.text);
    EXPECT_EQ(r->available_version, "0.5.0");
    EXPECT_EQ(r->notes, "notes");
    EXPECT_EQ(r->last_checked, offered->last_checked);
    EXPECT_EQ(pending_version(*c.app), "0.5.0");
    auto events = c.app->take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["phase"], "checking");
    EXPECT_EQ(events[0]["error"], nullptr);
    EXPECT_EQ(events[1].dump(), kelvo::updates::to_json(*r).dump());
    EXPECT_EQ(notified(), before);
    EXPECT_FALSE(c.app->updates->busy);
  }
}

TEST_F(Updates, OfTwoOperationsAtOnceTheSecondIsRefusedWithoutAnEvent) {
  TestApp& t = *main_app;
  publish("0.5.0", "setup-0.5.0", text_installer(1000));
  server->hold("latest.json");
  auto first = std::make_shared<fw::Result<UpdateStatus>>(fw::fail("did not end"));
  std::thread running([&t, first] { *first = check(t); });
  ASSERT_TRUE(server->wait_line("HELD latest.json", server->count("HELD latest.json") + 1));
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(t.mutex);
    return !t.events.empty();
  }));

  auto second = check(t);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An update operation is already running.");
  auto installing = kelvo::updates::install_update(*t.app);
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error(), "An update operation is already running.");
  EXPECT_FALSE(t.updates->installing);
  auto events = t.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "checking");
  EXPECT_EQ(kelvo::updates::status_snapshot(*t.app).phase, "checking");

  server->release("latest.json");
  running.join();
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ((*first)->phase, "available");
  events = t.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "available");
  EXPECT_FALSE(t.updates->busy);
}

TEST_F(Updates, AnInstallReportsEveryChunkThenVerifiesAndStartsTheInstaller) {
  TestApp& t = *main_app;
  const std::string installer = text_installer(600 * 1024);
  for (const std::string route : {"files", "nolength"}) {
    SCOPED_TRACE(route);
    publish("0.5.0", "setup-" + route, installer, route);
    ASSERT_TRUE(check(t));
    t.take_events();
    auto r = install(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Exec format error (os error 8)");
    EXPECT_TRUE(server->count("REQUEST /" + route + "/setup-" + route + " application/octet-stream") > 0);

    auto events = t.take_events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front()["phase"], "downloading");
    EXPECT_EQ(events.front()["downloaded"], 0);
    EXPECT_EQ(events.front()["total"], nullptr);
    EXPECT_EQ(events.front()["error"], nullptr);
    const Json total = route == "files" ? Json(installer.size()) : Json(nullptr);
    std::uint64_t last = 0;
    std::size_t i = 1;
    for (; i < events.size() && events[i]["phase"] == "downloading"; ++i) {
      std::uint64_t downloaded = events[i]["downloaded"];
      EXPECT_GT(downloaded, last) << "event " << i;
      // libcurl hands over at most 16 KiB at a time: larger steps would be chunks merged.
      EXPECT_LE(downloaded - last, 16384u) << "event " << i;
      EXPECT_EQ(events[i]["total"], total) << "event " << i;
      last = downloaded;
    }
    EXPECT_GE(i - 1, installer.size() / 16384);
    EXPECT_EQ(last, installer.size());
    ASSERT_EQ(events.size(), i + 3);
    EXPECT_EQ(events[i]["phase"], "verifying");
    EXPECT_EQ(events[i]["downloaded"], installer.size());
    EXPECT_EQ(events[i + 1]["phase"], "installing");
    EXPECT_EQ(events[i + 2]["phase"], "error");
    EXPECT_EQ(events[i + 2]["error"], "Exec format error (os error 8)");
    EXPECT_EQ(events[i + 2]["downloaded"], installer.size());
    EXPECT_EQ(events[i + 2]["total"], total);

    EXPECT_FALSE(t.updates->busy);
    EXPECT_FALSE(t.updates->installing);
    EXPECT_EQ(pending_version(t), "0.5.0");
  }
}

TEST_F(Updates, AFailedInstallShowsItsTextAndCanBeStartedAgain) {
  TestApp& t = *main_app;
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string text;
    bool verified;  // whether the body got as far as its check
  };
  const Case cases[] = {
      {"installer missing",
       [] {
         publish("0.5.0", "gone", text_installer(1000));
         fs::remove(www / "gone");
       },
       "Download request failed with status: 404 Not Found", false},
      {"flipped byte",
       [] {
         std::string body = text_installer(100 * 1024);
         publish("0.5.0", "flipped", body);
         body[body.size() / 3] ^= 0x20;
         loopback::write_file(www / "flipped", body);
       },
       std::string(fw::minisign::kInvalid), true},
      {"signed for another version", [] { publish("0.5.0", "other-version", text_installer(1000), "files", "0.4.9"); },
       "The update's signature is for version 0.4.9, not 0.5.0.", true},
      {"over the cap, announced", [] { publish("0.5.0", "big", text_installer(kCap + 1)); }, fw::too_large_text(kCap),
       false},
      {"over the cap, counted", [] { publish("0.5.0", "big-unannounced", text_installer(kCap + 1), "nolength"); },
       fw::too_large_text(kCap), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    ASSERT_TRUE(check(t));
    t.take_events();
    auto r = install(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    auto events = t.take_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["phase"], "downloading");
    EXPECT_EQ(events.back()["phase"], "error");
    EXPECT_EQ(events.back()["error"], c.text);
    EXPECT_EQ(events.back()["availableVersion"], "0.5.0");
    bool verifying = false, installing = false;
    for (const Json& e : events) {
      verifying |= e["phase"] == "verifying";
      installing |= e["phase"] == "installing";
    }
    EXPECT_EQ(verifying, c.verified);
    EXPECT_FALSE(installing);
    EXPECT_EQ(kelvo::updates::status_snapshot(*t.app).error, c.text);
    EXPECT_FALSE(t.updates->busy);
    EXPECT_FALSE(t.updates->installing);
    EXPECT_EQ(pending_version(t), "0.5.0");
  }

  // The pending update stays: once the missing installer is there, pressing install again
  // downloads it without a new check.
  publish("0.5.0", "again", text_installer(1000));
  ASSERT_TRUE(check(t));
  fs::rename(www / "again", www / "again.kept");
  ASSERT_EQ(install(t).error(), "Download request failed with status: 404 Not Found");
  fs::rename(www / "again.kept", www / "again");
  t.take_events();
  EXPECT_EQ(install(t).error(), "Exec format error (os error 8)");
  auto events = t.take_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 3]["phase"], "verifying");
}

TEST_F(Updates, TheGuardRefusesWhileARecordingAnEditorOrACaptureIsOpen) {
  TestApp& t = *main_app;
  auto refused = [&](const std::string& text) {
    auto r = install(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    auto events = t.take_events();
    EXPECT_EQ(events.size(), 1u);
    if (!events.empty()) {
      EXPECT_EQ(events.back()["phase"], "error");
      EXPECT_EQ(events.back()["error"], text);
    }
    EXPECT_FALSE(t.updates->busy);
    EXPECT_FALSE(t.updates->installing);
  };

  // Nothing checked yet; a running recording is named first all the same.
  refused("Check for updates before installing.");
  *t.state->recording.lock() =
      kelvo::state::ActiveRecording{{}, "20261201-100000-000", std::make_shared<std::atomic<bool>>(false)};
  refused("Stop the screen recording before updating.");
  t.state->recording.lock()->reset();

  publish("0.5.0", "guarded", text_installer(200 * 1024));
  ASSERT_TRUE(check(t));
  t.take_events();
  const int requests = server->count("REQUEST /files/guarded application/octet-stream");

  // Video editor, settings and updates windows do not block; an annotation editor does.
  fw::WindowOptions hidden;
  hidden.visible = false;
  for (const char* label : {"video-20261201-100000-000", "settings", "updates"})
    ASSERT_TRUE(t.app->build_window(label, hidden));
  EXPECT_EQ(kelvo::updates::ensure_safe_to_install(*t.app), std::nullopt);
  auto editor = t.app->build_window("editor-20261201-100000-000", hidden);
  ASSERT_TRUE(editor);
  refused(kEditorText);
  ASSERT_TRUE(editor->destroy());
  ASSERT_TRUE(pump_until([&] { return !t.app->get_window("editor-20261201-100000-000"); }));

  t.state->capture_busy = true;
  refused(kEditorText);
  t.state->capture_busy = false;
  EXPECT_EQ(server->count("REQUEST /files/guarded application/octet-stream"), requests)
      << "a refused install downloaded";

  // A capture that starts while the installer arrives stops it after the signature check.
  server->hold("guarded");
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<fw::Result<void>>(fw::fail("did not end"));
  std::thread([&t, done, result] {
    *result = kelvo::updates::install_update(*t.app);
    *done = true;
  }).detach();
  ASSERT_TRUE(server->wait_line("HELD guarded", server->count("HELD guarded") + 1));
  t.state->capture_busy = true;
  server->release("guarded");
  ASSERT_TRUE(pump_until([&] { return done->load(); }));
  t.state->capture_busy = false;
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), kEditorText);
  auto events = t.take_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2]["phase"], "verifying");
  EXPECT_EQ(events.back()["phase"], "error");
  EXPECT_EQ(events.back()["error"], kEditorText);
  EXPECT_EQ(pending_version(t), "0.5.0");
  EXPECT_FALSE(t.updates->installing);
}

}  // namespace
