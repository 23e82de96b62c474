// The object tracker: its start, the point flow's consensus, the texture template search, screen
// mode's choice, the network's re-detection on chosen head outputs, and whole runs over a master
// written by our encoder and over scenes seen by the designed stand-in models.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "src/recording/encoder.h"
#include "src/tracker/flow.h"
#include "src/tracker/tracker.h"

std::string_view kelvo_tracker_test_model(std::string_view name);

namespace kelvo::tracker {
namespace {

// Masters and frames made here are free to use any rate; their frames are this far apart.
constexpr std::int64_t fixture_frame = 333333;

namespace fs = std::filesystem;
using neural::Tensor;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---- scenes ----

double hash01(long x, long y, unsigned long salt = 0) {
  unsigned long h = static_cast<unsigned long>(x) * 374761393ul + static_cast<unsigned long>(y) * 668265263ul +
                    salt * 2246822519ul;
  h = (h ^ (h >> 13)) * 1274126177ul;
  return static_cast<double>((h ^ (h >> 16)) & 0xffff) / 65536.0;
}

// Smooth value noise over a grid of `cell` px, 0..1.
double smooth(double x, double y, double cell, unsigned long salt = 0) {
  const double fx = x / cell, fy = y / cell;
  const long ix = long(std::floor(fx)), iy = long(std::floor(fy));
  double ax = fx - ix, ay = fy - iy;
  ax = ax * ax * (3 - 2 * ax);
  ay = ay * ay * (3 - 2 * ay);
  return (hash01(ix, iy, salt) * (1 - ax) + hash01(ix + 1, iy, salt) * ax) * (1 - ay) +
         (hash01(ix, iy + 1, salt) * (1 - ax) + hash01(ix + 1, iy + 1, salt) * ax) * ay;
}

std::uint8_t byte(double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// A frame from its level 0, the other levels as the frame source makes them.
TrackFrame frame_of(GrayImage gray2, bool color = false) {
  TrackFrame f;
  f.gray4 = box_downscale(gray2, 2);
  f.gray8 = box_downscale(gray2, 4);
  f.gray16 = box_downscale(f.gray8, 2);
  if (color) {
    fw::Bytes c(gray2.data.size() * 3);
    for (std::size_t i = 0; i < gray2.data.size(); ++i) c[3 * i] = c[3 * i + 1] = c[3 * i + 2] = gray2.data[i];
    f.color = std::move(c);
  }
  f.gray2 = std::move(gray2);
  return f;
}

using Shade = std::function<double(long, long)>;

GrayImage gray_of(std::size_t w, std::size_t h, const Shade& shade) {
  GrayImage g{w, h, fw::Bytes(w * h)};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) g.data[y * w + x] = byte(shade(long(x), long(y)));
  return g;
}

// Broad shapes and pixel detail, 28..228, drawn moved by (sx, sy) whole level-0 px.
Shade texture(long sx = 0, long sy = 0) {
  return [=](long x, long y) {
    return 128 + 140 * (smooth(double(x - sx), double(y - sy), 8) - 0.5) + 60 * (hash01(x - sx, y - sy, 7) - 0.5);
  };
}

Shade flat(double v) {
  return [=](long, long) { return v; };
}

TrackFrame textured(std::size_t w, std::size_t h, long sx = 0, long sy = 0, double add = 0, bool color = false) {
  const Shade t = texture(sx, sy);
  return frame_of(gray_of(w, h, [&](long x, long y) { return t(x, y) + add; }), color);
}

// The stand-in models (embed_assets --raw), loaded once for the whole run.
const neural::TrackerModelsCell& standins() {
  static const neural::TrackerModelsCell cell(
      {kelvo_tracker_test_model("backbone.onnx"), kelvo_tracker_test_model("head.onnx")});
  return cell;
}

ObjectTracker start(const TrackFrame& frame, TrackBox box, bool object = false) {
  auto tracker = ObjectTracker::init(frame, box, object, standins());
  EXPECT_TRUE(tracker) << tracker.error();
  if (!tracker) std::abort();
  return std::move(*tracker);
}

// ---- start ----

TEST(ObjectTrackerStart, TextureWindowAndPatches) {
  struct Case {
    const char* what;
    TrackBox box;
    bool textured;
    std::size_t fx, fy, fw, fh;  // fine patch
    std::size_t cx, cy, cw, ch;  // coarse patch (0 × 0 when none)
    std::optional<TrackStep> next;  // the first step, on a 1-px move; none for a box the job never starts
  };
  const Case cases[] = {
      // hw = 41: k = 1 reaches a deviation of 4 on texture.
      {"textured", {300, 200, 40, 40}, true, 139, 89, 42, 42, 35, 23, 10, 9, TrackStep{2, 0, 1, 1, true}},
      // Uniform: every scale below 4, the k = 3 window is kept. It has no points and matches no
      // texture: hidden.
      {"uniform", {300, 200, 40, 40}, false, 98, 48, 124, 124, 25, 12, 30, 31, TrackStep{0, 0, 1, 1, false}},
      // Clipped to 4 px at the right edge: a fine patch, nothing at 1/8 even rounded outwards.
      // Without a template its start sample stays found, so with too few points to follow the box
      // stays visible where it was.
      {"edge", {648, 200, 0, 40}, true, 316, 89, 4, 42, 0, 0, 0, 0, TrackStep{0, 0, 1, 1, true}},
      {"outside", {5000, 200, 40, 40}, true, 0, 0, 0, 0, 0, 0, 0, 0, TrackStep{0, 0, 1, 1, true}},
      {"not finite", {nan, 200, 40, 40}, true, 0, 0, 0, 0, 0, 0, 0, 0},
      {"infinite size", {300, 200, std::numeric_limits<double>::infinity(), 40}, true, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrackFrame frame = c.textured ? textured(320, 240) : frame_of(gray_of(320, 240, flat(90)));
    ObjectTracker t = start(frame, c.box);
    const auto& tp = t.texture();
    EXPECT_EQ(tp.fine_patch->x, c.fx);
    EXPECT_EQ(tp.fine_patch->y, c.fy);
    EXPECT_EQ(tp.fine_patch->width, c.fw);
    EXPECT_EQ(tp.fine_patch->height, c.fh);
    EXPECT_EQ(tp.coarse_patch->x, c.cx);
    EXPECT_EQ(tp.coarse_patch->y, c.cy);
    EXPECT_EQ(tp.coarse_patch->width, c.cw);
    EXPECT_EQ(tp.coarse_patch->height, c.ch);
    const bool coarse = c.cw > 0;
    EXPECT_EQ(tp.no_template, !coarse);
    EXPECT_EQ(tp.prev_coarse.empty(), !coarse);
    if (c.fw > 0) {
      // The fine patch holds the frame's bytes.
      EXPECT_EQ(tp.fine_patch->pixels[0], frame.gray2.data[c.fy * 320 + c.fx]);
    }
    // The start state: the anchor sample.
    EXPECT_EQ(t.last(), TrackStep{});
    EXPECT_TRUE(tp.template_sample.found);
    EXPECT_EQ(t.flow().flow_scale, 1);
    EXPECT_FALSE(t.network());
    if (c.next) {
      auto step = t.step(textured(320, 240, 1, 0));
      ASSERT_TRUE(step) << step.error();
      EXPECT_EQ(*step, *c.next);
    }
  }
}

TEST(ObjectTrackerStart, ObjectModePadColourAndNetworkPart) {
  // Left half (10, 20, 30), right half (30, 40, 50): means (20, 30, 40).
  TrackFrame frame = textured(320, 240, 0, 0, 0, true);
  for (std::size_t i = 0; i < 320 * 240; ++i) {
    const bool left = i % 320 < 160;
    (*frame.color)[3 * i] = left ? 10 : 30;
    (*frame.color)[3 * i + 1] = left ? 20 : 40;
    (*frame.color)[3 * i + 2] = left ? 30 : 50;
  }
  const TrackBox box{192, 112, 128, 96};
  ObjectTracker t = start(frame, box, true);
  ASSERT_TRUE(t.network());
  const auto& net = *t.network();
  EXPECT_EQ(net.pad_color, (std::array<float, 3>{20, 30, 40}));
  EXPECT_EQ(net.net_center.x, 128);
  EXPECT_EQ(net.net_center.y, 80);
  EXPECT_EQ(net.net_size.w, 64);
  EXPECT_EQ(net.net_size.h, 48);
  EXPECT_EQ(neural::shape(*net.template_features), (std::vector<int>{1, 96, 8, 8}));
  EXPECT_EQ(net.models, *standins().get());

  // Without colour: the grey mean in all three channels.
  TrackFrame grey = frame_of(gray_of(320, 240, [](long x, long) { return x < 160 ? 100 : 110; }));
  ObjectTracker g = start(grey, box, true);
  EXPECT_EQ(g.network()->pad_color, (std::array<float, 3>{105, 105, 105}));
}

TEST(ObjectTrackerStart, ModelFailuresAndCropFailures) {
  std::string corrupt(kelvo_tracker_test_model("backbone.onnx"));
  corrupt.resize(corrupt.size() / 3);
  const neural::TrackerModelsCell broken({corrupt, kelvo_tracker_test_model("head.onnx")});
  const TrackFrame frame = textured(320, 240);
  const TrackBox box{192, 112, 128, 128};
  auto first = ObjectTracker::init(frame, box, true, broken);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Could not load the object tracker: ", 0), 0u) << first.error();
  EXPECT_EQ(first.error(), broken.get().error());
  auto second = ObjectTracker::init(frame, box, true, broken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // Screen mode never touches the models.
  auto screen = ObjectTracker::init(frame, box, false, broken);
  ASSERT_TRUE(screen) << screen.error();
  auto moved = screen->step(textured(320, 240, 2, 0));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (TrackStep{4, 0, 1, 1, true}));

  // A frame whose grey bytes fall short of its size: the template crop fails.
  TrackFrame cut = frame;
  cut.gray2.data.resize(100);
  auto bad = ObjectTracker::init(cut, box, true, standins());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Could not initialize object tracking: the frame's grey level is smaller than its size");
}

TEST(ObjectTrackerClone, AndItsSourceShareNoState) {
  const TrackBox box{192, 112, 128, 128};
  ObjectTracker object = start(textured(320, 240), box, true);
  ObjectTracker object_copy = object.clone();
  // Shared read-only parts.
  EXPECT_EQ(object_copy.texture().fine_patch.get(), object.texture().fine_patch.get());
  EXPECT_EQ(object_copy.texture().coarse_patch.get(), object.texture().coarse_patch.get());
  EXPECT_EQ(object_copy.network()->template_features.get(), object.network()->template_features.get());
  EXPECT_EQ(object_copy.network()->models.get(), object.network()->models.get());
  // Owned parts are copies.
  EXPECT_NE(object_copy.texture().prev_coarse.data(), object.texture().prev_coarse.data());
  EXPECT_NE(object_copy.flow().flow_frame.gray2.data.data(), object.flow().flow_frame.gray2.data.data());
  EXPECT_NE(object_copy.flow().points.data(), object.flow().points.data());

  // A copy forward to the right, its source backward to the left: each follows its own motion.
  ObjectTracker source = start(textured(320, 240), box);
  ObjectTracker copy = source.clone();
  const auto fresh_points = source.flow().points;
  ASSERT_GE(fresh_points.size(), 20u);
  for (long k = 1; k <= 3; ++k) {
    auto f = copy.step(textured(320, 240, 3 * k, 0));
    ASSERT_TRUE(f) << f.error();
    EXPECT_NEAR(f->dx, 6.0 * k, 0.5) << k;
  }
  EXPECT_EQ(source.flow().points.size(), fresh_points.size());
  EXPECT_EQ(source.flow().flow_center.x, 128);
  EXPECT_EQ(source.texture().template_offset.x, 0);
  EXPECT_EQ(source.texture().prev_coarse, textured(320, 240).gray8.data);
  EXPECT_EQ(source.flow().flow_frame.gray2.data, textured(320, 240).gray2.data);
  const auto copy_center = copy.flow().flow_center;
  const auto copy_coarse = copy.texture().prev_coarse;
  for (long k = 1; k <= 3; ++k) {
    auto b = source.step(textured(320, 240, -2 * k, 0));
    ASSERT_TRUE(b) << b.error();
    EXPECT_NEAR(b->dx, -4.0 * k, 0.5) << k;
  }
  EXPECT_EQ(copy.flow().flow_center.x, copy_center.x);
  EXPECT_EQ(copy.texture().prev_coarse, copy_coarse);
  EXPECT_EQ(copy.last().dx, 18);
}

// ---- the point flow's consensus ----

std::vector<Point> moved(const std::vector<Point>& p, const std::function<Point(Point)>& f) {
  std::vector<Point> q;
  for (const Point& x : p) q.push_back(f(x));
  return q;
}

TEST(ObjectTrackerFlowFit, InliersNeededOfKeptPairs) {
  // 30 points: need = 10. Inliers move by (1, 0); every other pair moves its own far way.
  struct Case {
    int inliers, others;
    bool ok;
  };
  const Case cases[] = {{10, 10, true}, {9, 10, false}, {10, 11, false}, {10, 0, true}, {4, 0, false}, {20, 20, true}};
  for (const Case& c : cases) {
    std::vector<Point> p, q;
    for (int i = 0; i < c.inliers; ++i) {
      p.push_back({100.0 + 7 * (i % 5), 80.0 + 9 * (i / 5)});
      q.push_back({p.back().x + 1, p.back().y});
    }
    for (int i = 0; i < c.others; ++i) {
      p.push_back({110.0 + i, 90.0});
      q.push_back({p.back().x + 10 * (i + 2), p.back().y - 5 * (i + 2)});
    }
    const std::size_t points = c.inliers == 20 ? 60 : 30;  // 60 points: need 20
    const FlowFit fit = fit_flow(p, q, points, 1, {100, 100}, {120, 100});
    EXPECT_EQ(fit.ok, c.ok) << c.inliers << " of " << c.inliers + c.others;
    if (fit.ok) {
      EXPECT_EQ(fit.inliers.size(), std::size_t(c.inliers));
      EXPECT_NEAR(fit.center.x, 121, 1e-9);
      EXPECT_NEAR(fit.center.y, 100, 1e-9);
      EXPECT_EQ(fit.scale, 1);
    }
  }
  EXPECT_FALSE(fit_flow({}, {}, 0, 1, {100, 100}, {0, 0}).ok);  // no points: need is 5
}

TEST(ObjectTrackerFlowFit, ScaleLimitsAndThePureTranslationSpread) {
  // Five points around (100, 100) at `r`, moved to (110, 100) scaled by num/den exactly.
  struct Case {
    double r, num;  // q' = p' · num / r
    bool ok;
    double scale;
  };
  const Case cases[] = {
      {10, 9, true, 0.9},   {10, 11, true, 1.1},    {10, 8.9, false, 0}, {10, 11.1, false, 0},
      {10, 10, true, 1},    // S = 400 > 125: fitted
      {5, 5.4, true, 1},    // S = 100 ≤ 125: a pure translation even though the points moved apart
      {6, 6.48, true, 1.08},  // S = 144 > 125: the scale shows
  };
  for (const Case& c : cases) {
    const std::vector<Point> p{{100 - c.r, 100}, {100 + c.r, 100}, {100, 100 - c.r}, {100, 100 + c.r}, {100, 100}};
    const auto q = moved(p, [&](Point x) { return Point{110 + (x.x - 100) / c.r * c.num, 100 + (x.y - 100) / c.r * c.num}; });
    const FlowFit fit = fit_flow(p, q, 5, 1, {200, 200}, {100, 120});
    ASSERT_EQ(fit.ok, c.ok) << c.r << " → " << c.num;
    if (!fit.ok) continue;
    EXPECT_NEAR(fit.scale, c.scale, 1e-12) << c.r << " → " << c.num;
    EXPECT_NEAR(fit.center.x, 110, 1e-9);
    EXPECT_NEAR(fit.center.y, 100 + 20 * fit.scale, 1e-9);  // the centre 20 px below, scaled about the points
  }
}

// ---- screen mode's choice ----

TEST(ObjectTrackerScreenFollow, TemplateAgainstFlow) {
  struct Case {
    bool found, flow_ok;
    double scale;
    Point t, flow;
    ScreenFollow follow;
  };
  const Case cases[] = {
      {true, true, 1.04, {15.8, 0}, {0, 0}, ScreenFollow::texture},  // 7.9 px apart
      {true, true, 1.04, {16, 0}, {0, 0}, ScreenFollow::flow},       // 8.0 px
      {true, true, 1.05, {0, 0}, {0, 0}, ScreenFollow::flow},
      {true, true, 0.95, {0, 0}, {0, 0}, ScreenFollow::flow},
      {true, true, 0.96, {10, 6}, {5.5, 2.5}, ScreenFollow::texture},
      {true, true, 1, {0, 0}, {nan, 0}, ScreenFollow::flow},
      {true, false, 2, {40, 0}, {0, 0}, ScreenFollow::texture},
      {false, true, 1, {40, 0}, {0, 0}, ScreenFollow::flow},
      {false, false, 1, {40, 0}, {0, 0}, ScreenFollow::hidden},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screen_follow(c.found, c.flow_ok, c.scale, c.t, c.flow), c.follow)
        << c.found << c.flow_ok << " scale " << c.scale << " t " << c.t.x << " flow " << c.flow.x;
}

// ---- the texture template search ----

// The box of these searches: window [84, 176) × [67, 133) at level 0, coarse patch 23 × 16 at (21, 17).
constexpr TrackBox search_box{200, 160, 120, 80};

TEST(ObjectTrackerTemplate, FindsAShiftAndRefinesToThePixel) {
  ObjectTracker t = start(textured(320, 240), search_box);
  ASSERT_EQ(t.texture().coarse_patch->width, 23u);
  ASSERT_EQ(t.texture().coarse_patch->height, 16u);
  struct Case {
    long sx, sy;
  };
  Point previous{0, 0};
  for (const Case& c : {Case{5, -3}, Case{9, -1}, Case{30, 12}, Case{-20, 7}}) {
    t.search_template(textured(320, 240, c.sx, c.sy));
    const auto& tp = t.texture();
    ASSERT_TRUE(tp.template_sample.found) << c.sx << "," << c.sy;
    EXPECT_NEAR(tp.template_offset.x, c.sx, 0.25);
    EXPECT_NEAR(tp.template_offset.y, c.sy, 0.25);
    EXPECT_EQ(tp.template_sample.dx, 2.0 * c.sx);
    EXPECT_EQ(tp.template_sample.dy, 2.0 * c.sy);
    EXPECT_NEAR(tp.template_velocity.x, c.sx - previous.x, 0.5);  // a find after a find
    previous = tp.template_offset;
  }
  EXPECT_EQ(t.texture().template_misses, 0u);
}

TEST(ObjectTrackerTemplate, RefinedScoreOfTenIsTheLimit) {
  struct Case {
    double add;
    bool found;
  };
  for (const Case& c : {Case{10, true}, Case{11, false}, Case{-10, true}}) {
    ObjectTracker t = start(textured(320, 240), search_box);
    t.search_template(textured(320, 240, 0, 0, c.add));
    EXPECT_EQ(t.texture().template_sample.found, c.found) << c.add;
    EXPECT_EQ(t.texture().template_misses, c.found ? 0u : 1u) << c.add;
  }
}

TEST(ObjectTrackerTemplate, AFrameUnchangedAroundThePatchKeepsTheAnswer) {
  ObjectTracker t = start(textured(320, 240), search_box);
  const TrackFrame covered = frame_of(gray_of(320, 240, flat(128)));
  t.search_template(covered);
  ASSERT_FALSE(t.texture().template_sample.found);
  ASSERT_EQ(t.texture().template_misses, 1u);
  // The same flat frame again: no search, the miss stands and is not counted twice.
  t.search_template(covered);
  EXPECT_FALSE(t.texture().template_sample.found);
  EXPECT_EQ(t.texture().template_misses, 1u);

  // Locked and moving: the same frame again keeps the find and stops the motion.
  ObjectTracker locked = start(textured(320, 240), search_box);
  const TrackFrame moved = textured(320, 240, 5, 0);
  locked.search_template(moved);
  const ObjectTracker::TemplatePart found = locked.texture();
  ASSERT_TRUE(found.template_sample.found);
  ASSERT_NEAR(found.template_velocity.x, 5, 0.25);
  locked.search_template(moved);
  const ObjectTracker::TemplatePart& kept = locked.texture();
  EXPECT_EQ(kept.template_velocity.x, 0);
  EXPECT_EQ(kept.template_velocity.y, 0);
  EXPECT_EQ(kept.template_offset.x, found.template_offset.x);
  EXPECT_EQ(kept.template_offset.y, found.template_offset.y);
  EXPECT_TRUE(kept.template_sample.found);
  EXPECT_EQ(kept.template_sample.dx, found.template_sample.dx);
  EXPECT_EQ(kept.template_sample.dy, found.template_sample.dy);
}

// The frame of `anchor` with its half-resolution level replaced by `gray2` and its coarse level
// kept but for one far corner pixel: the coarse match at no shift stays exact while the fine
// content has moved.
TrackFrame fine_moved(const TrackFrame& anchor, GrayImage gray2) {
  TrackFrame f = frame_of(std::move(gray2));
  f.gray8 = anchor.gray8;
  f.gray8.data[0] ^= 0xff;
  return f;
}

// Smooth shapes only, moved by a fraction of a pixel: a mismatch under a pixel scores low.
GrayImage smooth_shapes(double sx, double sy) {
  return gray_of(320, 240, [=](long x, long y) { return 128 + 120 * (smooth(x - sx, y - sy, 12) - 0.5); });
}

TEST(ObjectTrackerTemplate, NoSubPixelCorrectionAtTheGridEdge) {
  // Refined around no shift, a move of 3.4 px has its best at the grid's last cell (3) and no
  // neighbour beyond it; the other axis, inside the grid, is corrected towards its 0.3.
  struct Case {
    double sx, sy;
  };
  for (const Case& c : {Case{3.4, 0.3}, Case{-3.4, 0.3}, Case{0.3, 3.4}, Case{0.3, -3.4}}) {
    SCOPED_TRACE(testing::Message() << c.sx << "," << c.sy);
    const TrackFrame anchor = frame_of(smooth_shapes(0, 0));
    ObjectTracker t = start(anchor, search_box);
    t.search_template(fine_moved(anchor, smooth_shapes(c.sx, c.sy)));
    const auto& tp = t.texture();
    ASSERT_TRUE(tp.template_sample.found);
    for (const auto& [moved, offset] : {std::pair{c.sx, tp.template_offset.x}, std::pair{c.sy, tp.template_offset.y}}) {
      if (std::abs(moved) > 3) {
        EXPECT_EQ(offset, std::trunc(moved));
      } else {
        EXPECT_GT(offset, 0.1);
        EXPECT_LT(offset, 0.5);
      }
    }
  }
}

// Level 0 made of one 48-px-wide period of texture repeated across, each period `step` grey levels
// brighter than the one before: the patch one period away scores exactly `step`.
TrackFrame staircase(double step) {
  return frame_of(gray_of(320, 240, [=](long x, long y) {
    return 60 + 60 * hash01(x % 48, y, 3) + 90 * (smooth(double(x % 48), double(y), 8) - 0.5) + step * double(x / 48);
  }));
}

TEST(ObjectTrackerTemplate, AmbiguityBandOfSixAfterAMiss) {
  // One period is 12 coarse px, at least half a patch (11) away and within the radius after a
  // miss (23/2 + 5 = 16).
  struct Case {
    double step;
    bool found;
  };
  for (const Case& c : {Case{6, false}, Case{7, true}, Case{20, true}}) {
    SCOPED_TRACE(c.step);
    const TrackFrame scene = staircase(c.step);
    ObjectTracker t = start(scene, search_box);
    // The window covered, the rest as it was: a miss, and no whole-image shift.
    TrackFrame covered = scene;
    for (std::size_t y = 60; y < 140; ++y)
      for (std::size_t x = 80; x < 180; ++x) covered.gray2.data[y * 320 + x] = 128;
    t.search_template(frame_of(std::move(covered.gray2)));
    ASSERT_EQ(t.texture().template_misses, 1u);
    t.search_template(scene);
    EXPECT_EQ(t.texture().template_sample.found, c.found);
    if (c.found) {
      EXPECT_NEAR(t.texture().template_offset.x, 0, 0.25);
    }
  }
  // While locked with the best at the prediction, no ambiguity test: a step of 6 is found.
  ObjectTracker fresh = start(staircase(6), search_box);
  TrackFrame brighter = staircase(6);
  for (auto& v : brighter.gray2.data) v = std::uint8_t(v + 1);
  brighter = frame_of(std::move(brighter.gray2));
  fresh.search_template(brighter);
  EXPECT_TRUE(fresh.texture().template_sample.found);
}

TEST(ObjectTrackerTemplate, APerfectMatchAtThePredictionIsRefinedThereWhileLocked) {
  // Texture repeating every 12 coarse px: perfect matches lie left of the prediction too. Locked,
  // the one at the prediction is refined; after a miss the search finds the others and the
  // ambiguity test rejects them all.
  struct Case {
    bool missed_before;
    bool found;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.missed_before);
    const TrackFrame scene = staircase(0);
    ObjectTracker t = start(scene, search_box);
    if (c.missed_before) {
      TrackFrame covered = scene;
      for (std::size_t y = 60; y < 140; ++y)
        for (std::size_t x = 80; x < 180; ++x) covered.gray2.data[y * 320 + x] = 128;
      t.search_template(frame_of(std::move(covered.gray2)));
      ASSERT_EQ(t.texture().template_misses, 1u);
    }
    // Changed only in the bottom rows, far below the patch: searched, and matched exactly at no shift.
    TrackFrame next = scene;
    for (std::size_t i = 220 * 320; i < next.gray2.data.size(); ++i) next.gray2.data[i] = 128;
    t.search_template(frame_of(std::move(next.gray2)));
    EXPECT_EQ(t.texture().template_sample.found, c.found);
    if (c.found) {
      EXPECT_NEAR(t.texture().template_offset.x, 0, 0.5);
      EXPECT_NEAR(t.texture().template_offset.y, 0, 0.5);
    }
  }
}

TEST(ObjectTrackerTemplate, FarMatchWithThePredictionMostlyOutsideIsAMiss) {
  // The content jumps 48 px right (found, velocity 48), then back: the prediction moves the patch a
  // further 48 px right, over the edge of a 216-px-wide frame (9 of 23 columns inside, under 40 %)
  // but not of a 240-px-wide one (15 of 23).
  struct Case {
    std::size_t width;
    bool found;
  };
  for (const Case& c : {Case{216, false}, Case{240, true}}) {
    SCOPED_TRACE(c.width);
    ObjectTracker t = start(textured(c.width, 240), search_box);
    t.search_template(textured(c.width, 240, 48, 0));
    ASSERT_TRUE(t.texture().template_sample.found);
    ASSERT_NEAR(t.texture().template_velocity.x, 48, 0.25);
    t.search_template(textured(c.width, 240));
    EXPECT_EQ(t.texture().template_sample.found, c.found);
    if (!c.found) {
      EXPECT_NEAR(t.texture().template_offset.x, 48, 0.25);  // kept
      EXPECT_EQ(t.texture().template_velocity.x, 0);
    }
  }
}

TEST(ObjectTrackerTemplate, RadiusAfterThreeMisses) {
  // After three misses the radius is 23/2 + 7 = 18 coarse px: 72 level-0 px is found, 76 is not.
  struct Case {
    long shift;
    bool found;
  };
  for (const Case& c : {Case{72, true}, Case{76, false}, Case{-72, true}, Case{-76, false}}) {
    SCOPED_TRACE(c.shift);
    ObjectTracker t = start(textured(400, 240), search_box);
    // Three different flat frames: three misses.
    for (double v : {120.0, 125.0, 130.0}) t.search_template(frame_of(gray_of(400, 240, flat(v))));
    ASSERT_EQ(t.texture().template_misses, 3u);
    t.search_template(textured(400, 240, c.shift, 0));
    EXPECT_EQ(t.texture().template_sample.found, c.found);
    if (c.found) {
      EXPECT_NEAR(t.texture().template_offset.x, c.shift, 0.25);
      EXPECT_EQ(t.texture().template_velocity.x, 0);  // a find after a miss
    } else {
      EXPECT_EQ(t.texture().template_misses, 4u);
    }
  }
}

TEST(ObjectTrackerTemplate, WhileLostThePredictionFollowsTheWholeImage) {
  // The whole frame moves 40 px while the box is lost: far outside the radius of a locked template
  // missed once (23/2 + 5 = 16 coarse px), but the global shift brings the prediction there.
  ObjectTracker t = start(textured(400, 240), search_box);
  TrackFrame covered = textured(400, 240);
  for (std::size_t y = 60; y < 140; ++y)
    for (std::size_t x = 80; x < 180; ++x) covered.gray2.data[y * 400 + x] = 128;
  covered = frame_of(std::move(covered.gray2));
  t.search_template(covered);
  ASSERT_EQ(t.texture().template_misses, 1u);
  t.search_template(textured(400, 240, 80, 0));
  EXPECT_TRUE(t.texture().template_sample.found);
  EXPECT_NEAR(t.texture().template_offset.x, 80, 0.25);
}

// ---- screen mode steps ----

TEST(ObjectTrackerStep, AnUnchangedFrameReturnsTheLastOutput) {
  ObjectTracker t = start(textured(320, 240), search_box);
  auto moved_frame = textured(320, 240, 4, 2);
  auto first = t.step(moved_frame);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->visible);
  EXPECT_NEAR(first->dx, 8, 0.5);
  EXPECT_NEAR(first->dy, 4, 0.5);
  // Different far from the box, the same around it: the same answer, and the flow keeps its frame.
  TrackFrame elsewhere = moved_frame;
  for (std::size_t y = 200; y < 240; ++y)
    for (std::size_t x = 0; x < 320; ++x) elsewhere.gray2.data[y * 320 + x] = 7;
  auto second = t.step(elsewhere);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(t.flow().flow_frame.gray2.data, moved_frame.gray2.data);
}

TEST(ObjectTrackerStep, OutputsAreHalfPixelsNeverNegativeZero) {
  ObjectTracker t = start(textured(320, 240), search_box);
  for (long k : {1L, 0L, -1L, -3L}) {
    auto s = t.step(textured(320, 240, k, -k, double(k & 1)));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(std::fmod(s->dx * 2, 1.0), 0.0);
    EXPECT_EQ(std::fmod(s->dy * 2, 1.0), 0.0);
    EXPECT_FALSE(std::signbit(s->dx) && s->dx == 0) << k;
    EXPECT_FALSE(std::signbit(s->dy) && s->dy == 0) << k;
    EXPECT_EQ(s->sx, 1);
    EXPECT_EQ(s->sy, 1);
  }
}

// ---- the network's re-detection, decoded ----

// Head outputs with every cell hopeless but the ones set.
struct Heads {
  Tensor cls = Tensor({1, 2, 15, 15}, CV_32F, cv::Scalar(0));
  Tensor box = Tensor({1, 4, 15, 15}, CV_32F, cv::Scalar(31.75f));
  Heads() {
    for (int i = 0; i < 225; ++i) cls.ptr<float>()[225 + i] = -20;
  }
  // A cell with raw score 1/(1 + e^−logit) and edge distances l, t, r, b.
  Heads& cell(int row, int col, float logit, float l = 31.75f, float t = 31.75f, float r = 31.75f, float b = 31.75f) {
    const int i = row * 15 + col;
    cls.ptr<float>()[225 + i] = logit;
    float* v = box.ptr<float>();
    v[i] = l, v[225 + i] = t, v[450 + i] = r, v[675 + i] = b;
    return *this;
  }
  std::vector<Tensor> outputs() const { return {cls, box}; }
};

float logit(double p) { return float(std::log(p / (1 - p))); }

// Net size 32 × 32: s_z = 64, scale_z = 127/64, and a 63.5-px box is the same size.
DetectionContext context(Point sc = {100, 100}, std::uint32_t misses = 0) { return {sc, {32, 32}, misses, 320, 240}; }

TEST(ObjectTrackerDetection, TrustNeedsTheRawScore) {
  struct Case {
    double score;
    std::uint32_t misses;
    bool trusted;
  };
  const Case cases[] = {{0.79, 0, false}, {0.81, 0, true}, {0.94, 1, false}, {0.96, 1, true},
                        {0.96, 3, true},  {0.999, 4, false}};
  for (const Case& c : cases) {
    auto d = decode_detection(Heads().cell(7, 7, logit(c.score)).cls, Heads().cell(7, 7, logit(c.score)).box,
                              context({100, 100}, c.misses));
    ASSERT_TRUE(d) << d.error();
    EXPECT_NEAR(d->score, c.score, 1e-6);
    EXPECT_EQ(d->trusted, c.trusted) << c.score << " after " << c.misses << " misses";
  }
  // The window makes the centre win over a stronger corner cell; its raw 0.79 is then too weak.
  Heads h;
  h.cell(7, 7, logit(0.79)).cell(0, 0, logit(0.999));
  auto d = decode_detection(h.cls, h.box, context());
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->center.x, 100, 1e-9);
  EXPECT_NEAR(d->score, 0.79, 1e-6);
  EXPECT_FALSE(d->trusted);
}

