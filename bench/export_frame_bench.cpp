// The export frame message with many crops: what the main thread does with it (the handle and a
// copy of the body for the blocking pool) against the whole read with the overlap check, which
// runs on the pool. Crops lie on a grid 2 pixels apart, so no two share a block and the check
// has to look at them all.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "src/video/export_frame.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `count` crops of `side` × `side` pixels, in rows of 1024.
fw::Bytes message(std::uint32_t count, std::uint32_t side) {
  video::ExportFrame frame;
  frame.handle = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const video::Crop crop{(i % 1024) * 2 * std::max(side, 1u), (i / 1024) * 2 * std::max(side, 1u), side, side};
    std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4, 200);
    if (i == 0) {
      frame.crop = crop;
      frame.pixels = std::move(pixels);
    } else {
      frame.more.push_back({crop, std::move(pixels)});
    }
  }
  return video::write_export_frame(frame);
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    std::uint32_t count, side;
  } cases[] = {
      {"65,536 empty crops", 65536, 0},
      {"65,536 1x1 crops", 65536, 1},
      {"262,144 empty crops", 262144, 0},
      {"262,144 1x1 crops", 262144, 1},
  };
  std::printf("%-22s %10s %16s %16s\n", "message", "bytes", "main thread ms", "read+check ms");
  for (const auto& c : cases) {
    const fw::Payload body(message(c.count, c.side));
    double main_best = 1e9, read_best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      auto handle = video::export_frame_handle(body);
      fw::Payload copy = body;  // what the command hands to the pool
      auto t1 = Clock::now();
      auto read = video::read_export_frame(copy);
      auto t2 = Clock::now();
      if (!handle || !read) {
        std::fprintf(stderr, "export_frame_bench: %s did not read: %s\n", c.name, read ? "no handle" : read.error().c_str());
        return 1;
      }
      main_best = std::min(main_best, ms(t1 - t0));
      read_best = std::min(read_best, ms(t2 - t1));
    }
    std::printf("%-22s %10zu %16.2f %16.2f\n", c.name, std::get<fw::Bytes>(body).size(), main_best, read_best);
  }
  return 0;
}
