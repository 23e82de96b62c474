// Exporting 60 s of a 1080p master with an overlay on every frame, through the export commands'
// own road (begin, one frame message per output frame, finish), against decoding the master
// alone and encoding its frames alone, in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/synthetic_frame.h"
#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "src/video/export_frame.h"
#include "src/video/video_export.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;
using bench::fill;
using bench::H;
using bench::N;
using bench::W;
constexpr std::int64_t period = recording_format::frame_duration;
constexpr double frame_ms = recording_format::frame_ms;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool fail(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  return false;
}

// A cursor-and-label sized overlay that moves across the frame.
video::ExportFrame overlay(std::uint32_t handle, std::uint32_t i) {
  video::ExportFrame f;
  f.handle = handle;
  f.source_ms = i * frame_ms;
  f.output_ms = i * frame_ms;
  f.crop = {(i * 7) % (W - 400), 600, 400, 120};
  f.pixels.resize(std::size_t{f.crop.w} * f.crop.h * 4);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = 255;
    f.pixels[p + 1] = 200;
    f.pixels[p + 2] = 40;
    f.pixels[p + 3] = static_cast<std::uint8_t>(p / 4 % 3 == 0 ? 0 : 180);
  }
  return f;
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / ("kelvo-export-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string id = "20261215-120000-000";
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);

  std::printf("export_bench: writing a %u x %u master of %u frames (60 s)...\n", W, H, N);
  {
    auto e = encoder::start(recording_file_path(dir, id, ".master.mp4"), W, H, true);
    if (!e) return fail(e.error()), 1;
    for (std::uint32_t i = 0; i < N; ++i) {
      fill(i, nv12);
      if (auto t = encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * period); !t) return fail(t.error()), 1;
    }
    if (auto done = encoder::finish(std::move(*e)); !done) return fail(done.error()), 1;
    std::ofstream(recording_file_path(dir, id, ".events.json")) << "{}";
    std::filesystem::copy_file(recording_file_path(dir, id, ".master.mp4"), recording_file_path(dir, id, ".mp4"));
    if (auto info = write_recording_info(dir, id, W, H, 60, 0, true); !info) return fail(info.error()), 1;
  }

  // Decoding alone.
  double decode_fps = 0;
  {
    auto start = Clock::now();
    auto d = decoder::open(recording_file_path(dir, id, ".master.mp4"));
    if (!d) return fail(d.error()), 1;
    std::uint32_t frames = 0;
    for (;;) {
      auto f = decoder::read_frame(*d);
      if (!f) return fail(f.error()), 1;
      if (!*f) break;
      ++frames;
    }
    decode_fps = frames / seconds(Clock::now() - start);
  }

  // Encoding alone, the same frames from memory.
  double encode_fps = 0;
  {
    const std::string path = dir + "/encode-only.mp4";
    auto start = Clock::now();
    auto e = encoder::start(path, W, H, false);
    if (!e) return fail(e.error()), 1;
    for (std::uint32_t i = 0; i < N; ++i) {
      fill(i, nv12);
      if (auto t = encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * period); !t) return fail(t.error()), 1;
    }
    if (auto done = encoder::finish(std::move(*e)); !done) return fail(done.error()), 1;
    encode_fps = N / seconds(Clock::now() - start);
  }

  // The export: each frame's overlay is written as the page sends it and read by the command's
  // own check, inside the timing.
  double export_fps = 0;
  {
    auto start = Clock::now();
    auto handle = video::export_begin(dir, id);
    if (!handle) return fail(handle.error()), 1;
    for (std::uint32_t i = 0; i < N; ++i) {
      auto frame = video::read_export_frame(fw::Payload{video::write_export_frame(overlay(*handle, i))});
      if (!frame) return fail(frame.error()), 1;
      if (auto sent = video::export_frame(std::move(*frame)); !sent) return fail(sent.error()), 1;
    }
    video::FinishPorts ports{[](const std::string&) -> fw::Result<void> { return {}; },
                             [](const std::string&) -> std::optional<Rect> { return std::nullopt; },
                             []() -> std::optional<Rect> { return std::nullopt; },
                             [](const std::string&, const Rect&, bool) -> fw::Result<void> { return {}; },
                             [](const std::string&, const std::string&) {}};
    auto finished = video::export_finish(*handle, ports);
    if (!finished) return fail(finished.error()), 1;
    export_fps = N / seconds(Clock::now() - start);
  }
  std::filesystem::remove_all(dir);

  std::printf("export_bench: decode alone   %7.1f fps\n", decode_fps);
  std::printf("export_bench: encode alone   %7.1f fps\n", encode_fps);
  std::printf("export_bench: export         %7.1f fps = %.2fx real time (target >= 3x), %.2fx the encode time\n",
              export_fps, export_fps / recording_format::frame_rate, encode_fps / export_fps);
  return 0;
}