TEST(ObjectTrackerDetection, CentreGeometryAndReach) {
  // One cell is 16 / scale_z = 8.0631 px; (r − l)/2 moves the centre by that over scale_z.
  struct Case {
    const char* what;
    int row, col;
    float l, r;
    Point sc;
    double cx;
    bool trusted;
  };
  const Case cases[] = {
      {"centre", 7, 7, 31.75f, 31.75f, {100, 100}, 100, true},
      {"7.9 px", 7, 7, 31.75f - 7.9f * 127 / 64, 31.75f + 7.9f * 127 / 64, {100, 100}, 107.9, true},
      {"8 px exactly", 7, 7, 15.875f, 47.625f, {100, 100}, 108, false},
      {"one cell right", 7, 8, 31.75f, 31.75f, {100, 100}, 100 + 16 * 64.0 / 127, false},
      {"at x = 0", 7, 7, 31.75f, 31.75f, {0, 100}, 0, false},
      {"at x = W", 7, 7, 31.75f, 31.75f, {320, 100}, 320, false},
      {"just inside", 7, 7, 31.75f, 31.75f, {0.5, 100}, 0.5, true},
  };
  for (const Case& c : cases) {
    Heads h;
    h.cell(c.row, c.col, logit(0.99), c.l, 31.75f, c.r, 31.75f);
    auto d = decode_detection(h.cls, h.box, context(c.sc));
    ASSERT_TRUE(d) << c.what;
    EXPECT_NEAR(d->center.x, c.cx, 1e-5) << c.what;
    EXPECT_NEAR(d->center.y, c.sc.y, 1e-9) << c.what;
    EXPECT_EQ(d->trusted, c.trusted) << c.what;
  }
  // A net size of 60: the reach is 0.2 · 60 = 12.
  Heads h;
  h.cell(7, 7, logit(0.99), 31.75f - 10, 31.75f, 31.75f + 10, 31.75f);
  auto wide = decode_detection(h.cls, h.box, {{100, 100}, {60, 60}, 0, 320, 240});
  ASSERT_TRUE(wide);
  EXPECT_NEAR(wide->center.x - 100, 10 * 120 / 127.0, 1e-5);
  EXPECT_TRUE(wide->trusted);
}

