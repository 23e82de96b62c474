// The editor's playing picture: which frames are painted when, the clock, and the player over
// the fake reader, its frames told apart by their grey.
#include "src/video/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "tests/support/fakes/media.h"

namespace kelvo::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The fake reader's frames are on the recording's grid: the preview steps untimed pictures by it.
constexpr double frame_ms = recording_format::frame_ms;

PreviewTime at(PreviewTime base, double ms) {
  return base + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

double ms_between(PreviewTime from, PreviewTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- preview_paints ----

TEST(PreviewPaints, PaintsFirstOnTimeAndAfterALongStillOnly) {
  const PreviewTime t0 = Clock::now();
  struct Case {
    const char* name;
    double due, next_due;
    std::optional<double> last_painted;
    double now;
    bool paints;
  } cases[] = {
      {"first frame, even late", 0, 33, std::nullopt, 500, true},
      {"on time", 33.4, 66.7, 0, 20, true},
      {"on time, just past the minimum gap", preview_min_gap_ms + 0.01, 60, 0, 10, true},
      {"closer than the minimum gap", preview_min_gap_ms - 0.5, 60, 0, 10, false},
      {"closer than the gap, the next not due", 16, 50, 0, 5, false},
      {"the following frame already due", 33.4, 66.7, 0, 70, false},
      {"the following frame due this instant", 33.4, 66.7, 0, 66.7, false},
      {"late, nothing painted for 99 ms", 33.4, 66.7, 0, 99, false},
      {"late, nothing painted for 100 ms", 33.4, 66.7, 0, 100, true},
      {"late, nothing painted for long", 33.4, 66.7, 0, 400, true},
  };
  for (const auto& c : cases) {
    const std::optional<PreviewTime> last =
        c.last_painted ? std::optional<PreviewTime>(at(t0, *c.last_painted)) : std::nullopt;
    EXPECT_EQ(preview_paints(at(t0, c.due), at(t0, c.next_due), last, at(t0, c.now)), c.paints) << c.name;
  }
}

// ---- PreviewClock ----

TEST(PreviewClock, SourceTimeAndDueAreInverse) {
  const PreviewTime since = Clock::now();
  for (double rate : {1.0, 4.0})
    for (double at_ms : {0.0, 1234.5}) {
      const PreviewClock clock{at_ms, since, rate};
      EXPECT_NEAR(clock.source_ms(since), at_ms, 1e-6);
      EXPECT_TRUE(clock.due(at_ms) == since);
      for (double ahead : {1.0, 33.3, 5000.0}) {
        const double t = at_ms + ahead;
        EXPECT_NEAR(clock.source_ms(clock.due(t)), t, 1e-3) << rate << " " << t;
        // The screen moves at 1/rate of the source.
        EXPECT_NEAR(ms_between(since, clock.due(t)), ahead / rate, 1e-3);
        const PreviewTime now = at(since, ahead);
        EXPECT_NEAR(ms_between(now, clock.due(clock.source_ms(now))), 0, 1e-3);
      }
    }
}

// ---- the player ----

constexpr std::uint32_t source_w = 16, source_h = 16;
constexpr int frame_count_max = 100;

std::int64_t frame_time(int i) { return recording_format::slot_time(i); }
double frame_start_ms(int i) { return frame_time(i) / 10000.0; }

// A flat grey per frame, two luma steps apart so that no two scale to the same colour.
media::FakeVideoReader::Frame grey_frame(int i, bool timed) {
  media::FakeVideoReader::Frame f;
  f.width = source_w;
  f.height = source_h;
  f.stride = source_w;
  f.plane_rows = source_h;
  f.bytes.assign(std::size_t{source_w} * source_h, std::uint8_t(20 + 2 * i));
  f.bytes.resize(std::size_t{source_w} * source_h * 3 / 2, 128);
  if (timed) f.time = frame_time(i);
  return f;
}

struct Painted {
  PreviewPlace place;
  std::shared_ptr<const fw::SurfacePicture> picture;
};

// What the sink saw. The shown callbacks run at once, standing in for the main thread, unless
// the test holds them to run itself.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_shown = false;
  std::vector<Painted> paints;
  std::vector<std::function<void()>> held;
  std::vector<double> started;
  int ended = 0;
  std::size_t paints_at_end = 0;
};

struct Failures {
  std::mutex mutex;
  std::vector<std::string> texts;
};

class PreviewPlayerTest : public ::testing::Test {
 protected:
  const PreviewPlace place{7, -3, 24, 20};

  // Frames 0 .. count-1; a key frame every `key_every`, the others untimed as a seek never
  // lands on them.
  void make_player(int count, int key_every = 1) {
    ASSERT_LE(count, frame_count_max);
    frames_.clear();
    references_.clear();
    for (int i = 0; i < count; ++i) frames_.push_back(grey_frame(i, i % key_every == 0));
    PreviewSink sink;
    auto w = watch;
    sink.paint = [w](const PreviewPlace& p, std::shared_ptr<const fw::SurfacePicture> picture,
                     std::function<void()> shown) {
      bool now = false;
      {
        std::lock_guard lock(w->mutex);
        w->paints.push_back({p, std::move(picture)});
        if (w->hold_shown)
          w->held.push_back(shown);
        else
          now = true;
      }
      w->changed.notify_all();
      if (now) shown();
    };
    sink.started = [w](double at_ms) {
      std::lock_guard lock(w->mutex);
      w->started.push_back(at_ms);
      w->changed.notify_all();
    };
    sink.ended = [w] {
      std::lock_guard lock(w->mutex);
      ++w->ended;
      w->paints_at_end = w->paints.size();
      w->changed.notify_all();
    };
    sink.failed = [f = failures_](const std::string& text) {
      std::lock_guard lock(f->mutex);
      f->texts.push_back(text);
    };
    player = std::make_unique<PreviewPlayer>(
        std::make_unique<media::FakeVideoReader>(source_w, source_h, frames_), std::move(sink));
  }

  void TearDown() override {
    player.reset();
    std::lock_guard lock(failures_->mutex);
    EXPECT_TRUE(failures_->texts.empty()) << failures_->texts.front();
  }

  // Generous: the player's thread may be slow to get going on a busy machine.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(watch->mutex);
    return watch->changed.wait_for(lock, 10s, [&] { return pred(*watch); });
  }
  bool wait_paints(std::size_t n) {
    return wait_for([n](const Watch& w) { return w.paints.size() >= n; });
  }
  std::vector<Painted> paints() {
    std::lock_guard lock(watch->mutex);
    return watch->paints;
  }
  void run_held_shown() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(watch->mutex);
      held.swap(watch->held);
    }
    for (auto& shown : held) shown();
  }

  // Frame i as the player's scaler makes it at this size.
  const Bytes& reference(int i, std::uint32_t width, std::uint32_t height) {
    auto [it, fresh] = references_.try_emplace({i, width, height});
    if (fresh) {
      const auto& f = frames_.at(std::size_t(i));
      media::Picture p;
      p.width = f.width;
      p.height = f.height;
      p.data = f.bytes.data();
      p.length = f.bytes.size();
      p.stride = f.stride;
      p.plane_rows = f.plane_rows;
      it->second.resize(std::size_t{width} * height * 4);
      EXPECT_TRUE(scaler_.scale(p, width, height, it->second.data(), std::size_t{width} * 4));
    }
    return it->second;
  }
  // Which frame the picture is; -1 when it is none of them.
  int frame_of(const fw::SurfacePicture& picture) {
    for (int i = 0; i < int(frames_.size()); ++i)
      if (picture.bgrx == reference(i, picture.width, picture.height)) return i;
    return -1;
  }
  std::vector<int> frames_painted() {
    std::vector<int> out;
    for (const auto& p : paints()) out.push_back(frame_of(*p.picture));
    return out;
  }

  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::unique_ptr<PreviewPlayer> player;

 private:
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::vector<media::FakeVideoReader::Frame> frames_;
  std::map<std::tuple<int, std::uint32_t, std::uint32_t>, Bytes> references_;
  media::BgrxScaler scaler_;
};

