// The object tracker on a 1080p master written by our encoder in the run (a colourful textured
// square moving over another texture): decoding alone, screen-mode steps (decode, conversion to
// the tracker's frame, step), object-mode steps, and the load of the embedded models.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_format.h"
#include "src/tracker/neural.h"
#include "src/tracker/tracker.h"

namespace {

using namespace kelvo;
using namespace kelvo::tracker;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080, N = 300, side = 240;
constexpr std::uint32_t object_frames = 90;  // object mode is the slow one
constexpr std::int64_t period = recording_format::frame_duration;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tracker_bench: %s\n", what.c_str());
  std::exit(1);
}

double hash01(long x, long y, unsigned long seed) {
  unsigned long h = static_cast<unsigned long>(x) * 374761393ul + static_cast<unsigned long>(y) * 668265263ul + seed;
  h = (h ^ (h >> 13)) * 1274126177ul;
  return static_cast<double>((h ^ (h >> 16)) & 0xffff) / 65536.0;
}

// Smooth value noise over a grid of `cell` px, in [0, 1].
double noise(double x, double y, double cell, unsigned long seed) {
  const double fx = x / cell, fy = y / cell;
  const long ix = static_cast<long>(std::floor(fx)), iy = static_cast<long>(std::floor(fy));
  double ax = fx - ix, ay = fy - iy;
  ax = ax * ax * (3 - 2 * ax);
  ay = ay * ay * (3 - 2 * ay);
  return (hash01(ix, iy, seed) * (1 - ax) + hash01(ix + 1, iy, seed) * ax) * (1 - ay) +
         (hash01(ix, iy + 1, seed) * (1 - ax) + hash01(ix + 1, iy + 1, seed) * ax) * ay;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 16L, 235L)); }

// The square's top-left per frame, recording px: even, so its chroma lines up, and at most about
// 8 px a frame.
std::pair<std::uint32_t, std::uint32_t> square_at(std::uint32_t i) {
  const double t = 2 * M_PI * i;
  return {800 + 2 * static_cast<std::uint32_t>(std::lround(100 + 100 * std::sin(t / 150))),
          300 + 2 * static_cast<std::uint32_t>(std::lround(60 + 60 * std::sin(t / 90)))};
}

// A grey textured background and a colourful square of another texture, drawn once.
struct Scene {
  std::vector<std::uint8_t> back, square_luma, square_chroma;
  Scene() : back(std::size_t{W} * H), square_luma(std::size_t{side} * side), square_chroma(std::size_t{side} * side / 2) {
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        back[std::size_t{y} * W + x] =
            byte(120 + 120 * (0.5 * noise(x, y, 16, 1) + 0.3 * noise(x, y, 32, 2) + 0.2 * noise(x, y, 6, 3) - 0.5));
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x)
        square_luma[std::size_t{y} * side + x] =
            byte(128 + 45 * std::sin(2 * M_PI * x / side) + 35 * std::cos(2 * M_PI * 0.8 * y / side) +
                 40 * (noise(x, y, 8, 7) - 0.5));
    for (std::uint32_t y = 0; y < side / 2; ++y)
      for (std::uint32_t x = 0; x < side / 2; ++x) {
        std::uint8_t* uv = &square_chroma[std::size_t{y} * side + 2 * x];
        uv[0] = byte(128 + 60 * std::sin(2 * M_PI * (x + y) / (0.75 * side)));
        uv[1] = byte(128 + 60 * std::cos(2 * M_PI * x / (0.5 * side)));
      }
  }
  void fill(std::uint32_t i, std::vector<std::uint8_t>& nv12) const {
    std::copy(back.begin(), back.end(), nv12.begin());
    std::fill(nv12.begin() + std::ptrdiff_t{W} * H, nv12.end(), std::uint8_t{128});
    const auto [sx, sy] = square_at(i);
    for (std::uint32_t y = 0; y < side; ++y)
      std::copy_n(&square_luma[std::size_t{y} * side], side, &nv12[std::size_t{sy + y} * W + sx]);
    for (std::uint32_t y = 0; y < side / 2; ++y)
      std::copy_n(&square_chroma[std::size_t{y} * side], side, &nv12[std::size_t{W} * H + std::size_t{sy / 2 + y} * W + sx]);
  }
};

void write_master(const std::string& path) {
  const Scene scene;
  auto e = encoder::start(path, W, H, true);
  if (!e) die(e.error());
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  for (std::uint32_t i = 0; i < N; ++i) {
    scene.fill(i, nv12);
    if (auto used = encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * period); !used) die(used.error());
  }
  if (auto done = encoder::finish(std::move(*e)); !done) die(done.error());
}