TEST(ObjectTrackerDetection, SizeMovesPartwayTowardsTheBox) {
  // Same-size box: the size stays. A box twice as wide and high moves it by lr = 0.348 · penalty · score.
  Heads same;
  same.cell(7, 7, 30);
  auto s = decode_detection(same.cls, same.box, context());
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->size.w, 32, 1e-4);
  EXPECT_NEAR(s->size.h, 32, 1e-4);
  // Not square: a box of the known shape and size keeps both sides.
  const double scale_z = 127 / std::sqrt(70.0 * 50.0);
  Heads shaped;
  const float half_w = float(20 * scale_z), half_h = float(10 * scale_z);
  shaped.cell(7, 7, 30, half_w, half_h, half_w, half_h);
  auto k = decode_detection(shaped.cls, shaped.box, {{100, 100}, {40, 20}, 0, 320, 240});
  ASSERT_TRUE(k);
  EXPECT_NEAR(k->size.w, 40, 1e-4);
  EXPECT_NEAR(k->size.h, 20, 1e-4);
  Heads twice;
  twice.cell(7, 7, 30, 63.5f, 63.5f, 63.5f, 63.5f);
  auto t = decode_detection(twice.cls, twice.box, context());
  ASSERT_TRUE(t);
  const double lr = 0.348 * std::exp(-138e-3);  // rc = 1, zc = 2
  EXPECT_NEAR(t->size.w, lr * 64 + (1 - lr) * 32, 1e-4);
  EXPECT_GT(t->size.w, 32);
  EXPECT_LT(t->size.w, 64);
}

