// The optical-flow toolkit: Lucas-Kanade on frames made from images and from master frames
// written by our encoder, feature selection, the global shift and the template patches.
#include "src/tracker/flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include "src/recording/encoder.h"

namespace kelvo::tracker {
namespace {

// Masters and frames made here are free to use any rate; their frames are this far apart.
constexpr std::int64_t fixture_frame = 333333;

namespace fs = std::filesystem;

// An aperiodic texture that can be drawn at any offset: random lattice values blurred by a
// Gaussian, in octaves (fine detail for level 0, broad shapes for the coarse levels).
class Noise {
 public:
  struct Octave {
    int spacing;  // recording px between lattice values
    double sigma, amplitude;
  };
  explicit Noise(std::vector<Octave> octaves, std::uint64_t seed = 1) : octaves_(std::move(octaves)), seed_(seed) {}

  // w × h values of the texture moved by (dx, dy) recording px, 120 on average, clamped to
  // 20..220 (room for +30 brightness).
  std::vector<double> draw(int w, int h, double dx, double dy) const {
    std::vector<double> out(std::size_t(w) * h, 120);
    for (std::size_t k = 0; k < octaves_.size(); ++k) add(octaves_[k], k, w, h, dx, dy, out);
    for (double& v : out) v = std::clamp(v, 20.0, 220.0);
    return out;
  }

 private:
  // Separable: the lattice rows weighted across x, then those rows weighted down y.
  void add(const Octave& o, std::size_t salt, int w, int h, double dx, double dy, std::vector<double>& out) const {
    const int reach = int(std::ceil(3 * o.sigma / o.spacing)) + 1, taps = 2 * reach + 2;
    auto weights = [&](int n, double shift, std::vector<std::int64_t>& first, std::vector<double>& g) {
      first.resize(std::size_t(n));
      g.resize(std::size_t(n) * taps);
      for (int x = 0; x < n; ++x) {
        const double u = (x - shift) / o.spacing;
        first[std::size_t(x)] = std::int64_t(std::floor(u)) - reach;
        for (int t = 0; t < taps; ++t) {
          const double d = (u - double(first[std::size_t(x)] + t)) * o.spacing / o.sigma;
          g[std::size_t(x) * taps + t] = std::exp(-0.5 * d * d);
        }
      }
    };
    std::vector<std::int64_t> col0, row0;
    std::vector<double> gx, gy;
    weights(w, dx, col0, gx);
    weights(h, dy, row0, gy);
    double energy = 0;  // of the weights, so the octave's spread is about its amplitude
    for (int k = -4 * reach; k <= 4 * reach; ++k) energy += std::exp(-std::pow(k * o.spacing / o.sigma, 2));
    const double scale = o.amplitude * std::sqrt(3.0) / energy;
    const std::int64_t j_first = row0.front(), rows = row0.back() + taps - j_first;
    std::vector<double> across(std::size_t(rows) * w);
    for (std::int64_t j = 0; j < rows; ++j)
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        const double* g = gx.data() + std::size_t(x) * taps;
        for (int t = 0; t < taps; ++t) sum += lattice(col0[std::size_t(x)] + t, j_first + j, salt) * g[t];
        across[std::size_t(j) * w + x] = sum;
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        const double* g = gy.data() + std::size_t(y) * taps;
        const std::int64_t j0 = row0[std::size_t(y)] - j_first;
        for (int t = 0; t < taps; ++t) sum += across[std::size_t(j0 + t) * w + x] * g[t];
        out[std::size_t(y) * w + x] += scale * sum;
      }
  }

  // A hash of the lattice point, uniform in [−1, 1].
  double lattice(std::int64_t i, std::int64_t j, std::size_t salt) const {
    std::uint64_t z = seed_ * 0x9E3779B97F4A7C15ull + std::uint64_t(i) * 0xBF58476D1CE4E5B9ull +
                      std::uint64_t(j) * 0x94D049BB133111EBull + salt * 0x2545F4914F6CDD1Dull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) / double(1ull << 52) - 1;
  }

  std::vector<Octave> octaves_;
  std::uint64_t seed_;
};

// Fine grain of about 2 recording px over shapes of about 32.
const Noise& texture() {
  static const Noise noise({{1, 2, 35}, {16, 32, 25}});
  return noise;
}

// The frame of a w × h recording whose luma is `image`, plus `brightness`.
TrackFrame frame_of(std::uint32_t w, std::uint32_t h, const std::vector<double>& image, int brightness = 0) {
  fw::Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    nv12[i] = std::uint8_t(std::clamp(std::lround(image[i]) + brightness, 0L, 255L));
  auto frame = track_frame_from_nv12(nv12, w, h, 0);
  EXPECT_TRUE(frame) << frame.error();
  return frame ? *frame : TrackFrame{};
}

