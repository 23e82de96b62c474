// The screen cast's logic: which shared monitor holds a selection, where the selection lies in its
// frames at each scale, what the portal's answers say, and the restore token's file.
#include "platform/screencast.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace cast = platform::screencast;
using platform::Rect;

// Two monitors side by side in the logical layout: 1280x720, then 1920x1080 to its right.
const std::vector<cast::Stream> two = {{41, {0, 0, 1280, 720}}, {42, {1280, 0, 1920, 1080}}};

TEST(CastStream, TheMonitorHoldingTheSelectionsCentre) {
  struct Case {
    Rect selection;
    std::optional<std::size_t> stream;
  } cases[] = {
      {{100, 100, 200, 200}, 0},
      {{1400, 300, 400, 400}, 1},
      // Across the edge: the centre decides.
      {{1200, 100, 100, 100}, 0},
      {{1200, 100, 200, 100}, 1},
      // Left of the layout: on none at any scale.
      {{-500, 100, 100, 100}, std::nullopt},
      // At scale 2 the second monitor spans physical 2560..6400: only a whole scale places it.
      {{4000, 1500, 200, 200}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.selection.x << "," << c.selection.y << " " << c.selection.w << "x" << c.selection.h);
    EXPECT_EQ(cast::stream_holding(two, c.selection), c.stream);
  }
}

TEST(CastStream, CropAtTheFramesScale) {
  struct Case {
    Rect selection;
    cast::Stream stream;
    std::uint32_t frame_w, frame_h;
    std::optional<cast::Crop> crop;
  } cases[] = {
      // Scale 1, the second monitor: the selection less the monitor's origin.
      {{1400, 300, 400, 200}, two[1], 1920, 1080, cast::Crop{120, 300, 0, 0, 400, 200}},
      // Scale 2: the monitor's origin in physical pixels is 2560; the selection is physical too.
      {{2600, 40, 100, 50}, two[1], 3840, 2160, cast::Crop{40, 40, 0, 0, 100, 50}},
      // Running off the monitor's right edge: the part on it, the rest left black.
      {{3100, 1000, 200, 200}, two[1], 1920, 1080, cast::Crop{1820, 1000, 0, 0, 100, 80}},
      // Starting left of the monitor: the selection's image takes the frame from its own column 80.
      {{1200, 10, 200, 20}, two[1], 1920, 1080, cast::Crop{0, 10, 80, 0, 120, 20}},
      // Off the monitor altogether.
      {{0, 0, 100, 100}, two[1], 1920, 1080, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.selection.x << "," << c.selection.y << " in " << c.frame_w << "x" << c.frame_h);
    auto crop = cast::crop_for(c.selection, c.stream, c.frame_w, c.frame_h);
    ASSERT_EQ(crop.has_value(), c.crop.has_value());
    if (!crop) continue;
    EXPECT_EQ(crop->source_x, c.crop->source_x);
    EXPECT_EQ(crop->source_y, c.crop->source_y);
    EXPECT_EQ(crop->target_x, c.crop->target_x);
    EXPECT_EQ(crop->target_y, c.crop->target_y);
    EXPECT_EQ(crop->w, c.crop->w);
    EXPECT_EQ(crop->h, c.crop->h);
  }
  EXPECT_FALSE(cast::crop_for({0, 0, 10, 10}, two[0], 0, 0));  // no format yet
}

TEST(CastStream, CursorBesideTheFramesOrNone) {
  EXPECT_EQ(cast::cursor_mode_for(cast::cursor_hidden | cast::cursor_embedded | cast::cursor_metadata), cast::cursor_metadata);
  // Drawn into the frames it would be in the master too.
  EXPECT_EQ(cast::cursor_mode_for(cast::cursor_hidden | cast::cursor_embedded), cast::cursor_hidden);
}

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
std::unique_ptr<GVariant, VariantDeleter> parse(const char* text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, &error);
  EXPECT_TRUE(v) << (error ? error->message : "");
  if (error) g_error_free(error);
  return std::unique_ptr<GVariant, VariantDeleter>(g_variant_ref_sink(v));
}

