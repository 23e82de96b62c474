// The NanoTrack network: the models' one-time load, the rewrite of what OpenCV 4.6 gets wrong, the
// plans' runs, the input crop, and what the designed stand-ins answer on a scene.
#include "src/tracker/neural.h"

#include <algorithm>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "src/tracker/tracker.h"

// The stand-ins and the constructs model before and after the rewrite (embed_assets --raw).
std::string_view kelvo_tracker_test_model(std::string_view name);

namespace kelvo::tracker {
namespace {

using neural::Tensor;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

neural::ModelBytes standins() {
  return {kelvo_tracker_test_model("backbone.onnx"), kelvo_tracker_test_model("head.onnx")};
}

Tensor zeros(std::vector<int> shape) { return Tensor(shape, CV_32F, cv::Scalar(0)); }

std::vector<float> values(const Tensor& t) {
  auto v = neural::f32_values(t);
  EXPECT_TRUE(v.has_value());
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}

// ---- the once-cell ----

TEST(TrackerModels, TwoFirstUsersShareOneLoadWithTheModelsShapes) {
  neural::TrackerModelsCell cell(neural::embedded_models());
  std::latch start(2);
  neural::SharedModels got[2];
  std::string errors[2];
  auto use = [&](int i) {
    start.arrive_and_wait();
    auto models = cell.get();
    if (models) got[i] = *models;
    else errors[i] = models.error();
  };
  std::thread a(use, 0), b(use, 1);
  a.join();
  b.join();
  ASSERT_TRUE(got[0]) << errors[0];
  EXPECT_EQ(got[0], got[1]);  // two loads would have made two records
  EXPECT_EQ(cell.get().value(), got[0]);

  const neural::TrackerModels& m = *got[0];
  auto t = m.template_backbone->run({zeros({1, 3, 127, 127})});
  auto s = m.search_backbone->run({zeros({1, 3, 255, 255})});
  ASSERT_TRUE(t && s);
  ASSERT_EQ(t->size(), 1u);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ(neural::shape((*t)[0]), (std::vector<int>{1, 96, 8, 8}));
  EXPECT_EQ(neural::shape((*s)[0]), (std::vector<int>{1, 96, 16, 16}));
  auto h = m.head->run({(*t)[0], (*s)[0]});
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ(neural::shape((*h)[0]), (std::vector<int>{1, 2, 15, 15}));
  EXPECT_EQ(neural::shape((*h)[1]), (std::vector<int>{1, 4, 15, 15}));
  EXPECT_TRUE(neural::f32_values((*h)[0]) && neural::f32_values((*h)[1]));
}

TEST(TrackerModels, TheProgramsCellKeepsItsModels) {
  auto first = neural::TRACKER_MODELS().get();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(neural::TRACKER_MODELS().get().value(), *first);
  EXPECT_EQ(&neural::TRACKER_MODELS(), &neural::TRACKER_MODELS());
}

TEST(TrackerModels, CorruptBytesFailOnceWithTheEnginesText) {
  const std::string_view good = neural::embedded_models().backbone;
  std::string bytes(good);
  std::fill_n(bytes.begin(), 16, '\xff');
  std::string engine;
  try {
    cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  } catch (const cv::Exception& e) {
    engine = e.err;
  }
  ASSERT_FALSE(engine.empty());

  neural::TrackerModelsCell cell({bytes, neural::embedded_models().head});
  auto first = cell.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Could not load the object tracker: " + engine);
  // Mended bytes would load now; the cell answers from its first load.
  std::copy(good.begin(), good.end(), bytes.begin());
  ASSERT_TRUE(neural::load_backbone(bytes, 127));
  auto second = cell.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
}

TEST(TrackerModels, AGraphThatCannotRunFailsTheLoad) {
  // Each model parses; neither runs in the other's place, and the load says so.
  const auto m = neural::embedded_models();
  auto swapped = neural::load_models({m.head, m.backbone});
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().starts_with("Could not load the object tracker: ")) << swapped.error();
  EXPECT_GT(swapped.error().size(), std::string_view("Could not load the object tracker: ").size());
  EXPECT_FALSE(neural::load_backbone(m.head, 127));
}

// ---- the rewrite for real weights ----

TEST(TrackerModels, AModelWithBothConstructsLoadsAfterTheRewrite) {
  const std::string_view raw = kelvo_tracker_test_model("constructs.onnx");
  const std::string_view rewritten = kelvo_tracker_test_model("constructs-rewritten.onnx");
  ASSERT_FALSE(raw.empty());
  EXPECT_FALSE(neural::load_backbone(raw, 4));  // Clip with min/max inputs

  auto plan = neural::load_backbone(rewritten, 4);
  ASSERT_TRUE(plan) << plan.error();
  // Values on both sides of 0 and 6, different in every plane.
  Tensor input = zeros({1, 3, 4, 4});
  float* in = input.ptr<float>();
  for (int i = 0; i < 48; ++i) in[i] = static_cast<float>((i * 7) % 13) - 3.0f + static_cast<float>(i / 16);
  auto out = (*plan)->run({input});
  ASSERT_TRUE(out) << out.error();
  const std::vector<float> got = values((*out)[0]);
  ASSERT_EQ(got.size(), 48u);
  for (int k = 0; k < 3; ++k) {
    double mean = 0;
    for (int i = 0; i < 16; ++i) mean += in[k * 16 + i] / 16.0;
    const double gate = std::clamp(mean / 6 + 0.5, 0.0, 1.0);
    for (int i = 0; i < 16; ++i) {
      // HardSwish(x) would be x * relu6(x + 3) / 6 instead.
      const double x = std::clamp(static_cast<double>(in[k * 16 + i]), 0.0, 6.0);
      EXPECT_NEAR(got[k * 16 + i], x * gate, 1e-5) << "plane " << k << " value " << in[k * 16 + i];
    }
  }
}

// ---- plans ----

TEST(NeuralPlan, OutputsStayTheirsAfterTheNextRunAndRunsTakeTurns) {
  auto models = neural::load_models(standins());
  ASSERT_TRUE(models) << models.error();
  const neural::Plan& plan = *(*models)->search_backbone;
  Tensor grey = zeros({1, 3, 255, 255}), bright = zeros({1, 3, 255, 255});
  for (int i = 0; i < 3 * 255 * 255; ++i) {
    grey.ptr<float>()[i] = static_cast<float>((i * 31) % 200);
    bright.ptr<float>()[i] = 255;
  }
  auto first = plan.run({grey});
  ASSERT_TRUE(first);
  const std::vector<float> kept = values((*first)[0]);
  auto second = plan.run({bright});
  ASSERT_TRUE(second);
  EXPECT_EQ(values((*first)[0]), kept);
  EXPECT_NE(values((*second)[0]), kept);

  // Several jobs on one plan at once get what each would get alone.
  const std::vector<float> alone[2] = {kept, values((*second)[0])};
  std::vector<std::thread> jobs;
  std::vector<int> wrong(4, 0);
  for (int j = 0; j < 4; ++j)
    jobs.emplace_back([&, j] {
      for (int n = 0; n < 3; ++n) {
        auto out = plan.run({j % 2 ? bright : grey});
        if (!out || values((*out)[0]) != alone[j % 2]) ++wrong[j];
      }
    });
  for (auto& job : jobs) job.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(NeuralPlan, WrongInputsAreErrors) {
  auto models = neural::load_models(standins());
  ASSERT_TRUE(models);
  const neural::TrackerModels& m = **models;
  auto one = m.head->run({zeros({1, 96, 8, 8})});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "the model takes 2 inputs, not 1");
  auto shape = m.head->run({zeros({1, 96, 8, 8}), zeros({1, 95, 16, 16})});
  ASSERT_FALSE(shape);
  EXPECT_FALSE(shape.error().empty());
}

// ---- crop_resized ----

// A frame whose planes are linear in the position (B = x, G = y, R = x + 2y), so that bilinear
// samples equal the sample position: the crop's geometry can be read off its values.
TrackFrame ramp_frame(std::size_t w = 64, std::size_t h = 48) {
  TrackFrame f;
  f.gray2 = {w, h, fw::Bytes(w * h)};
  f.color = fw::Bytes(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.color->data() + (y * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + 2 * y);
      f.gray2.data[y * w + x] = static_cast<std::uint8_t>((x * 5 + y * 3) % 256);
    }
  return f;
}

float plane_at(const Tensor& t, int k, int r, int q) {
  const int n = t.size[2];
  return t.ptr<float>()[(k * n + r) * n + q];
}

TEST(NeuralCrop, GeometryFromCentreSideAndSize) {
  struct Case {
    double cx, cy, side;
    unsigned n;
    double used_side, x0, y0;
  };
  const Case cases[] = {
      {10, 10, 4, 4, 4, 8, 8},          // c = 2.5
      {10, 10, 5, 5, 5, 7, 7},          // c = 3
      {10, 10, 0.4, 2, 2, 9, 9},        // sides below 2 give 2
      {10, 10, 1.4, 2, 2, 9, 9},
      {10, 10, 0, 2, 2, 9, 9},
      {10, 10, -3, 2, 2, 9, 9},
      {10, 10, nan, 2, 2, 9, 9},
      {10, 10, 2.5, 3, 3, 8, 8},        // halves round away from zero
      {20.3, 15.7, 6, 12, 6, 17, 12},   // upsampled: the first and last samples clamp to the square
      {30.6, 20.2, 39.5, 10, 40, 10, 0},  // downsampled, corner from floor(c - 20.5 + 0.5)
  };
  const TrackFrame frame = ramp_frame();
  for (const Case& c : cases) {
    auto crop = neural::crop_resized(frame, c.cx, c.cy, c.side, c.n, {0, 0, 0});
    ASSERT_TRUE(crop) << crop.error();
    ASSERT_EQ(neural::shape(*crop), (std::vector<int>{1, 3, int(c.n), int(c.n)}));
    for (unsigned r = 0; r < c.n; ++r)
      for (unsigned q = 0; q < c.n; ++q) {
        const double sx = std::clamp((q + 0.5) * c.used_side / c.n - 0.5, 0.0, c.used_side - 1) + c.x0;
        const double sy = std::clamp((r + 0.5) * c.used_side / c.n - 0.5, 0.0, c.used_side - 1) + c.y0;
        SCOPED_TRACE(::testing::Message() << "centre " << c.cx << "," << c.cy << " side " << c.side << " at " << r
                                          << "," << q);
        EXPECT_NEAR(plane_at(*crop, 0, r, q), sx, 1e-4);
        EXPECT_NEAR(plane_at(*crop, 1, r, q), sy, 1e-4);
        EXPECT_NEAR(plane_at(*crop, 2, r, q), sx + 2 * sy, 1e-4);
      }
  }
}

TEST(NeuralCrop, SideNInsideTheFrameIsTheBytes) {
  TrackFrame frame = ramp_frame(40, 30);
  for (std::size_t i = 0; i < frame.color->size(); ++i) (*frame.color)[i] = static_cast<std::uint8_t>(i * 97 % 251);
  auto crop = neural::crop_resized(frame, 20.5, 14, 9, 9, {1, 2, 3});  // corner (16, 9)
  ASSERT_TRUE(crop);
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 9; ++r)
      for (int q = 0; q < 9; ++q)
        ASSERT_EQ(plane_at(*crop, k, r, q), (*frame.color)[((9 + r) * 40 + 16 + q) * 3 + k]) << k << " " << r << " " << q;
}