// The texture moved by (dx, dy) level-0 px, as a frame of a w × h recording.
TrackFrame moved(std::uint32_t w, std::uint32_t h, double dx, double dy, int brightness = 0) {
  return frame_of(w, h, texture().draw(int(w), int(h), 2 * dx, 2 * dy), brightness);
}

GrayImage gray_of(std::size_t w, std::size_t h, const std::function<double(double, double)>& f) {
  GrayImage image{w, h, fw::Bytes(w * h)};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      image.data[y * w + x] = std::uint8_t(std::clamp(std::lround(f(double(x), double(y))), 0L, 255L));
  return image;
}

GrayImage flat(std::size_t w, std::size_t h, std::uint8_t v) { return GrayImage{w, h, fw::Bytes(w * h, v)}; }

// A frame whose level 0 is `image` and whose coarser levels are flat, so only level 0 works.
TrackFrame level0_only(GrayImage image) {
  TrackFrame f;
  f.gray4 = flat(image.width / 2, image.height / 2, 100);
  f.gray8 = flat(image.width / 4, image.height / 4, 100);
  f.gray16 = flat(image.width / 8, image.height / 8, 100);
  f.gray2 = std::move(image);
  return f;
}

// ---- bilinear sample ----

TEST(FlowBilinear, SamplesAndTheirRange) {
  GrayImage image{3, 2, {0, 100, 200, 50, 150, 250}};
  struct Case {
    double x, y, value;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 100}, {0.5, 0, 50}, {0, 0.5, 25}, {0.5, 0.5, 75}, {1.25, 0.75, 162.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(flow::bilinear_sample(image, c.x, c.y), c.value) << c.x << "," << c.y;
  // The four pixels must exist.
  const std::pair<double, double> outside[] = {{2.0, 0.0}, {0.0, 1.0}, {-0.5, 0.0}, {0.0, -0.1}, {NAN, 0.0}};
  for (auto [x, y] : outside)
    EXPECT_TRUE(std::isnan(flow::bilinear_sample(image, x, y))) << x << "," << y;
}

// ---- Lucas-Kanade on frames made from images ----

class FlowTrackPoint : public ::testing::Test {
 protected:
  static constexpr std::uint32_t w = 640, h = 480;  // level 0: 320 × 240
  static void SetUpTestSuite() { reference_ = new TrackFrame(moved(w, h, 0, 0)); }
  static void TearDownTestSuite() { delete reference_; }

  // Points around the middle, in level-0 px.
  static std::vector<Point> points() {
    std::vector<Point> out;
    for (double y = 90; y <= 150; y += 20)
      for (double x = 130; x <= 190; x += 20) out.push_back({x, y});
    return out;
  }

  // Every point followed from the reference into the texture moved by (sx, sy), from the guess
  // of no motion; the errors of the found positions.
  static std::vector<Point> errors(double sx, double sy, int brightness) {
    const TrackFrame next = moved(w, h, sx, sy, brightness);
    std::vector<Point> out;
    for (const Point& p : points()) {
      auto q = flow::track_point_lk(*reference_, next, p, p);
      EXPECT_TRUE(q) << "shift " << sx << "," << sy << " +" << brightness << " lost at " << p.x << "," << p.y;
      if (q) out.push_back({q->x - p.x - sx, q->y - p.y - sy});
    }
    return out;
  }

  static inline TrackFrame* reference_ = nullptr;
};

TEST_F(FlowTrackPoint, IdenticalFramesGiveThePointItself) {
  for (const Point& p : points()) {
    auto q = flow::track_point_lk(*reference_, *reference_, p, p);
    ASSERT_TRUE(q) << p.x << "," << p.y;
    EXPECT_EQ(q->x, p.x);
    EXPECT_EQ(q->y, p.y);
  }
}

TEST_F(FlowTrackPoint, RecoversWholeShiftsUpTo20Pixels) {
  const std::pair<double, double> shifts[] = {{1, 0},  {0, -3},  {-2, 5},   {7, 4},  {-12, 9},
                                              {20, 0}, {0, -20}, {-14, 14}, {19, -6}};
  for (int brightness : {0, 30})
    for (auto [sx, sy] : shifts)
      for (const Point& e : errors(sx, sy, brightness)) {
        EXPECT_LE(std::abs(e.x), 0.05) << "shift " << sx << "," << sy << " +" << brightness;
        EXPECT_LE(std::abs(e.y), 0.05) << "shift " << sx << "," << sy << " +" << brightness;
      }
}

TEST_F(FlowTrackPoint, RecoversFractionalShiftsUpTo20Pixels) {
  // Half pixels (odd recording px) and arbitrary fractions. Between pixels the bilinear window
  // and the box-filtered next frame differ by a little blur, which leaves a few hundredths of
  // a pixel per point, in no common direction: every point within 0.1, their mean within 0.05.
  const std::pair<double, double> shifts[] = {{0.5, 0},     {0, -0.5},     {-0.5, 0.5},   {1.5, -2.5}, {12.5, -9.5},
                                              {19.5, 0.5},  {0.25, 0.5},   {-0.3, 0.7},   {2.3, -1.7}, {7.75, 4.4},
                                              {-12.4, 9.6}, {-14.1, 14.1}, {19.6, -5.35}};
  for (int brightness : {0, 30})
    for (auto [sx, sy] : shifts) {
      Point mean;
      const auto found = errors(sx, sy, brightness);
      for (const Point& e : found) {
        EXPECT_LE(std::abs(e.x), 0.1) << "shift " << sx << "," << sy << " +" << brightness;
        EXPECT_LE(std::abs(e.y), 0.1) << "shift " << sx << "," << sy << " +" << brightness;
        mean.x += e.x / double(found.size());
        mean.y += e.y / double(found.size());
      }
      EXPECT_LE(std::abs(mean.x), 0.05) << "shift " << sx << "," << sy << " +" << brightness;
      EXPECT_LE(std::abs(mean.y), 0.05) << "shift " << sx << "," << sy << " +" << brightness;
    }
}

TEST_F(FlowTrackPoint, EdgeMarginsOfLevelZero) {
  // Identical frames: a point that passes every test comes back unchanged.
  const double W = 320, H = 240;
  struct Case {
    double x, y;
    bool tracked;
  };
  const Case cases[] = {
      {5.5, 100, false},     {6, 100, true},       {W - 7, 100, false}, {W - 7.25, 100, true},
      {100, 5.5, false},     {100, 6, true},       {100, H - 7, false}, {100, H - 7.25, true},
      {NAN, 100, false},     {100, INFINITY, false},
  };
  for (const Case& c : cases) {
    auto q = flow::track_point_lk(*reference_, *reference_, {c.x, c.y}, {c.x, c.y});
    EXPECT_EQ(bool(q), c.tracked) << c.x << "," << c.y;
    if (q && c.tracked) {
      EXPECT_EQ(q->x, c.x);
    }
  }
}

TEST_F(FlowTrackPoint, CoarseLevelsNearTheBorderAreSkipped) {
  // 10 px from the left edge is inside level 0's margins but outside every coarser level's, so
  // the point is tracked by level 0 alone.
  const TrackFrame next = moved(w, h, 1.5, -1.0);
  auto q = flow::track_point_lk(*reference_, next, {10, 120}, {10, 120});
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->x, 11.5, 0.05);
  EXPECT_NEAR(q->y, 119, 0.05);
}