double decode_alone(const std::string& path) {
  auto t0 = Clock::now();
  auto d = decoder::open(path);
  if (!d) die(d.error());
  std::uint32_t n = 0;
  for (;;) {
    auto f = decoder::read_frame(*d);
    if (!f) die(f.error());
    if (!*f) break;
    ++n;
  }
  auto spent = Clock::now() - t0;
  if (n != N) die("decoded " + std::to_string(n) + " frames of " + std::to_string(N));
  return n / seconds(spent);
}

struct Run {
  double per_step = 0;     // s per frame: decode, conversion and step
  double step_alone = 0;   // s per frame in step
  double worst_error = 0;  // recording px, the box's centre against the square's
  std::uint32_t hidden = 0;
};

// Follows the square from frame 0 over `frames` frames; init is outside the timing.
Run track(const std::string& path, bool object, std::uint32_t frames) {
  auto source = open_frame_source(path);
  if (!source) die(source.error());
  auto first = next_frame(*source);
  if (!first) die(first.error());
  if (!*first) die("the master has no frames");
  const auto [x0, y0] = square_at(0);
  auto tracker = ObjectTracker::init(**first, TrackBox{double(x0), double(y0), side, side}, object);
  if (!tracker) die(tracker.error());
  Run run;
  Clock::duration total{}, stepping{};
  for (std::uint32_t i = 1; i < frames; ++i) {
    auto t0 = Clock::now();
    auto frame = next_frame(*source);
    if (!frame) die(frame.error());
    if (!*frame) die("the master ended early");
    auto t1 = Clock::now();
    auto step = tracker->step(**frame);
    auto t2 = Clock::now();
    if (!step) die(step.error());
    total += t2 - t0;
    stepping += t2 - t1;
    const auto [x, y] = square_at(i);
    if (!step->visible) ++run.hidden;
    run.worst_error = std::max(run.worst_error, std::hypot(step->dx - (double(x) - x0), step->dy - (double(y) - y0)));
  }
  run.per_step = seconds(total) / (frames - 1);
  run.step_alone = seconds(stepping) / (frames - 1);
  return run;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-tracker-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string master = (dir / "bench.master.mp4").string();
  std::printf("tracker_bench: writing a %u x %u master of %u frames, a %u px square moving over a texture...\n", W, H,
              N, side);
  std::fflush(stdout);
  write_master(master);

  // The model load on its own: the process's first (what a first object-mode start waits for),
  // then the best of two more.
  double first_load = 0, load = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto models = neural::load_models(neural::embedded_models());
    const double spent = seconds(Clock::now() - t0);
    if (!models) die(models.error());
    if (i == 0) first_load = spent;
    else load = std::min(load, spent);
  }

  // Best of three, taking turns, so a busy machine hurts both alike.
  double decode_fps = 0;
  Run screen{1e9, 1e9, 0, 0};
  for (int i = 0; i < 3; ++i) {
    decode_fps = std::max(decode_fps, decode_alone(master));
    Run r = track(master, false, N);
    if (r.per_step < screen.per_step) screen = r;
  }
  const Run object = track(master, true, object_frames);
  std::filesystem::remove_all(dir);

  const double steps_per_s = 1 / screen.per_step;
  std::printf("tracker_bench: decode alone        %7.1f frames/s\n", decode_fps);
  std::printf("tracker_bench: screen-mode steps   %7.1f steps/s (target >= 120)%s, %.3f of decoding alone\n",
              steps_per_s, steps_per_s >= 119.95 ? "" : "  BELOW TARGET", steps_per_s / decode_fps);
  std::printf("tracker_bench: screen-mode step    %7.2f ms (step alone %.2f ms), worst error %.2f px, hidden %u of %u\n",
              screen.per_step * 1000, screen.step_alone * 1000, screen.worst_error, screen.hidden, N - 1);
  std::printf("tracker_bench: object-mode step    %7.2f ms (step alone %.2f ms) = %.1fx the screen-mode step, "
              "worst error %.2f px, hidden %u of %u\n",
              object.per_step * 1000, object.step_alone * 1000, object.per_step / screen.per_step, object.worst_error,
              object.hidden, object_frames - 1);
  std::printf("tracker_bench: model load          %7.1f ms first, %.1f ms again\n", first_load * 1000, load * 1000);
  return 0;
}