TEST(NeuralCrop, OutsideTheFrameIsThePaddingPerPlane) {
  const TrackFrame frame = ramp_frame();
  const std::array<float, 3> pad{11.5f, 22.25f, 33};
  auto away = neural::crop_resized(frame, -100, 500, 20, 7, pad);
  ASSERT_TRUE(away);
  // Blending equal values in f32 may round by an ulp.
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 7; ++r)
      for (int q = 0; q < 7; ++q) ASSERT_FLOAT_EQ(plane_at(*away, k, r, q), pad[k]) << k << " " << r << " " << q;

  // Over the left edge at side n: columns left of 0 padded, the rest the frame's own.
  auto edge = neural::crop_resized(frame, 1, 20, 6, 6, {7, 8, 9});  // corner (-2, 17)
  ASSERT_TRUE(edge);
  for (int r = 0; r < 6; ++r)
    for (int q = 0; q < 6; ++q) {
      EXPECT_EQ(plane_at(*edge, 0, r, q), q < 2 ? 7.0f : float(q - 2));
      EXPECT_EQ(plane_at(*edge, 1, r, q), q < 2 ? 8.0f : float(17 + r));
    }
}

TEST(NeuralCrop, WithoutColourEveryPlaneIsGrey) {
  TrackFrame frame = ramp_frame(16, 16);
  frame.color.reset();
  auto crop = neural::crop_resized(frame, 1, 8, 6, 6, {4, 5, 6});  // corner (-2, 5)
  ASSERT_TRUE(crop);
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 6; ++r)
      for (int q = 0; q < 6; ++q)
        ASSERT_EQ(plane_at(*crop, k, r, q), q < 2 ? float(4 + k) : float(frame.gray2.data[(5 + r) * 16 + q - 2]));
}