TEST(FlowTrackPointLost, UniformWindowsAndLargeFirstSteps) {
  // No texture at any level: det < 1 everywhere.
  TrackFrame uniform = frame_of(320, 240, std::vector<double>(320 * 240, 90.0));
  EXPECT_FALSE(flow::track_point_lk(uniform, uniform, {80, 60}, {80, 60}));

  // Level 0 only: a bowl centred on the point, shifted. The first step is about the whole
  // shift, so 10 px is lost at once while 6 px converges.
  auto bowl = [](double cx, double cy) {
    return gray_of(160, 120, [=](double x, double y) {
      return 20 + 0.4 * ((x - cx) * (x - cx) + (y - cy) * (y - cy));
    });
  };
  const TrackFrame reference = level0_only(bowl(60, 60));
  EXPECT_FALSE(flow::track_point_lk(reference, level0_only(bowl(70, 60)), {60, 60}, {60, 60}));
  EXPECT_FALSE(flow::track_point_lk(reference, level0_only(bowl(60, 51)), {60, 60}, {60, 60}));
  auto near = flow::track_point_lk(reference, level0_only(bowl(66, 60)), {60, 60}, {60, 60});
  ASSERT_TRUE(near);
  EXPECT_NEAR(near->x, 66, 0.1);
  EXPECT_NEAR(near->y, 60, 0.1);

  // A match within 6 px of the right edge (160 wide) is lost, one just inside is kept.
  EXPECT_FALSE(flow::track_point_lk(level0_only(bowl(151, 60)), level0_only(bowl(155, 60)), {151, 60}, {151, 60}));
  auto inside = flow::track_point_lk(level0_only(bowl(148, 60)), level0_only(bowl(152, 60)), {148, 60}, {148, 60});
  ASSERT_TRUE(inside);
  EXPECT_NEAR(inside->x, 152, 0.1);
}

