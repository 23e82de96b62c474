// One screen-mode tracking job over a 1080p master, 10 s on each side of the anchor: the
// backward pass's time per frame (its chunks decoded forward and replayed newest first) against
// the forward pass's in the same job, and the job's peak memory growth against the frame-cache
// budget.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/tracker/tracking_job.h"
#include "tests/support/track_master.h"

namespace {

using namespace kelvo::tracker;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080;
constexpr int frames = 631;  // 21 s of the track master's frames
constexpr double anchor_ms = 10500;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kernel's figure for one line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  return 0;
}

// When each pass stepped, around the real tracker.
struct Timeline {
  Clock::time_point forward_start, forward_end;
  int forward = 0, backward = 0;
  Clock::duration forward_steps{}, backward_steps{};  // in the tracker alone
};

class Timed final : public PassTracker {
 public:
  Timed(std::unique_ptr<PassTracker> inner, Timeline* line, bool forward)
      : inner_(std::move(inner)), line_(line), forward_(forward) {}
  std::unique_ptr<PassTracker> clone() const override {
    line_->forward_start = Clock::now();
    return std::make_unique<Timed>(inner_->clone(), line_, true);
  }
  fw::Result<TrackStep> step(const TrackFrame& frame) override {
    const auto t0 = Clock::now();
    auto step = inner_->step(frame);
    const auto t1 = Clock::now();
    if (forward_) {
      ++line_->forward;
      line_->forward_steps += t1 - t0;
      line_->forward_end = t1;
    } else {
      ++line_->backward;
      line_->backward_steps += t1 - t0;
    }
    return step;
  }

 private:
  std::unique_ptr<PassTracker> inner_;
  Timeline* line_;
  bool forward_;
};

}  // namespace

int main() {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kelvo-tracking-bench-" + std::to_string(::getpid()) + ".mp4")).string();
  std::printf("tracking_job_bench: writing a %u x %u master of %d frames (21 s)...\n", W, H, frames);
  // A textured square wandering over the screen all the time, so every frame has motion to follow.
  auto written = trackmaster::write_square_master(
      path, W, H, frames,
      [](int i) {
        return trackmaster::Square{int(900 + 500 * std::sin(i / 45.0)), int(450 + 250 * std::cos(i / 60.0))};
      },
      128);
  if (!written) {
    std::fprintf(stderr, "tracking_job_bench: %s\n", written.error().c_str());
    return 1;
  }
  const TrackBox box{
      double(900 + 500 * std::sin(315 / 45.0)) - 16, double(450 + 250 * std::cos(315 / 60.0)) - 16, 160, 160};

  // References: reading the master through with the decoder alone, and into tracker frames.
  double decode_ms = 0, frames_ms = 0;
  for (bool convert : {false, true}) {
    auto source = open_frame_source(path);
    if (!source) return std::fprintf(stderr, "tracking_job_bench: %s\n", source.error().c_str()), 1;
    const auto t0 = Clock::now();
    int n = 0;
    for (;; ++n) {
      if (convert) {
        auto frame = next_frame(*source);
        if (!frame || !*frame) break;
      } else {
        auto frame = kelvo::decoder::read_frame(source->decoder);
        if (!frame || !*frame) break;
      }
    }
    (convert ? frames_ms : decode_ms) = 1000 * seconds(Clock::now() - t0) / std::max(n, 1);
  }

  // The first touch of as much fresh memory as the cache may hold, which the backward pass pays
  // once per job (page faults are dear in a virtual machine).
  double fresh_s = 0;
  {
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> fresh(frame_cache_budget, 1);
    fresh_s = seconds(Clock::now() - t0);
    const volatile std::uint8_t kept = fresh[frame_cache_budget / 2];  // so the block is not elided
    (void)kept;
  }

  Timeline line;
  const StartTracker real = object_tracker_start();
  TrackingSetup setup{[&](const TrackFrame& frame, const TrackBox& anchor, bool object)
                          -> fw::Result<std::unique_ptr<PassTracker>> {
                        auto started = real(frame, anchor, object);
                        if (!started) return fw::fail(started.error());
                        return std::make_unique<Timed>(std::move(*started), &line, false);
                      },
                      frame_cache_budget};

  // Peak memory from here on: the kernel resets the high-water mark on "5".
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_bytes("VmRSS");
  const auto start = Clock::now();
  auto samples = run_tracking_job(path, anchor_ms, box, anchor_ms - 10000, anchor_ms + 10000, false,
                                  std::make_shared<std::atomic<bool>>(false), setup);
  const auto end = Clock::now();
  const std::uint64_t peak = status_bytes("VmHWM");
  std::filesystem::remove(path);
  if (!samples) {
    std::fprintf(stderr, "tracking_job_bench: %s\n", samples.error().c_str());
    return 1;
  }

  const double forward_s = seconds(line.forward_end - line.forward_start);
  const double backward_s = seconds(end - line.forward_end);
  const double forward_ms = 1000 * forward_s / std::max(line.forward, 1);
  const double backward_ms = 1000 * backward_s / std::max(line.backward, 1);
  const double settled_ms = 1000 * std::max(backward_s - fresh_s, 0.0) / std::max(line.backward, 1);
  const double growth_mib = (peak > before ? peak - before : 0) / 1048576.0;
  std::printf("tracking_job_bench: job %.2f s, %zu samples kept, backward chunks of %.2f ms\n", seconds(end - start),
              samples->size() / 6, chunk_length_ms(W, H));
  std::printf("tracking_job_bench: reading alone: decoder %.2f ms/frame, into tracker frames %.2f ms/frame\n",
              decode_ms, frames_ms);
  std::printf("tracking_job_bench: forward   %4d frames %6.2f ms/frame, %.2f of it in the tracker\n", line.forward,
              forward_ms, 1000 * seconds(line.forward_steps) / std::max(line.forward, 1));
  std::printf("tracking_job_bench: backward  %4d frames %6.2f ms/frame, %.2f of it in the tracker = %.2fx the forward pass "
              "(target <= 1.5x)\n",
              line.backward, backward_ms, 1000 * seconds(line.backward_steps) / std::max(line.backward, 1),
              backward_ms / forward_ms);
  std::printf("tracking_job_bench: paging in %.0f MiB of fresh memory takes %.0f ms here; without it the backward pass "
              "takes %.2f ms/frame = %.2fx\n",
              frame_cache_budget / 1048576.0, 1000 * fresh_s, settled_ms, settled_ms / forward_ms);
  std::printf("tracking_job_bench: peak memory growth %.1f MiB against the %.0f MiB frame-cache budget (%.2fx)\n",
              growth_mib, frame_cache_budget / 1048576.0, growth_mib / (frame_cache_budget / 1048576.0));
  return 0;
}