TEST(ObjectTrackerDetection, WrongOutputsAreErrors) {
  const Heads good;
  struct Case {
    const char* what;
    Tensor cls, box;
    std::string error;
  };
  Heads nothing;
  for (int i = 0; i < 900; ++i) nothing.box.ptr<float>()[i] = i % 2 ? nan : 0;  // no finite, positive box
  Heads nan_scores;
  for (int i = 0; i < 450; ++i) nan_scores.cls.ptr<float>()[i] = float(nan);
  const Case cases[] = {
      {"short classification", Tensor({1, 2, 15, 14}, CV_32F, cv::Scalar(0)), good.box, "Unexpected NanoTrack output shape"},
      {"long boxes", good.cls, Tensor({1, 4, 15, 16}, CV_32F, cv::Scalar(1)), "Unexpected NanoTrack output shape"},
      {"swapped", good.box, good.cls, "Unexpected NanoTrack output shape"},
      {"no finite box", good.cls, nothing.box, "No finite object prediction"},
      {"no finite score", nan_scores.cls, good.box, "No finite object prediction"},
      {"doubles", Tensor({1, 2, 15, 15}, CV_64F, cv::Scalar(0)), good.box, "Unexpected NanoTrack output type"},
  };
  for (const Case& c : cases) {
    auto d = decode_detection(c.cls, c.box, context());
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
}

// ---- object mode steps on chosen head outputs ----

// The box of these steps: 128 × 128 recording px centred on (256, 176); net size 64, scale_z 127/128.
constexpr TrackBox object_box{192, 112, 128, 128};
constexpr Point anchor_centre{128, 88};

// Records each search centre and answers with the given heads.
struct Network {
  std::vector<Point> centres;
  std::function<fw::Result<std::vector<Tensor>>()> answer;
  ObjectTracker::SearchRun run() {
    return [this](const TrackFrame&, Point c, double) {
      centres.push_back(c);
      return answer();
    };
  }
};

// A detection `dx` px right of the search centre with a size-keeping box.
std::vector<Tensor> right_of_centre(double dx, double score = 0.99) {
  const float shift = float(dx * 127 / 128);
  return Heads().cell(7, 7, logit(score), 31.75f - shift, 31.75f, 31.75f + shift, 31.75f).outputs();
}

TEST(ObjectTrackerNetworkStep, TrustedDetectionsHalfwayWithTheFlowWhollyWithout) {
  ObjectTracker t = start(textured(320, 240), object_box, true);
  Network net;
  net.answer = [] { return fw::Result<std::vector<Tensor>>(right_of_centre(6)); };

  // The flow follows a 4-px move: the search centres there, and the answer lands halfway to the
  // network's 6 px further on.
  auto s = t.step(textured(320, 240, 4, 0), net.run());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(net.centres.size(), 1u);
  const Point sc = net.centres[0];
  EXPECT_NEAR(sc.x, anchor_centre.x + 4, 0.1);
  EXPECT_NEAR(sc.y, anchor_centre.y, 0.1);
  const auto& n = *t.network();
  EXPECT_NEAR(n.net_center.x, sc.x + 3, 1e-5);
  EXPECT_NEAR(n.net_center.y, sc.y, 1e-9);
  EXPECT_NEAR(n.net_velocity.x, sc.x + 3 - anchor_centre.x, 1e-5);
  EXPECT_EQ(n.net_misses, 0u);
  EXPECT_TRUE(s->visible);
  EXPECT_EQ(s->dx, std::round(4 * (sc.x + 3 - anchor_centre.x)) * 0.5);
  EXPECT_NEAR(s->sx, 1, 1e-9);
  // The flow is re-anchored on the detection.
  EXPECT_EQ(t.flow().flow_center.x, n.net_center.x);
  EXPECT_EQ(t.flow().flow_origin.x, anchor_centre.x);
  EXPECT_FALSE(t.flow().points.empty());
  EXPECT_NEAR(t.texture().template_offset.x, n.net_center.x - anchor_centre.x, 1e-9);

  // A flat frame: the flow fails, the search centres on the known centre plus its velocity, and the
  // detection is taken whole.
  const Point before = n.net_center, velocity = n.net_velocity;
  s = t.step(frame_of(gray_of(320, 240, flat(128))), net.run());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(net.centres.size(), 2u);
  EXPECT_NEAR(net.centres[1].x, before.x + velocity.x, 1e-9);
  EXPECT_NEAR(t.network()->net_center.x, net.centres[1].x + 6, 1e-5);
  EXPECT_TRUE(s->visible);
}

TEST(ObjectTrackerNetworkStep, FourMissesStopTheNetworkUntilTheTemplateReturns) {
  const TrackFrame anchor = textured(320, 240);
  ObjectTracker t = start(anchor, object_box, true);
  Network net;
  net.answer = [] { return fw::Result<std::vector<Tensor>>(Heads().outputs()); };  // nothing scores
  for (int k = 0; k < 6; ++k) {
    auto s = t.step(frame_of(gray_of(320, 240, flat(100 + 3 * k))), net.run());
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->visible) << k;
    EXPECT_EQ(s->dx, 0);
    EXPECT_EQ(net.centres.size(), std::size_t(std::min(k + 1, 4))) << k;
  }
  EXPECT_EQ(t.network()->net_misses, 4u);
  // The anchor's texture again: the template is found, the network runs, and although it cannot be
  // trusted the box snaps back to the template at the anchor's size.
  auto s = t.step(anchor, net.run());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(net.centres.size(), 5u);
  EXPECT_TRUE(s->visible);
  EXPECT_EQ(*s, (TrackStep{0, 0, 1, 1, true}));
  EXPECT_EQ(t.network()->net_misses, 0u);
  EXPECT_EQ(t.network()->net_size.w, 64);
  EXPECT_EQ(t.network()->net_center.x, anchor_centre.x);
  EXPECT_FALSE(t.flow().points.empty());
}