TEST(FlowTrackPointLost, ResidualDeviationOf18) {
  // The next frame adds a checkerboard of ± amplitude: the motion stays zero, the mean absolute
  // residual is about the amplitude.
  auto base = [](double x, double y) { return 120 + 50 * std::sin(x / 9) * std::cos(y / 11); };
  const TrackFrame reference = level0_only(gray_of(160, 120, base));
  struct Case {
    int amplitude;
    bool tracked;
  };
  for (const Case& c : {Case{0, true}, Case{12, true}, Case{16, true}, Case{21, false}, Case{30, false}}) {
    const TrackFrame next = level0_only(gray_of(160, 120, [&](double x, double y) {
      return base(x, y) + ((int(x) + int(y)) % 2 ? c.amplitude : -c.amplitude);
    }));
    auto q = flow::track_point_lk(reference, next, {80, 60}, {80, 60});
    EXPECT_EQ(bool(q), c.tracked) << c.amplitude;
    if (q) {
      EXPECT_NEAR(q->x, 80, 0.5);
    }
  }
}

// ---- Lucas-Kanade between master frames ----

// A 1080p master: a square of one smooth texture moving by known steps over another.
class FlowMaster : public ::testing::Test {
 protected:
  static constexpr std::uint32_t w = 1920, h = 1080, side = 360;
  // The square's top-left per frame, recording px: steps whole and odd (half a level-0 pixel).
  static constexpr std::pair<int, int> at[] = {{700, 300}, {700, 300}, {703, 300}, {706, 299},
                                               {719, 310}, {699, 327}, {739, 327}, {739, 287},
                                               {700, 313}, {710, 304}, {701, 311}};
  static constexpr int frames = int(std::size(at));

  static void SetUpTestSuite() {
    path_ = (fs::temp_directory_path() / ("kelvo-flow-master-" + std::to_string(::getpid()) + ".mp4")).string();
    const Noise background_noise({{1, 2, 35}, {16, 32, 25}}, 2), square_noise({{1, 2, 35}, {16, 32, 25}}, 3);
    fw::Bytes back(std::size_t{w} * h), square(std::size_t{side} * side);
    const auto drawn_back = background_noise.draw(w, h, 0, 0), drawn_square = square_noise.draw(side, side, 0, 0);
    for (std::size_t i = 0; i < back.size(); ++i) back[i] = std::uint8_t(std::lround(drawn_back[i]));
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = std::uint8_t(std::lround(drawn_square[i]));
    auto e = encoder::start(path_, w, h, true);
    ASSERT_TRUE(e) << e.error();
    for (int i = 0; i < frames; ++i) {
      fw::Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
      std::copy(back.begin(), back.end(), nv12.begin());
      for (std::uint32_t y = 0; y < side; ++y)
        std::copy_n(square.begin() + std::ptrdiff_t{y} * side, side,
                    nv12.begin() + std::ptrdiff_t(at[i].second + y) * w + at[i].first);
      ASSERT_TRUE(encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * fixture_frame));
    }
    ASSERT_TRUE(encoder::finish(std::move(*e)));
  }
  static void TearDownTestSuite() { fs::remove(path_); }

  static inline std::string path_;
};

TEST_F(FlowMaster, FollowsTheSquareWithin0_2Pixels) {
  auto source = open_frame_source(path_);
  ASSERT_TRUE(source) << source.error();
  auto first = next_frame(*source);
  ASSERT_TRUE(first && *first);
  TrackFrame previous = std::move(**first);
  for (int i = 1; i < frames; ++i) {
    auto read = next_frame(*source);
    ASSERT_TRUE(read && *read) << i;
    const TrackFrame& next = **read;
    // Points well inside the square in the previous frame (level-0 px), each followed with no
    // guess of the motion.
    const double cx = (at[i - 1].first + side / 2.0) / 2, cy = (at[i - 1].second + side / 2.0) / 2;
    const auto points = flow::select_features(previous.gray2, cx, cy, 90, 90, {});
    ASSERT_GE(points.size(), 20u) << i;
    const double sx = (at[i].first - at[i - 1].first) / 2.0, sy = (at[i].second - at[i - 1].second) / 2.0;
    for (const Point& p : points) {
      auto q = flow::track_point_lk(previous, next, p, p);
      ASSERT_TRUE(q) << "frame " << i << " at " << p.x << "," << p.y;
      EXPECT_NEAR(q->x - p.x, sx, 0.2) << "frame " << i << " at " << p.x << "," << p.y;
      EXPECT_NEAR(q->y - p.y, sy, 0.2) << "frame " << i << " at " << p.x << "," << p.y;
    }
    previous = next.clone();
  }
}

// ---- feature selection ----

// A flat level-0 image with Gaussian spots; a spot's strongest candidate is its centre.
GrayImage spots(std::size_t w, std::size_t h, const std::vector<Point>& centres) {
  return gray_of(w, h, [&](double x, double y) {
    double v = 60;
    for (const Point& c : centres) v += 150 * std::exp(-((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y)) / 4.5);
    return v;
  });
}

bool has(const std::vector<Point>& points, Point p) {
  return std::any_of(points.begin(), points.end(), [&](const Point& q) { return q.x == p.x && q.y == p.y; });
}