TEST(NeuralCrop, AFrameShorterThanItsSizeIsRefused) {
  TrackFrame frame = ramp_frame(16, 16);
  frame.color->resize(16 * 16 * 3 - 1);
  auto colour = neural::crop_resized(frame, 8, 8, 4, 4, {0, 0, 0});
  ASSERT_FALSE(colour);
  EXPECT_EQ(colour.error(), "the frame's colour image is smaller than its size");
  frame.color.reset();
  frame.gray2.data.pop_back();
  auto grey = neural::crop_resized(frame, 8, 8, 4, 4, {0, 0, 0});
  ASSERT_FALSE(grey);
  EXPECT_EQ(grey.error(), "the frame's grey level is smaller than its size");
}

// ---- the designed stand-ins on a scene ----

double hash01(long x, long y) {
  unsigned long h = static_cast<unsigned long>(x) * 374761393ul + static_cast<unsigned long>(y) * 668265263ul;
  h = (h ^ (h >> 13)) * 1274126177ul;
  return static_cast<double>((h ^ (h >> 16)) & 0xffff) / 65536.0;
}

// Smooth value noise over a grid of `cell` px.
double noise(double x, double y, double cell) {
  const double fx = x / cell, fy = y / cell;
  const long ix = static_cast<long>(std::floor(fx)), iy = static_cast<long>(std::floor(fy));
  double ax = fx - ix, ay = fy - iy;
  ax = ax * ax * (3 - 2 * ax);
  ay = ay * ay * (3 - 2 * ay);
  return (hash01(ix, iy) * (1 - ax) + hash01(ix + 1, iy) * ax) * (1 - ay) +
         (hash01(ix, iy + 1) * (1 - ax) + hash01(ix + 1, iy + 1) * ax) * ay;
}