TEST(CastAnswers, StartGivesTheMonitorsAndANewToken) {
  auto results = parse(
      "{'streams': <[(uint32 57, {'position': <(0, 0)>, 'size': <(1280, 720)>, 'source_type': <uint32 1>}),"
      " (uint32 58, {'position': <(1280, 0)>, 'size': <(1920, 1080)>}),"
      " (uint32 59, {'position': <(0, 720)>})]>,"
      " 'restore_token': <'5c5f6a1e-0d3b-4a1e-9f57-3f1b9e0c2d7a'>}");
  auto began = cast::started(0, results.get());
  ASSERT_TRUE(began) << began.error();
  // The stream without a size cannot be placed and is left out.
  ASSERT_EQ(began->streams.size(), 2u);
  EXPECT_EQ(began->streams[1].node, 58u);
  EXPECT_EQ(began->streams[1].logical, (Rect{1280, 0, 1920, 1080}));
  EXPECT_EQ(began->restore_token, "5c5f6a1e-0d3b-4a1e-9f57-3f1b9e0c2d7a");

  auto without_token = parse("{'streams': <[(uint32 57, {'position': <(0, 0)>, 'size': <(800, 600)>})]>}");
  auto again = cast::started(0, without_token.get());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->restore_token);
}

TEST(CastAnswers, RefusalsAndEmptyAnswersAreErrors) {
  auto empty = parse("{}");
  struct Case {
    std::uint32_t code;
    const char* results;
    std::string error;
  } cases[] = {
      {1, "{}", "the screen share was cancelled"},
      {2, "{}", "the desktop refused the screen share"},
      {0, "{}", "the screen-cast portal shared no monitor"},
      {0, "{'streams': <[(uint32 57, {'position': <(0, 0)>})]>}", "the screen-cast portal shared no monitor"},
      // Streams of the wrong type are no streams.
      {0, "{'streams': <'57'>}", "the screen-cast portal shared no monitor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.results);
    auto results = parse(c.results);
    auto began = cast::started(c.code, results.get());
    ASSERT_FALSE(began);
    EXPECT_EQ(began.error(), c.error);
  }
  EXPECT_EQ(cast::session_handle(1, empty.get()).error(), "the screen share was cancelled");
  EXPECT_EQ(cast::session_handle(0, empty.get()).error(), "the screen-cast portal gave no session");
  auto handle = parse("{'session_handle': <'/org/freedesktop/portal/desktop/session/1_42/kelvo'>}");
  EXPECT_EQ(cast::session_handle(0, handle.get()).value(), "/org/freedesktop/portal/desktop/session/1_42/kelvo");
  EXPECT_EQ(cast::sources_selected(2, empty.get()).error(), "the desktop refused the screen share");
  EXPECT_TRUE(cast::sources_selected(0, empty.get()));
}

class CastToken : public ::testing::Test {
 protected:
  testprog::TempFolder folder{"kelvo-cast"};
  std::string file = (folder.path() / "kelvo/screencast-token").string();
};

TEST_F(CastToken, KeptForTheUserAloneAndRenewed) {
  EXPECT_FALSE(cast::load_token(file));
  ASSERT_TRUE(cast::save_token(file, "first-token"));
  EXPECT_EQ(cast::load_token(file), "first-token");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(cast::save_token(file, "second-token"));
  EXPECT_EQ(cast::load_token(file), "second-token");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  cast::forget_token(file);
  EXPECT_FALSE(cast::load_token(file));
}

TEST_F(CastToken, WhatIsNoTokenIsNeitherKeptNorRead) {
  ASSERT_TRUE(cast::save_token(file, "kept"));
  for (const std::string& bad : {std::string(), std::string("two\nlines"), std::string("a space"), std::string(5000, 'a')}) {
    EXPECT_FALSE(cast::save_token(file, bad));
    EXPECT_EQ(cast::load_token(file), "kept");  // the stored one is untouched
  }
  for (const std::string& stored : {std::string("\n"), std::string("bin\x01ary"), std::string(5000, 'a')}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << stored;
    EXPECT_FALSE(cast::load_token(file));
  }
}

TEST(CastTokenPlace, BesideTheRegistryStore) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/tmp/kelvo-conf", 1);
  EXPECT_EQ(cast::token_file(), "/tmp/kelvo-conf/kelvo/screencast-token");
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