TEST(FlowSelectFeatures, ASpotCentreIsTheStrongestCandidate) {
  auto points = flow::select_features(spots(128, 128, {{64, 64}}), 64, 64, 40, 40, {});
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points[0].x, 64);
  EXPECT_EQ(points[0].y, 64);
  for (const Point& p : points) EXPECT_LE(std::hypot(p.x - 64, p.y - 64), 6) << p.x << "," << p.y;
}

TEST(FlowSelectFeatures, RadiiOfTheBox) {
  // Radii max(0.48·w, 12) and max(0.48·h, 12); the scan stops before the right and bottom ends.
  struct Case {
    double w, h;
    double ox, oy;  // the spot's offset from the box centre (200, 150)
    bool found;
  };
  const Case cases[] = {
      {10, 10, -12, 0, true},    {10, 10, -14, 0, false},  {10, 10, 0, -12, true},   {10, 10, 0, -14, false},
      {10, 10, 10, 0, true},     {10, 10, 12, 0, false},   {300, 200, -144, 0, true}, {300, 200, -146, 0, false},
      {300, 200, 0, -96, true},  {300, 200, 0, -98, false}, {300, 200, 142, 0, true}, {300, 200, 144, 0, false},
      {300, 200, 100, 70, false}, {300, 200, 100, 68, true},  // (100/144)² + (68/96)² ≤ 1 < … (70/96)²
  };
  for (const Case& c : cases) {
    const Point spot{200 + c.ox, 150 + c.oy};
    auto points = flow::select_features(spots(400, 300, {spot}), 200, 150, c.w, c.h, {});
    EXPECT_EQ(has(points, spot), c.found) << c.w << "x" << c.h << " spot at " << c.ox << "," << c.oy;
  }
}

TEST(FlowSelectFeatures, SpacingFromEarlierPoints) {
  // A seed at distance d from the spot's centre lets it in; just under d keeps it out. d is
  // min(w, h)/10 within 4..10.
  struct Case {
    double w, h, d;
  };
  for (const Case& c : {Case{10, 10, 4}, Case{20, 30, 4}, Case{60, 80, 6}, Case{75, 90, 7.5}, Case{300, 200, 10},
                        Case{500, 500, 10}}) {
    // Near the corner every box's scan starts on even rows and columns, where the spot lies.
    const GrayImage image = spots(128, 128, {{20, 20}});
    const std::vector<Point> at_d{{20 + c.d, 20}}, under_d{{20, 20 - (c.d - 0.01)}};
    auto with = flow::select_features(image, 20, 20, c.w, c.h, at_d);
    EXPECT_EQ(with[0].x, 20 + c.d);
    EXPECT_TRUE(has(with, {20, 20})) << c.w << "x" << c.h;
    EXPECT_FALSE(has(flow::select_features(image, 20, 20, c.w, c.h, under_d), {20, 20})) << c.w << "x" << c.h;
    for (std::size_t i = 0; i < with.size(); ++i)
      for (std::size_t j = i + 1; j < with.size(); ++j)
        EXPECT_GE(std::hypot(with[i].x - with[j].x, with[i].y - with[j].y), c.d);
  }
}

TEST(FlowSelectFeatures, EqualResponsesKeepScanOrder) {
  struct Case {
    Point a, b;  // a comes first in scan order
  };
  for (const Case& c : {Case{{40, 64}, {90, 64}}, Case{{90, 40}, {40, 90}}}) {
    // The same spot twice: identical neighbourhoods, equal responses.
    auto points = flow::select_features(spots(128, 128, {c.b, c.a}), 64, 64, 120, 120, {});
    ASSERT_GE(points.size(), 2u);
    EXPECT_TRUE(points[0].x == c.a.x && points[0].y == c.a.y) << points[0].x << "," << points[0].y;
    EXPECT_TRUE(points[1].x == c.b.x && points[1].y == c.b.y) << points[1].x << "," << points[1].y;
  }
}

// The smaller eigenvalue of the structure tensor over the 5 × 5 pixels around (x, y).
double response(const GrayImage& image, std::size_t x, std::size_t y) {
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t r = y - 2; r <= y + 2; ++r)
    for (std::size_t c = x - 2; c <= x + 2; ++c) {
      const double gx = (image.data[r * image.width + c + 1] - image.data[r * image.width + c - 1]) * 0.5;
      const double gy = (image.data[(r + 1) * image.width + c] - image.data[(r - 1) * image.width + c]) * 0.5;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  return (sxx + syy - std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy))) * 0.5;
}