TEST_F(PreviewPlayerTest, PlaysFromTheStartInOrderAndStopsOnAShownFrame) {
  make_player(frame_count_max);
  watch->hold_shown = true;
  player->start(0, 1, place);
  ASSERT_TRUE(wait_paints(1));
  {
    const Painted first = paints().front();
    EXPECT_EQ(first.place.x, 7);
    EXPECT_EQ(first.place.y, -3);
    EXPECT_EQ(first.place.width, 24u);
    EXPECT_EQ(first.place.height, 20u);
    ASSERT_EQ(first.picture->width, 24u);
    ASSERT_EQ(first.picture->height, 20u);
    EXPECT_EQ(first.picture->bgrx.size(), 24u * 20 * 4);
    EXPECT_EQ(frame_of(*first.picture), 0);
  }
  {
    std::lock_guard lock(watch->mutex);
    // The clock waits for the picture to be on the screen.
    EXPECT_TRUE(watch->started.empty());
    watch->hold_shown = false;
  }
  run_held_shown();
  {
    std::lock_guard lock(watch->mutex);
    EXPECT_EQ(watch->started, std::vector<double>{0});
  }

  ASSERT_TRUE(wait_paints(6));
  const std::optional<double> stopped = player->stop();
  std::this_thread::sleep_for(200ms);  // a frame handed over as stop came
  const std::vector<int> painted = frames_painted();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(paints().size(), painted.size()) << "painted after stop";

  ASSERT_GE(painted.size(), 6u);
  EXPECT_EQ(painted.front(), 0);
  for (std::size_t i = 1; i < painted.size(); ++i) {
    EXPECT_GE(painted[i - 1], 0);
    EXPECT_GT(painted[i], painted[i - 1]) << "paint " << i;
  }
  for (const auto& p : paints()) {
    EXPECT_EQ(p.place.x, 7);
    EXPECT_EQ(p.picture->width, 24u);
  }
  ASSERT_TRUE(stopped);
  // The fifth paint's shown had run before stop was asked; the sixth's may not have.
  const auto shown = std::find_if(painted.begin(), painted.end(),
                                  [&](int i) { return std::abs(frame_start_ms(i) - *stopped) < 1e-6; });
  ASSERT_NE(shown, painted.end()) << *stopped << " is no painted frame's time";
  EXPECT_GE(shown - painted.begin(), 4);

  // A start behind where it is goes back.
  player->start(0, 1, place);
  ASSERT_TRUE(wait_paints(painted.size() + 1));
  EXPECT_EQ(frame_of(*paints()[painted.size()].picture), 0);
}