TEST(ObjectTrackerNetworkStep, AfterAHiddenOutputTheSameFrameGoesThroughTheWholeStep) {
  // The box's content moves 4 px and everything around it turns flat: the flow follows, the
  // template (whose window reaches past the box) misses and the network is not trusted. The output
  // is hidden while the flow keeps its points.
  ObjectTracker t = start(textured(320, 240), object_box, true);
  Network net;
  net.answer = [] { return fw::Result<std::vector<Tensor>>(Heads().outputs()); };
  const Shade moved = texture(4, 0);
  const TrackFrame frame = frame_of(gray_of(320, 240, [&](long x, long y) {
    return x >= 100 && x < 164 && y >= 56 && y < 120 ? moved(x, y) : 128;
  }));
  auto hidden = t.step(frame, net.run());
  ASSERT_TRUE(hidden) << hidden.error();
  ASSERT_FALSE(hidden->visible);
  ASSERT_FALSE(t.texture().template_sample.found);
  ASSERT_NEAR(t.flow().flow_center.x, anchor_centre.x + 4, 0.1);
  ASSERT_FALSE(t.flow().points.empty());
  ASSERT_EQ(net.centres.size(), 1u);
  // The same frame: not answered from the unchanged region, the network runs and misses again.
  auto again = t.step(frame, net.run());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(net.centres.size(), 2u);
  EXPECT_EQ(t.network()->net_misses, 2u);
  EXPECT_FALSE(again->visible);
}