TEST(FlowSelectFeatures, StrongestFirstAmongThousands) {
  // Thousands of candidates in a wide, low box (radii 144 and 19.2, spacing 4), the strongest a
  // checker corner near the end of the scan: the first point is the strongest of them all, the
  // others follow in falling response.
  const auto drawn = texture().draw(400, 300, 0, 0);
  const GrayImage textured = gray_of(400, 300, [&](double x, double y) {
    if (std::abs(x - 230) < 4 && std::abs(y - 164) < 4) return (x < 230) == (y < 164) ? 0.0 : 255.0;
    return drawn[std::size_t(y) * 400 + std::size_t(x)];
  });
  auto points = flow::select_features(textured, 200, 150, 300, 40, {});
  ASSERT_EQ(points.size(), 60u);
  double strongest = 0;
  for (std::size_t y = 130; y < 169; y += 2)
    for (std::size_t x = 56; x < 344; x += 2)
      if (std::pow((x - 200.0) / 144, 2) + std::pow((y - 150.0) / (0.48 * 40), 2) <= 1)
        strongest = std::max(strongest, response(textured, x, y));
  EXPECT_EQ(response(textured, std::size_t(points[0].x), std::size_t(points[0].y)), strongest);
  EXPECT_LT(std::hypot(points[0].x - 230, points[0].y - 164), 3);
  for (std::size_t i = 1; i < points.size(); ++i)
    EXPECT_LE(response(textured, std::size_t(points[i].x), std::size_t(points[i].y)),
              response(textured, std::size_t(points[i - 1].x), std::size_t(points[i - 1].y)));
}

TEST(FlowSelectFeatures, SeedsAndTheCapOfSixty) {
  const auto drawn = texture().draw(400, 300, 0, 0);
  const GrayImage textured = gray_of(400, 300, [&](double x, double y) {
    return drawn[std::size_t(y) * 400 + std::size_t(x)];
  });
  // Seeds come first, untested, even when they coincide.
  const std::vector<Point> seeds{{1, 1}, {1, 1}, {399, 0}};
  auto points = flow::select_features(textured, 200, 150, 300, 200, seeds);
  ASSERT_EQ(points.size(), 60u);
  for (std::size_t i = 0; i < seeds.size(); ++i) EXPECT_TRUE(points[i].x == seeds[i].x && points[i].y == seeds[i].y);

  std::vector<Point> many;
  for (int i = 0; i < 61; ++i) many.push_back({double(i), 7});
  for (std::size_t n : {60u, 61u}) {
    auto kept = flow::select_features(textured, 200, 150, 300, 200, std::span(many).first(n));
    ASSERT_EQ(kept.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(kept[i].x, many[i].x);
  }

  EXPECT_TRUE(flow::select_features(flat(400, 300, 128), 200, 150, 300, 200, {}).empty());
  auto only_seeds = flow::select_features(flat(400, 300, 128), 200, 150, 300, 200, seeds);
  EXPECT_EQ(only_seeds.size(), seeds.size());
  // Boxes off the image or too small an image: no candidates.
  EXPECT_TRUE(flow::select_features(textured, -500, 150, 100, 100, {}).empty());
  EXPECT_TRUE(flow::select_features(textured, 200, 5000, 100, 100, {}).empty());
  EXPECT_TRUE(flow::select_features(flat(12, 12, 0), 6, 6, 100, 100, {}).empty());
}

TEST(FlowSelectFeatures, AStrongClusterDoesNotCrowdOutTheRest) {
  // A small patch of strong texture holds the hundreds of strongest candidates, but spaced 10 px
  // apart it gives only a few dozen points; the weak texture around fills the rest.
  std::mt19937 random(3);
  GrayImage image = gray_of(400, 300, [&](double x, double y) {
    const bool strong = x >= 100 && x < 150 && y >= 100 && y < 150;
    return strong ? 40 + double(random() % 180) : 120 + double(random() % 24);
  });
  auto points = flow::select_features(image, 200, 150, 300, 200, {});
  ASSERT_EQ(points.size(), 60u);
  // Windows reach 3 px, so candidates up to 3 px outside the patch see some of it.
  auto near_patch = [](const Point& p) { return p.x >= 97 && p.x < 153 && p.y >= 97 && p.y < 153; };
  EXPECT_TRUE(near_patch(points[0]));
  const auto patch_points = std::count_if(points.begin(), points.end(), near_patch);
  EXPECT_GT(patch_points, 10);
  EXPECT_LT(patch_points, 45);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t j = i + 1; j < points.size(); ++j)
      EXPECT_GE(std::hypot(points[i].x - points[j].x, points[i].y - points[j].y), 10);
}

// ---- global shift ----