// A colourful smooth-textured square of side `a` at (ox, oy) over a grey noise texture, with an
// optional flat patch over it.
TrackFrame scene(double ox, double oy, double a, bool covered = false) {
  const std::size_t w = 480, h = 270;
  TrackFrame f;
  f.gray2 = {w, h, fw::Bytes(w * h)};
  f.color = fw::Bytes(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const double px = x + 0.5, py = y + 0.5, lx = px - ox, ly = py - oy;
      double b, g, r;
      if (lx >= 0 && lx < a && ly >= 0 && ly < a) {
        r = 128 + 80 * std::sin(2 * M_PI * lx / a);
        g = 128 + 80 * std::cos(2 * M_PI * 0.8 * ly / a);
        b = 110 + 70 * std::sin(2 * M_PI * (lx + ly) / (1.5 * a));
        if (covered) b = g = r = 128;
      } else {
        const double v = 120 + 120 * (0.5 * noise(x, y, 8) + 0.3 * noise(x, y, 16) + 0.2 * noise(x, y, 4) - 0.5);
        b = 0.9 * v, g = v, r = 1.05 * v;
      }
      auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
      std::uint8_t* p = f.color->data() + (y * w + x) * 3;
      p[0] = byte(b), p[1] = byte(g), p[2] = byte(r);
      f.gray2.data[y * w + x] = byte((29 * b + 150 * g + 77 * r) / 256);
    }
  return f;
}

struct Response {
  std::vector<double> scores;  // 225, row-major over the grid
  std::vector<float> boxes;    // 900
  int best = 0;
};

