// The dispatcher over a real application: names, argument types and ranges, threads and
// replies of the program's commands.
#include "src/app/commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "src/capture/capture.h"
#include "src/shell/context.h"
#include "src/shell/state.h"
#include "src/updates/updates.h"

namespace fs = std::filesystem;
using fw::Json;

namespace {

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvo-cmd-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "kelvo/captures");
    fs::create_directories(root / "kelvo/recordings");
    fw::Builder builder;
    auto built = builder.build(kelvo::build_app_context());
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built).release();
    auto store = kelvo::CaptureStore::open((root / "kelvo/captures").string());
    ASSERT_TRUE(store);
    app->manage(std::make_shared<kelvo::AppState>((root / "kelvo").string(), std::move(*store), kelvo::default_settings()));
    app->manage(std::make_shared<kelvo::updates::UpdateState>("0.4.0"));
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  struct Reply {
    bool handled = false;
    fw::Result<Json> result = fw::fail("no reply");
  };

  // Calls a command as a page would and waits for its one reply.
  static Reply call(const std::string& name, fw::Payload payload = Json::object()) {
    auto promise = std::make_shared<std::promise<fw::Result<Json>>>();
    auto future = promise->get_future();
    fw::Invoke invoke;
    invoke.command = name;
    invoke.payload = std::move(payload);
    invoke.window_label = "settings";
    invoke.responder = fw::Responder::to_function([promise](const fw::Result<Json>& r) { promise->set_value(r); });
    Reply reply;
    reply.handled = kelvo::commands::invoke_handler(*app, invoke);
    if (!reply.handled) return reply;
    invoke = {};  // the dispatcher keeps no copy of the call
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return reply;
    reply.result = future.get();
    return reply;
  }
  static std::string error_of(const Reply& r) { return r.result ? "" : r.result.error(); }

  static inline fs::path root;
  static inline fw::App* app = nullptr;
};