// The shift by its definition, every shift summed in full.
GlobalShift reference_shift(const fw::Bytes& a, const fw::Bytes& b, int w, int h) {
  auto value = [&](int dx, int dy) {
    std::uint64_t sum = 0, pairs = 0;
    for (int y = std::max(0, -dy); y < std::min(h, h - dy); y += 2)
      for (int x = std::max(0, -dx); x < std::min(w, w - dx); x += 2) {
        sum += std::abs(int(a[y * w + x]) - int(b[(y + dy) * w + x + dx]));
        ++pairs;
      }
    return double(sum) / double(std::max<std::uint64_t>(1, pairs));
  };
  const double e0 = value(0, 0);
  const int r = std::min({w / 2, h / 2, 32});
  GlobalShift best;
  double best_value = e0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const int ow = std::min(w, w - dx) - std::max(0, -dx), oh = std::min(h, h - dy) - std::max(0, -dy);
      if (2 * ow * oh < w * h) continue;
      if (double v = value(dx, dy); v < best_value) {
        best_value = v;
        best = {dx, dy};
      }
    }
  return best_value < 0.7 * e0 - 0.5 ? best : GlobalShift{};
}

TEST(FlowGlobalShift, FindsTheShiftOfAMovedImage) {
  std::mt19937 random(7);
  struct Case {
    int w, h, dx, dy;
  };
  for (const Case& c : {Case{240, 135, 3, -2}, Case{240, 135, -17, 9}, Case{240, 135, 32, 0}, Case{37, 23, -5, 3},
                        Case{60, 61, 0, -30}, Case{240, 135, 0, 0}}) {
    // A blurred random texture, and the same moved by (dx, dy) with fresh noise where it enters.
    std::vector<double> noise(std::size_t((c.w + 80) * (c.h + 80)));
    for (auto& v : noise) v = std::uniform_real_distribution<double>(0, 255)(random);
    auto at = [&](int x, int y) {
      double s = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) s += noise[std::size_t((y + 40 + j) * (c.w + 80) + x + 40 + i)];
      return std::uint8_t(s / 9);
    };
    fw::Bytes a(std::size_t(c.w * c.h)), b(a.size());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        a[std::size_t(y * c.w + x)] = at(x, y);
        b[std::size_t(y * c.w + x)] = at(x - c.dx, y - c.dy);
      }
    EXPECT_EQ(estimate_global_shift(a, b, c.w, c.h), (GlobalShift{c.dx, c.dy}))
        << c.w << "x" << c.h << " " << c.dx << "," << c.dy;
    EXPECT_EQ(estimate_global_shift(a, b, c.w, c.h), reference_shift(a, b, c.w, c.h));
    EXPECT_EQ(estimate_global_shift(b, a, c.w, c.h), (GlobalShift{-c.dx, -c.dy}));
    EXPECT_EQ(estimate_global_shift(a, a, c.w, c.h), (GlobalShift{0, 0}));
  }
}

TEST(FlowGlobalShift, AgreesWithTheDefinitionOnNoise) {
  // Unrelated and weakly related images, where early abandoning and the parity runs matter.
  std::mt19937 random(11);
  for (int round = 0; round < 12; ++round) {
    const int w = 9 + int(random() % 60), h = 9 + int(random() % 50);
    fw::Bytes a(std::size_t(w * h)), b(a.size());
    for (auto& v : a) v = std::uint8_t(random() % 8 == 0 ? random() : 100);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = round % 2 ? std::uint8_t(random() % 8 == 0 ? random() : 100) : a[(i + 5 * w + 3) % a.size()];
    EXPECT_EQ(estimate_global_shift(a, b, w, h), reference_shift(a, b, w, h)) << w << "x" << h << " round " << round;
  }
}

TEST(FlowGlobalShift, AcceptanceAndDegenerateSizes) {
  // 2 × 2: radius 1; the zero shift compares (0, 0) only, (1, 0) compares A(0,0) with B(1,0).
  // A is 20 everywhere, B(0,0) = 5: e0 = 15 and the threshold 0.7·15 − 0.5 = 10.
  ASSERT_EQ(0.7 * 15 - 0.5, 10.0);
  struct Case {
    std::uint8_t b10;
    GlobalShift shift;
  };
  for (const Case& c : {Case{10, {0, 0}}, Case{11, {1, 0}}, Case{20, {1, 0}}}) {
    const fw::Bytes a(4, 20), b{5, c.b10, 5, 5};
    EXPECT_EQ(estimate_global_shift(a, b, 2, 2), c.shift) << int(c.b10);
  }
  const fw::Bytes a(100, 3), b(100, 200);
  EXPECT_EQ(estimate_global_shift(a, b, 1, 100), (GlobalShift{0, 0}));  // radius 0
  EXPECT_EQ(estimate_global_shift(a, b, 100, 1), (GlobalShift{0, 0}));
  EXPECT_EQ(estimate_global_shift(a, b, 0, 10), (GlobalShift{0, 0}));
  EXPECT_EQ(estimate_global_shift(a, b, -4, -4), (GlobalShift{0, 0}));
  EXPECT_EQ(estimate_global_shift(std::span(a).first(99), b, 10, 10), (GlobalShift{0, 0}));  // too few bytes
}