TEST(ObjectTrackerNetworkStep, ScaleStaysWithinTheLimits) {
  // Every frame a box 1.5 times (or 1/1.5 of) the known size: the size compounds, the output scale
  // stops at 5 (or 0.2).
  struct Case {
    float edge;
    double limit;
  };
  for (const Case& c : {Case{31.75f * 1.5f, 5}, Case{31.75f / 1.5f, 0.2}}) {
    ObjectTracker t = start(textured(320, 240), object_box, true);
    Network net;
    net.answer = [&] { return fw::Result<std::vector<Tensor>>(Heads().cell(7, 7, 5, c.edge, c.edge, c.edge, c.edge).outputs()); };
    double last = 1;
    for (int k = 0; k < 30; ++k) {
      auto s = t.step(textured(320, 240, 0, 0, k % 2), net.run());
      ASSERT_TRUE(s) << s.error();
      ASSERT_TRUE(s->visible) << k;
      EXPECT_GE(s->sx, 0.2);
      EXPECT_LE(s->sx, 5);
      EXPECT_EQ(s->sx, s->sy);
      last = s->sx;
    }
    EXPECT_EQ(last, c.limit);
  }
}

TEST(ObjectTrackerNetworkStep, FailuresKeepTheNetworkFields) {
  struct Case {
    std::function<fw::Result<std::vector<Tensor>>()> answer;
    std::string error;
  };
  const Case cases[] = {
      {[] { return fw::Result<std::vector<Tensor>>(fw::fail("the engine gave up")); },
       "Object tracking failed: the engine gave up"},
      {[] { return fw::Result<std::vector<Tensor>>(std::vector<Tensor>{Heads().cls}); },
       "Object tracking failed: Unexpected NanoTrack output shape"},
      {[] {
         Heads h;
         h.box = Tensor({1, 4, 15, 15}, CV_32F, cv::Scalar(-1));
         return fw::Result<std::vector<Tensor>>(h.outputs());
       },
       "Object tracking failed: No finite object prediction"},
  };
  for (const Case& c : cases) {
    ObjectTracker t = start(textured(320, 240), object_box, true);
    Network net;
    net.answer = c.answer;
    auto s = t.step(textured(320, 240, 4, 0), net.run());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(t.network()->net_center.x, anchor_centre.x);
    EXPECT_EQ(t.network()->net_misses, 0u);
    EXPECT_NEAR(t.flow().flow_center.x, anchor_centre.x + 4, 0.1);  // the flow's step stays written
  }
}