TEST_F(Dispatcher, KnowsExactlyTheProgramsNames) {
  const auto names = kelvo::commands::command_names();
  EXPECT_EQ(names.size(), 40u);
  for (const char* name : {"preview_play", "preview_rate", "preview_place", "preview_overlay", "preview_stop", "preview_hide"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  for (const char* name : {"Settings_get", "settings_get ", "settings-get", "", "plugin:event|listen"})
    EXPECT_FALSE(call(name).handled) << name;
  EXPECT_TRUE(call("settings_get").handled);
}

TEST_F(Dispatcher, ReadsEachArgumentByItsTypeAndRange) {
  struct Case {
    const char* command;
    const char* payload;
    const char* key;  // the key named by the argument error, or nullptr when the body runs
  } cases[] = {
      {"overlay_info", R"({"index": -1})", "index"},
      {"overlay_info", R"({"index": 1.5})", "index"},
      {"overlay_info", R"({"index": "0"})", "index"},
      {"overlay_info", R"({})", "index"},
      {"overlay_info", R"({"index": 0})", nullptr},
      {"window_at_point", R"({"x": 2147483648, "y": 0})", "x"},
      {"window_at_point", R"({"x": -5, "y": 0})", nullptr},
      {"overlay_ready", R"({"index": 0})", "session"},
      {"overlay_input_taken", R"({"session": 1})", "index"},
      {"overlay_input_taken", R"({"index": 0, "session": 1})", nullptr},
      {"video_export_finish", R"({"handle": 4294967296})", "handle"},
      {"video_export_finish", R"({"handle": 4294967295})", nullptr},
      {"video_export_cancel", R"({"handle": -1})", "handle"},
      {"finish_capture", R"({"rect": {"x": 0, "y": 0, "w": 10, "h": 10}})", "openEditor"},
      {"finish_capture", R"({"rect": [0, 0, 10], "openEditor": true})", "rect"},
      {"finish_capture", R"({"rect": [0, 0, 10, 10], "openEditor": true})", nullptr},
      {"video_track", R"({"id": "x", "key": "k", "anchorMs": 1, "rect": {"x": 0.5, "y": 0, "w": 1, "h": 1}, "startMs": 0, "endMs": 1})", nullptr},
      {"video_track", R"({"id": "x", "key": "k", "anchorMs": 1, "rect": {"x": 0.5, "y": 0, "w": 1, "h": 1}, "startMs": 0, "endMs": 1, "object": null})", nullptr},
      {"video_track", R"({"id": "x", "key": "k", "anchorMs": 1, "rect": {"x": 0.5, "y": 0, "w": 1, "h": 1}, "startMs": 0, "endMs": 1, "object": 1})", "object"},
      {"store_load", R"({"id": 7})", "id"},
      {"settings_set", R"({"settings": {"autostart": 1}})", "settings"},
      {"settings_set", R"({"settings": null})", "settings"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.command, Json::parse(c.payload));
    ASSERT_TRUE(r.handled) << c.command;
    std::string error = error_of(r);
    if (c.key) {
      EXPECT_EQ(error.rfind("invalid args `" + std::string(c.key) + "` for command `" + c.command + "`", 0), 0u)
          << c.command << " " << c.payload << ": " << error;
    } else {
      EXPECT_EQ(error.find("invalid args"), std::string::npos) << c.command << " " << c.payload << ": " << error;
    }
  }
  EXPECT_EQ(error_of(call("video_export_finish", Json::parse(R"({"handle": 4294967295})"))), "no such export");
}

TEST_F(Dispatcher, RawBodiesAndJsonBodiesGoWhereTheyBelong) {
  for (const char* raw_command : {"copy_image", "save_image_dialog", "video_export_frame"})
    EXPECT_EQ(error_of(call(raw_command, Json::object())), "expected raw bytes") << raw_command;
  Reply keyed = call("store_load", fw::Bytes{1, 2, 3});
  EXPECT_EQ(error_of(keyed).rfind("invalid args `id` for command `store_load`", 0), 0u) << error_of(keyed);
}

TEST_F(Dispatcher, SettingsGetIgnoresExtraKeysAndAnswersTheLiveRecord) {
  Reply r = call("settings_get", Json::parse(R"({"unused": true})"));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, kelvo::settings_to_json(kelvo::default_settings()));
}

TEST_F(Dispatcher, StoreCommandsOverTheCapturesFolder) {
  fs::path captures = root / "kelvo/captures";
  const fw::Bytes png = kelvo::capture::encode_png(fw::RgbaImage{4, 3, fw::Bytes(4 * 3 * 4, 200)}).value();
  const std::string png_text(png.begin(), png.end());
  for (int i = 0; i < 12; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260301-1200%02d-000", i);
    std::ofstream(captures / (std::string(id) + ".png"), std::ios::binary) << png_text;
    std::ofstream(captures / (std::string(id) + ".json")) << "{}";
  }
  Reply recent = call("store_list_recent");
  ASSERT_TRUE(recent.result) << recent.result.error();
  ASSERT_EQ(recent.result->size(), 10u);
  EXPECT_EQ((*recent.result)[0]["id"], "20260301-120011-000");
  EXPECT_EQ((*recent.result)[9]["id"], "20260301-120002-000");

  Reply written = call("store_write_doc", Json{{"id", "20260301-120005-000"}, {"json", "{\"doc\":1}"}});
  ASSERT_TRUE(written.result) << written.result.error();
  EXPECT_EQ(*written.result, Json());
  Reply loaded = call("store_load", Json{{"id", "20260301-120005-000"}});
  ASSERT_TRUE(loaded.result) << loaded.result.error();
  EXPECT_EQ(loaded.result->dump(), Json({{"id", "20260301-120005-000"},
                                         {"pngPath", (captures / "20260301-120005-000.png").string()},
                                         {"json", "{\"doc\":1}"}})
                                       .dump());
  for (const char* bad : {"../settings", "20260301-120005-000/../x", "20261301-120005-000"})
    EXPECT_FALSE(call("store_load", Json{{"id", bad}}).result) << bad;
  EXPECT_FALSE(call("store_load", Json{{"id", "20260301-130000-000"}}).result);  // no such document

  // A picture cut short is refused with its reason, which the editor shows.
  std::ofstream(captures / "20260301-120005-000.png", std::ios::binary) << png_text.substr(0, png_text.size() - 20);
  EXPECT_EQ(error_of(call("store_load", Json{{"id", "20260301-120005-000"}})),
            "the capture's image is cut short: its file ends before the image does");
  // So is one whose image data has a damaged byte, which a browser would show as an empty canvas.
  std::string damaged = png_text;
  damaged[8 + 25 + 8 + 4] ^= 0x40;  // inside the first IDAT chunk's data
  std::ofstream(captures / "20260301-120006-000.png", std::ios::binary) << damaged;
  const std::string refused = error_of(call("store_load", Json{{"id", "20260301-120006-000"}}));
  EXPECT_EQ(refused.rfind("the capture's image is damaged, its picture cannot be read whole (", 0), 0u) << refused;
}

TEST_F(Dispatcher, UpdateStatusStartsIdle) {
  Reply r = call("update_status");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->dump(),
            R"({"phase":"idle","currentVersion":"0.4.0","availableVersion":null,"notes":null,"downloaded":0,"total":null,"error":null,"lastChecked":null})");
}

TEST_F(Dispatcher, RecordingCommandsCheckTheirIds) {
  for (const char* command : {"recording_info", "recording_copy", "recording_reveal", "recording_save_as", "recording_drag"})
    EXPECT_EQ(error_of(call(command, Json{{"id", "../../etc/passwd"}})), "bad recording id") << command;
  Reply stop = call("stop_recording");
  ASSERT_TRUE(stop.result);
  EXPECT_EQ(*stop.result, Json());
}

}  // namespace