TEST(FlowGlobalShift, EqualValuesKeepTheFirstInScanOrder) {
  // Vertical stripes two columns wide, moved by 2 columns. On the compared pixels (every second
  // one from the overlap's first column) even dx ≡ 2 (mod 4) and odd dx with |dx| ≡ 3 (mod 4)
  // match exactly, at any dy. Radius 16; the first such shift in scan order (dy, then dx, from
  // −16) whose overlap is at least half the image is (−3, −15).
  const int w = 64, h = 32;
  fw::Bytes a(std::size_t(w * h)), b(a.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      a[std::size_t(y * w + x)] = std::uint8_t((x / 2) % 2 ? 200 : 40);
      b[std::size_t(y * w + x)] = std::uint8_t(((x + 2) / 2) % 2 ? 200 : 40);  // moved by 2 columns
    }
  EXPECT_EQ(estimate_global_shift(a, b, w, h), (GlobalShift{-3, -15}));
  EXPECT_EQ(estimate_global_shift(a, b, w, h), reference_shift(a, b, w, h));
}

// ---- template patches ----

TEST(FlowCropRows, RectanglesAndEmptyPatches) {
  GrayImage image = gray_of(6, 4, [](double x, double y) { return 10 * y + x; });
  struct Case {
    std::size_t x0, y0, x1, y1;
    std::size_t w, h;
    fw::Bytes pixels;
  };
  const Case cases[] = {
      {1, 1, 4, 3, 3, 2, {11, 12, 13, 21, 22, 23}},
      {0, 0, 6, 1, 6, 1, {0, 1, 2, 3, 4, 5}},
      {2, 1, 2, 4, 0, 3, {}},  // x0 = x1: empty, height y1 − y0
      {3, 2, 5, 2, 2, 0, {}},
      {4, 2, 9, 9, 2, 2, {24, 25, 34, 35}},  // clipped to the image
  };
  for (const Case& c : cases) {
    auto patch = crop_rows(image, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(patch.width, c.w);
    EXPECT_EQ(patch.height, c.h);
    EXPECT_EQ(patch.x, c.x0);
    EXPECT_EQ(patch.y, c.y0);
    EXPECT_EQ(patch.pixels, c.pixels);
    EXPECT_EQ(patch.empty(), c.w == 0 || c.h == 0);
  }
}

TEST(FlowMatchScore, OverlapsBoundsAndAbandoning) {
  // Image 40 × 6 of value 100 with row r + 1 at column 0; patch 20 × 3 of 100 but 105 in its
  // first row (wide enough for the vector runs and their tails).
  GrayImage image{40, 6, fw::Bytes(240, 100)};
  for (std::size_t r = 0; r < 6; ++r) image.data[r * 40] = std::uint8_t(101 + r);
  TemplatePatch patch{fw::Bytes(60, 100), 20, 3, 0, 0};
  std::fill_n(patch.pixels.begin(), 20, 105);
  struct Case {
    std::int32_t x, y;
    std::uint64_t bound;
    std::optional<MatchScore> score;
  };
  const Case cases[] = {
      {5, 1, no_bound, MatchScore{100, 60}},
      {0, 0, no_bound, MatchScore{99 + 2 + 3, 60}},    // |105 − 101| + 19 × 5, then column 0's 102 and 103
      {-3, -1, no_bound, MatchScore{1 + 2, 34}},       // 17 columns × 2 rows, column 0's 101 and 102
      {30, 4, no_bound, MatchScore{50, 20}},           // 10 columns × 2 rows
      {-20, 0, no_bound, MatchScore{0, 0}},            // entirely left
      {40, 0, no_bound, MatchScore{0, 0}},             // entirely right
      {0, 6, no_bound, MatchScore{0, 0}},              // entirely below
      {0, -3, 0, MatchScore{0, 0}},                    // entirely above, even with bound 0
      {5, 1, 0, std::nullopt},                         // a difference in the first row
      {5, 1, 99, std::nullopt},
      {5, 1, 100, MatchScore{100, 60}},                // the bound is only exceeded above it
      {0, -2, 0, std::nullopt},                        // the first compared row holds the 101
      {5, -1, 0, MatchScore{0, 40}},                   // the 105 row lies above the image
      {std::numeric_limits<std::int32_t>::min(), 0, no_bound, MatchScore{0, 0}},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), no_bound, MatchScore{0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(template_match_score(patch, image, c.x, c.y, c.bound), c.score)
        << c.x << "," << c.y << " bound " << c.bound;

  // The bound is checked after each row: a sum that passes it only in the third row.
  GrayImage late{20, 3, fw::Bytes(60, 100)};
  std::fill_n(late.data.begin() + 40, 20, 90);
  TemplatePatch same{fw::Bytes(60, 100), 20, 3, 0, 0};
  EXPECT_EQ(template_match_score(same, late, 0, 0, 199), std::nullopt);
  EXPECT_EQ(template_match_score(same, late, 0, 0, 200), (MatchScore{200, 60}));
}

}  // namespace
}  // namespace kelvo::tracker