// The template of the square at its centre and one search crop, as the tracker cuts them.
class NeuralStandIns : public ::testing::Test {
 protected:
  static constexpr double a = 64, ox = 150, oy = 90, cx = ox + a / 2, cy = oy + a / 2;
  static constexpr double side = 2 * a;            // sqrt((w + p)(h + p)) with p = (w + h) / 2
  static constexpr double cell = 16 * side / 127;  // one grid cell in frame px

  void SetUp() override {
    auto models = neural::load_models(standins());
    ASSERT_TRUE(models) << models.error();
    models_ = *models;
    auto crop = neural::crop_resized(scene(ox, oy, a), cx, cy, side, 127, pad_);
    ASSERT_TRUE(crop);
    auto features = models_->template_backbone->run({*crop});
    ASSERT_TRUE(features);
    template_ = (*features)[0];
  }

  Response search(const TrackFrame& frame, double sx, double sy) {
    Response out;
    auto crop = neural::crop_resized(frame, sx, sy, side * 255 / 127, 255, pad_);
    auto features = crop ? models_->search_backbone->run({*crop}) : fw::fail(crop.error());
    auto head = features ? models_->head->run({template_, (*features)[0]}) : fw::fail(features.error());
    EXPECT_TRUE(head) << (head ? "" : head.error());
    if (!head) return out;
    const std::vector<float> logits = values((*head)[0]);
    out.boxes = values((*head)[1]);
    for (int i = 0; i < 225; ++i) {
      out.scores.push_back(1 / (1 + std::exp(double(logits[i] - logits[225 + i]))));
      if (out.scores[i] > out.scores[out.best]) out.best = i;
    }
    return out;
  }

  neural::SharedModels models_;
  Tensor template_;
  const std::array<float, 3> pad_{120, 120, 120};
};

TEST_F(NeuralStandIns, TheObjectsCellPeaksWhereverItSits) {
  // Search centres shifted so that the square sits (dx, dy) cells from the grid's centre.
  struct Case {
    double dx, dy;
  };
  const Case cases[] = {{1, 0}, {0, -1}, {-1, 1}, {3, 2}, {0, 0}};
  const TrackFrame frame = scene(ox, oy, a);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "square at " << c.dx << "," << c.dy << " cells");
    Response r = search(frame, cx - c.dx * cell, cy - c.dy * cell);
    ASSERT_EQ(r.scores.size(), 225u);
    const int row = 7 + int(c.dy), col = 7 + int(c.dx);
    EXPECT_EQ(r.best, row * 15 + col) << "peak at " << r.best / 15 << "," << r.best % 15;
    EXPECT_GE(r.scores[row * 15 + col], 0.8);
    // Every cell that is not a neighbour of the square's scores far less.
    for (int i = 0; i < 225; ++i) {
      if (std::abs(i / 15 - row) > 1 || std::abs(i % 15 - col) > 1) {
        ASSERT_LT(r.scores[i], 0.2) << i;
      }
    }
    // Box edges 31.75 crop px each side: a box of 63.5, the square's size in the crop.
    for (float v : r.boxes) ASSERT_NEAR(v, 31.75, 1e-3);
  }
}

TEST_F(NeuralStandIns, HalfACellOffTheGridAndMovedOverTheTextureStillScores) {
  // The square moved over new background, its centre half a cell from the grid in both directions.
  const double mx = 37, my = 21;
  Response r = search(scene(ox + mx, oy + my, a), cx + mx - cell / 2, cy + my - cell / 2);
  ASSERT_EQ(r.scores.size(), 225u);
  const int row = r.best / 15, col = r.best % 15;
  EXPECT_TRUE(row >= 7 && row <= 8 && col >= 7 && col <= 8) << row << "," << col;
  EXPECT_GE(r.scores[r.best], 0.8);
}

TEST_F(NeuralStandIns, ACoveredSquareScoresLowEverywhere) {
  Response r = search(scene(ox, oy, a, true), cx, cy);
  ASSERT_EQ(r.scores.size(), 225u);
  EXPECT_LT(r.scores[r.best], 0.2);
}

}  // namespace
}  // namespace kelvo::tracker