// ---- a master written by our encoder, screen mode ----

// A smooth-textured square moving by known steps over a faint texture, then covered by a flat patch.
class ObjectTrackerMaster : public ::testing::Test {
 protected:
  static constexpr std::uint32_t w = 960, h = 540, side = 160;
  struct Frame {
    int x, y;  // the square's top-left, recording px
    bool covered;
  };
  static constexpr Frame at[] = {{300, 180, false}, {303, 180, false}, {306, 179, false}, {313, 185, false},
                                 {320, 190, false}, {317, 199, false}, {327, 199, false}, {330, 196, false},
                                 {330, 196, true},  {332, 197, true},  {334, 198, true},  {336, 199, false},
                                 {340, 202, false}, {345, 200, false}, {343, 205, false}};
  static constexpr int frames = int(std::size(at));

  static void SetUpTestSuite() {
    path_ = (fs::temp_directory_path() / ("kelvo-object-tracker-" + std::to_string(::getpid()) + ".mp4")).string();
    auto e = encoder::start(path_, w, h, true);
    ASSERT_TRUE(e) << e.error();
    for (const Frame& f : at) {
      fw::Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const long lx = long(x) - f.x, ly = long(y) - f.y;
          double v = 120 + 16 * (smooth(x, y, 24, 11) - 0.5);
          if (lx >= 0 && lx < side && ly >= 0 && ly < side)
            v = 130 + 150 * (smooth(lx, ly, 64, 5) - 0.5) + 50 * (smooth(lx, ly, 6, 9) - 0.5);
          if (f.covered && lx >= -24 && lx < side + 24 && ly >= -24 && ly < side + 24) v = 128;
          nv12[std::size_t{y} * w + x] = byte(v);
        }
      ASSERT_TRUE(encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t(&f - at) * fixture_frame));
    }
    ASSERT_TRUE(encoder::finish(std::move(*e)));
  }
  static void TearDownTestSuite() { fs::remove(path_); }

  static inline std::string path_;
};