TEST_F(PreviewPlayerTest, StopBeforeTheFirstFrameIsShownGivesNoneAndALateShownStartsNothing) {
  make_player(30);
  watch->hold_shown = true;
  player->start(0, 1, place);
  ASSERT_TRUE(wait_paints(1));
  EXPECT_EQ(player->stop(), std::nullopt);
  run_held_shown();
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(watch->mutex);
  EXPECT_TRUE(watch->started.empty());
  EXPECT_EQ(watch->paints.size(), 1u);
}

TEST_F(PreviewPlayerTest, StartShowsTheFrameBeginningAtOrBeforeItsTime) {
  // Key frames every 10: a seek lands up to 9 frames early and decodes on.
  struct Case {
    const char* name;
    double at_ms;
    int frame;
  } cases[] = {
      {"the start", 0, 0},
      {"inside a key frame", 10 * frame_ms + 5, 10},
      {"exactly a frame's start", frame_start_ms(15), 15},
      {"inside a frame past a key frame", frame_start_ms(15) + 5, 15},
      {"just before a key frame", frame_start_ms(20) - 1, 19},
      {"before time zero", -50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch = std::make_shared<Watch>();
    make_player(40, 10);
    player->start(c.at_ms, 1, place);
    ASSERT_TRUE(wait_for([](const Watch& w) { return !w.started.empty(); }));
    EXPECT_EQ(frame_of(*paints().front().picture), c.frame);
    std::lock_guard lock(watch->mutex);
    EXPECT_DOUBLE_EQ(watch->started.front(), std::max(0.0, c.at_ms));
    player.reset();
  }
}

// The player has read frame 0 when a stop comes before it is shown; a start ahead of it decodes
// on, a start too far ahead seeks.
TEST_F(PreviewPlayerTest, RestartAheadOfTheReadFrameShowsTheFrameOfItsTime) {
  struct Case {
    const char* name;
    double at_ms;
    int frame;
  } cases[] = {
      {"the next frame", frame_start_ms(1), 1},
      {"a few frames on", frame_start_ms(3) + 5, 3},
      {"beyond decoding on", frame_start_ms(95) + 5, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch = std::make_shared<Watch>();
    watch->hold_shown = true;
    make_player(frame_count_max);
    player->start(0, 1, place);
    ASSERT_TRUE(wait_paints(1));
    player->stop();
    {
      std::lock_guard lock(watch->mutex);
      watch->hold_shown = false;
    }
    player->start(c.at_ms, 1, place);
    ASSERT_TRUE(wait_for([](const Watch& w) { return !w.started.empty(); }));
    EXPECT_EQ(frame_of(*paints()[1].picture), c.frame);
    player.reset();
  }
}

// A restart at the frame already read and scaled must not decode on past it.
TEST_F(PreviewPlayerTest, RestartAtTheReadFrameShowsThatFrame) {
  for (double at_ms : {0.0, 5.0}) {
    SCOPED_TRACE(at_ms);
    watch = std::make_shared<Watch>();
    watch->hold_shown = true;
    make_player(30);
    player->start(0, 1, place);
    ASSERT_TRUE(wait_paints(1));
    player->stop();
    {
      std::lock_guard lock(watch->mutex);
      watch->hold_shown = false;
    }
    player->start(at_ms, 1, place);
    ASSERT_TRUE(wait_for([](const Watch& w) { return !w.started.empty(); }));
    EXPECT_EQ(frame_of(*paints()[1].picture), 0);
    player.reset();
  }
}

TEST_F(PreviewPlayerTest, EndsOnceAfterTheLastFrameAndPlaysAgainFromTheStart) {
  make_player(4);
  player->start(0, 1, place);
  ASSERT_TRUE(wait_for([](const Watch& w) { return w.ended > 0; }));
  std::this_thread::sleep_for(300ms);
  const std::vector<int> painted = frames_painted();
  {
    std::lock_guard lock(watch->mutex);
    EXPECT_EQ(watch->ended, 1);
    EXPECT_EQ(watch->paints_at_end, painted.size()) << "painted after the end";
    EXPECT_EQ(watch->started.size(), 1u);
  }
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(painted.front(), 0);
  EXPECT_TRUE(std::is_sorted(painted.begin(), painted.end()));
  EXPECT_LE(painted.back(), 3);

  player->start(0, 1, place);
  ASSERT_TRUE(wait_for([](const Watch& w) { return w.ended > 1; }));
  EXPECT_EQ(frame_of(*paints()[painted.size()].picture), 0);
  std::lock_guard lock(watch->mutex);
  EXPECT_EQ(watch->started.size(), 2u);
  EXPECT_EQ(watch->ended, 2);
}

TEST_F(PreviewPlayerTest, NewPlaceSizesTheFollowingPictures) {
  make_player(frame_count_max);
  player->start(0, 1, place);
  ASSERT_TRUE(wait_paints(1));
  player->set_place({-4, 9, 12, 8});
  ASSERT_TRUE(wait_for([](const Watch& w) { return w.paints.back().picture->width == 12; }));
  player->stop();
  const Painted last = paints().back();
  EXPECT_EQ(last.place.x, -4);
  EXPECT_EQ(last.place.y, 9);
  EXPECT_EQ(last.picture->height, 8u);
  EXPECT_GT(frame_of(*last.picture), 0);
}

TEST_F(PreviewPlayerTest, OverlayOfThePictureSizeIsBlendedAtItsCropOnly) {
  const Crop crop{5, 4, 6, 3};
  struct Case {
    const char* name;
    std::uint32_t width, height;
    bool blended;
  } cases[] = {
      {"the place's size", 24, 20, true},
      {"another width", 23, 20, false},
      {"another height", 24, 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch = std::make_shared<Watch>();
    make_player(frame_count_max);
    PreviewOverlay overlay{c.width, c.height, 0, {{crop, {}}}};
    for (std::uint32_t i = 0; i < crop.w * crop.h; ++i)
      overlay.crops[0].pixels.insert(overlay.crops[0].pixels.end(), {255, 0, 0, 255});
    player->set_overlay(std::make_shared<const PreviewOverlay>(std::move(overlay)));
    player->start(0, 1, place);
    // The first picture, and one painted on the clock.
    ASSERT_TRUE(wait_paints(2));
    player->stop();
    for (const auto& p : paints()) {
      const fw::SurfacePicture& pic = *p.picture;
      ASSERT_EQ(pic.width, 24u);
      ASSERT_EQ(pic.height, 20u);
      int frame = -1;
      if (c.blended) {
        // Told apart by a corner the crop leaves.
        for (int i = 0; i < frame_count_max && frame < 0; ++i)
          if (std::equal(pic.bgrx.begin(), pic.bgrx.begin() + 4, reference(i, 24, 20).begin())) frame = i;
      } else {
        frame = frame_of(pic);
      }
      ASSERT_GE(frame, 0);
      const Bytes& plain = reference(frame, 24, 20);
      for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 24; ++x) {
          const std::size_t at = (std::size_t{y} * 24 + x) * 4;
          const bool inside = c.blended && x >= crop.x && x < crop.x + crop.w && y >= crop.y && y < crop.y + crop.h;
          const Bytes got(pic.bgrx.begin() + at, pic.bgrx.begin() + at + 4);
          const Bytes want = inside ? Bytes{0, 0, 255, plain[at + 3]} : Bytes(plain.begin() + at, plain.begin() + at + 4);
          ASSERT_EQ(got, want) << "frame " << frame << " at " << x << "," << y;
        }
    }
    player.reset();
  }
}

}  // namespace
// Overlay messages are read on the pool, so they may be done out of their order: the one that
// came last stays, and none taken before its window went brings the window's preview back.
TEST(PreviewOverlays, TheLastToArriveStaysAndAGoneWindowGetsNone) {
  auto overlay_at = [](double source_ms) {
    ExportFrame frame;
    frame.source_ms = source_ms;
    frame.crop = {0, 0, 1, 1};
    frame.pixels = {1, 2, 3, 4};
    return frame;
  };
  const std::string label = "video-overlay-order";
  const auto first = preview_overlay_number(), second = preview_overlay_number();
  ASSERT_TRUE(preview_overlay(label, overlay_at(20), 64, 32, second));
  ASSERT_TRUE(preview_overlay(label, overlay_at(10), 64, 32, first));
  ASSERT_TRUE(preview_overlay_of(label));
  EXPECT_EQ(preview_overlay_of(label)->source_ms, 20);
  EXPECT_EQ(preview_overlay_of(label)->crops.size(), 1u);

  const auto before_it_went = preview_overlay_number();
  preview_forget(label);
  ASSERT_TRUE(preview_overlay(label, overlay_at(30), 64, 32, before_it_went));
  EXPECT_FALSE(preview_overlay_of(label));
  // A window of that name opened again takes the overlays sent to it.
  ASSERT_TRUE(preview_overlay(label, overlay_at(40), 64, 32, preview_overlay_number()));
  ASSERT_TRUE(preview_overlay_of(label));
  EXPECT_EQ(preview_overlay_of(label)->source_ms, 40);
  preview_forget(label);
}

}  // namespace kelvo::video