TEST_F(ObjectTrackerMaster, ScreenModeFollowsTheSquareHidesItWhileCoveredAndFindsItAgain) {
  auto source = open_frame_source(path_);
  ASSERT_TRUE(source) << source.error();
  auto first = next_frame(*source);
  ASSERT_TRUE(first && *first);
  ObjectTracker t = start(**first, {double(at[0].x), double(at[0].y), double(side), double(side)});
  ASSERT_FALSE(t.texture().no_template);
  double last_dx = 0, last_dy = 0;
  for (int i = 1; i < frames; ++i) {
    auto read = next_frame(*source);
    ASSERT_TRUE(read && *read) << i;
    auto s = t.step(**read);
    ASSERT_TRUE(s) << s.error();
    const double dx = at[i].x - at[0].x, dy = at[i].y - at[0].y;
    if (at[i].covered) {
      EXPECT_FALSE(s->visible) << "frame " << i;
      EXPECT_EQ(s->dx, last_dx) << "frame " << i;  // the last known displacement
      EXPECT_EQ(s->dy, last_dy) << "frame " << i;
    } else {
      EXPECT_TRUE(s->visible) << "frame " << i;
      EXPECT_LE(std::abs(s->dx - dx), 0.5) << "frame " << i << ": " << s->dx << " for " << dx;
      EXPECT_LE(std::abs(s->dy - dy), 0.5) << "frame " << i << ": " << s->dy << " for " << dy;
      last_dx = s->dx, last_dy = s->dy;
    }
    EXPECT_EQ(s->sx, 1);
    EXPECT_EQ(s->sy, 1);
  }
}

// ---- object mode with the designed stand-ins ----

// A colourful smooth-textured square of side `a` at (ox, oy) over a grey texture, level-0 px.
TrackFrame colour_scene(double ox, double oy, double a) {
  const std::size_t w = 480, h = 270;
  GrayImage gray{w, h, fw::Bytes(w * h)};
  fw::Bytes color(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const double px = x + 0.5, py = y + 0.5, lx = px - ox, ly = py - oy;
      double b, g, r;
      if (lx >= 0 && lx < a && ly >= 0 && ly < a) {
        r = 128 + 80 * std::sin(2 * M_PI * lx / a) + 60 * (smooth(lx, ly, 6, 1) - 0.5);
        g = 128 + 80 * std::cos(2 * M_PI * 0.8 * ly / a) + 60 * (smooth(lx, ly, 6, 2) - 0.5);
        b = 110 + 70 * std::sin(2 * M_PI * (lx + ly) / (1.5 * a)) + 60 * (smooth(lx, ly, 6, 3) - 0.5);
      } else {
        const double v = 120 + 60 * (0.5 * smooth(x, y, 8) + 0.3 * smooth(x, y, 16) + 0.2 * smooth(x, y, 4) - 0.5);
        b = 0.9 * v, g = v, r = 1.05 * v;
      }
      std::uint8_t* p = color.data() + (y * w + x) * 3;
      p[0] = byte(b), p[1] = byte(g), p[2] = byte(r);
      gray.data[y * w + x] = byte((29 * b + 150 * g + 77 * r) / 256);
    }
  TrackFrame f = frame_of(std::move(gray));
  f.color = std::move(color);
  return f;
}

TEST(ObjectTrackerStandIns, ObjectModeFollowsTheSquareWithTrustedDetections) {
  constexpr double a = 64;
  const Point path[] = {{150, 90}, {154, 91}, {159, 93}, {163, 96}, {166, 100}, {172, 101},
                        {177, 99}, {181, 97}, {184, 98}, {190, 101}, {195, 104}};
  ObjectTracker t = start(colour_scene(path[0].x, path[0].y, a), {2 * path[0].x, 2 * path[0].y, 2 * a, 2 * a}, true);
  auto models = *standins().get();
  for (std::size_t i = 1; i < std::size(path); ++i) {
    SCOPED_TRACE(i);
    const TrackFrame frame = colour_scene(path[i].x, path[i].y, a);
    // The real network, watched: its answer decoded as the step decodes it.
    std::optional<Detection> seen;
    const auto& net = *t.network();
    const DetectionContext ctx_base{{}, net.net_size, net.net_misses, frame.gray2.width, frame.gray2.height};
    auto s = t.step(frame, [&](const TrackFrame& f, Point c, double side) {
      auto out = neural::search(*models, *net.template_features, f, c.x, c.y, side, net.pad_color);
      if (out && out->size() == 2) {
        DetectionContext ctx = ctx_base;
        ctx.search_center = c;
        if (auto d = decode_detection((*out)[0], (*out)[1], ctx)) seen = *d;
      }
      return out;
    });
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->trusted) << "score " << seen->score << " at " << seen->center.x << "," << seen->center.y
                               << " flow " << t.flow().flow_center.x << "," << t.flow().flow_center.y << " true "
                               << path[i].x + a / 2 << "," << path[i].y + a / 2;
    EXPECT_TRUE(s->visible);
    const double dx = 2 * (path[i].x - path[0].x), dy = 2 * (path[i].y - path[0].y);
    EXPECT_LE(std::abs(s->dx - dx), 2 * a / 4) << s->dx << " for " << dx;
    EXPECT_LE(std::abs(s->dy - dy), 2 * a / 4) << s->dy << " for " << dy;
    EXPECT_NEAR(s->sx, 1, 0.25);
    EXPECT_NEAR(s->sy, 1, 0.25);
  }
  // The default run (the tracker's own models) gives the same kind of answer.
  auto s = t.step(colour_scene(199, 104, a));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->visible);
  EXPECT_LE(std::abs(s->dx - 2 * (199 - 150)), a / 2);
}

}  // namespace
}  // namespace kelvo::tracker
