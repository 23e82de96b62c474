// Seeking a 60 s 1920 × 1080 master in the page's `<video>` over the loopback route (from setting
// currentTime to the frame drawn from the element onto a canvas, read back by its number) against
// the recorder's own decoder seeking and decoding to the same frames, in the same run.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/app.h"
#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_format.h"
#include "tests/support/test_page.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080, fps = kelvo::recording_format::frame_rate, seconds_long = 60;
constexpr std::uint32_t frame_count = fps * seconds_long;
constexpr std::uint32_t bits = std::bit_width(frame_count), bit_size = 64;
static_assert(frame_count <= 1u << bits);

// Frames at spread points in a scattered order, most of them between key frames.
std::vector<std::uint32_t> seek_frames() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 20; ++i) out.push_back((i * 7 % 20) * 89 + 45);
  return out;
}

// A textured picture that moves and changes every frame, so no frame repeats the one before.
void fill(std::uint32_t i, std::vector<std::uint8_t>& nv12) {
  for (std::uint32_t y = 0; y < H; ++y) {
    std::uint8_t* row = &nv12[std::size_t{y} * W];
    for (std::uint32_t x = 0; x < W; ++x) row[x] = static_cast<std::uint8_t>(16 + ((x + y + i * 6) % 160) + ((x * y) >> 9) % 40);
  }
  for (std::uint32_t y = 0; y < H / 2; ++y) {
    std::uint8_t* row = &nv12[std::size_t{W} * H + std::size_t{y} * W];
    for (std::uint32_t x = 0; x < W; ++x) row[x] = static_cast<std::uint8_t>(96 + (x * 3 + y + i) % 64);
  }
  for (std::uint32_t y = 200; y < 400; ++y) std::memset(&nv12[std::size_t{y} * W + 200 + (i % 50) * 4], static_cast<int>(i * 7 % 220), 300);
  // The frame's number, bit b a black or white block of bit_size pixels in the top row.
  for (std::uint32_t b = 0; b < bits; ++b)
    for (std::uint32_t y = 0; y < bit_size; ++y) {
      std::memset(&nv12[std::size_t{y} * W + b * bit_size], (i >> b & 1) ? 235 : 16, bit_size);
      if (y % 2 == 0) std::memset(&nv12[std::size_t{W} * H + std::size_t{y / 2} * W + b * bit_size], 128, bit_size);
    }
}

fw::Result<void> write_master(const std::string& path) {
  auto e = kelvo::encoder::start(path, W, H, true);
  if (!e) return fw::fail(e.error());
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  for (std::uint32_t i = 0; i < frame_count; ++i) {
    fill(i, nv12);
    if (auto r = kelvo::encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * kelvo::recording_format::frame_duration); !r)
      return fw::fail(r.error());
  }
  return kelvo::encoder::finish(std::move(*e));
}

// Milliseconds per seek of the decoder: to the key frame before, then decoding up to the frame.
fw::Result<std::vector<double>> native_seeks(const std::string& path, const std::vector<std::uint32_t>& frames) {
  auto d = kelvo::decoder::open(path);
  if (!d) return fw::fail(d.error());
  std::vector<double> out;
  for (int round = 0; round < 2; ++round) {  // the first round warms up the file and the decoder
    out.clear();
    for (std::uint32_t frame : frames) {
      const std::int64_t target = std::int64_t{frame} * kelvo::recording_format::frame_duration;
      auto t0 = Clock::now();
      if (auto r = kelvo::decoder::set_position(*d, target); !r) return fw::fail(r.error());
      for (;;) {
        auto f = kelvo::decoder::read_frame(*d);
        if (!f) return fw::fail(f.error());
        if (!*f) return fw::fail("the video ended before frame " + std::to_string(frame));
        if ((*f)->time >= target - kelvo::recording_format::frame_duration / 2) break;
      }
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* page_body = R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  const {path, frames, fps, bits, size} = await call('setup_info', {});
  const base = window.__KELVO__.mediaBase;
  if (!base) throw 'no media route';
  const v = document.createElement('video');
  v.crossOrigin = 'anonymous';
  v.muted = true;
  v.style.width = '960px';
  document.body.appendChild(v);
  let failure = null;
  v.addEventListener('error', () => { failure = 'media error ' + (v.error && v.error.code); });
  v.src = base + encodeURIComponent(path);
  let t = performance.now();
  while (!(v.duration > 0) && !failure && performance.now() - t < 30000) await sleep(10);
  if (!(v.duration > 0)) throw failure || 'the video did not load';

  // The frame the element shows, by the number drawn in its top row; without GL the element's
  // video-frame callback never comes, so the frame is read where the editor reads it.
  const c = document.createElement('canvas');
  c.width = bits * size;
  c.height = size;
  const ctx = c.getContext('2d', {willReadFrequently: true});
  const shownFrame = () => {
    ctx.drawImage(v, 0, 0, c.width, size, 0, 0, c.width, size);
    const row = ctx.getImageData(0, size / 2, c.width, 1).data;
    let n = 0;
    for (let b = 0; b < bits; b++) if (row[(b * size + size / 2) * 4] > 128) n |= 1 << b;
    return n;
  };
  let shown = null;
  const seek = (time) => new Promise((resolve) => {
    const wanted = Math.round(time * fps);
    const t0 = performance.now();
    v.currentTime = time;
    const look = () => {
      shown = shownFrame();
      if (shown === wanted) return resolve(performance.now() - t0);
      if (performance.now() - t0 > 10000) return resolve({wanted: time, shown: shown / fps});
      setTimeout(look, 0);
    };
    look();
  });
  const out = {warm: [], ms: []};
  for (const time of [30, 10.5]) out.warm.push(await seek(time));
  for (const frame of frames) out.ms.push(await seek(frame / fps));
  await call('result', out);
})().catch((e) => call('result', {error: String(e)}));
</script></body></html>)JS";

}  // namespace

int main() {
  // The master lives in a data folder of its own, which the route's scope then covers.
  char tmpl[] = "/tmp/kelvo-media-bench-XXXXXX";
  const fs::path data = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::create_directories(data / "kelvo/recordings");
  const std::string master = (data / "kelvo/recordings/master.mp4").string();
  std::printf("writing a %u s %ux%u master...\n", seconds_long, W, H);
  std::fflush(stdout);
  if (auto r = write_master(master); !r) {
    std::fprintf(stderr, "media bench: %s\n", r.error().c_str());
    fs::remove_all(data);
    return 1;
  }
  const auto frames = seek_frames();

  static const std::string page = std::string("<!doctype html><html><body style='margin:0'><script>") + testpage::call_js + page_body;
  fw::Context context;
  context.config.asset_scope = {"$LOCALDATA/kelvo/**"};
  context.capabilities.windows = {"*"};
  context.assets = testpage::single_page_table(page.c_str());
  int code = 1;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App& app, fw::Invoke& call) {
    if (call.command == "setup_info") {
      call.responder.resolve(fw::Json{{"path", master}, {"frames", frames}, {"fps", fps}, {"bits", bits}, {"size", bit_size}});
    } else if (call.command == "result") {
      const fw::Json r = std::get<fw::Json>(call.payload);
      call.responder.resolve(nullptr);
      // Measured once the page is done, so the two never share the processor.
      app.spawn_blocking([&app, &code, r, &master, &frames] {
        if (r.contains("error")) {
          std::printf("media bench failed: %s\n", r["error"].dump().c_str());
          app.request_exit(1);
          return;
        }
        std::vector<double> route;
        int missed = 0;
        for (const auto& ms : r["ms"]) {
          if (ms.is_number()) {
            route.push_back(ms.get<double>());
          } else {
            ++missed;
            std::printf("  a seek to %s s did not land; last frame shown %s s\n", ms["wanted"].dump().c_str(),
                        ms["shown"].dump().c_str());
          }
        }
        auto native = native_seeks(master, frames);
        if (!native || route.empty()) {
          std::printf("media bench failed: %s\n", native ? "no seek of the page landed" : native.error().c_str());
          app.request_exit(1);
          return;
        }
        const double page_ms = median(route), native_ms = median(*native);
        std::printf("seek of a 60 s 1080p master, median of %zu seeks to spread frames (%d did not land in 10 s)\n",
                    frames.size(), missed);
        std::printf("  <video> over the loopback route, currentTime to the drawn frame %8.1f ms  (%.1f .. %.1f)\n",
                    page_ms, *std::min_element(route.begin(), route.end()), *std::max_element(route.begin(), route.end()));
        std::printf("  native decoder, set_position and read_frame to the frame       %8.1f ms  (%.1f .. %.1f)\n",
                    native_ms, *std::min_element(native->begin(), native->end()),
                    *std::max_element(native->begin(), native->end()));
        std::printf("  ratio route / native %6.2f x  (target at most 2 x)\n", page_ms / native_ms);
        // A line fitted over the seeks against the frames decoded past the key frame: what every
        // seek costs (the route's own part lies here) and what each decoded frame adds.
        auto fit = [&](const std::vector<double>& ms) {
          double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
          for (std::size_t i = 0; i < ms.size(); ++i) {
            const double x = frames[i] % kelvo::recording_format::master_keyframe_spacing;
            n += 1, sx += x, sy += ms[i], sxx += x * x, sxy += x * ms[i];
          }
          const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
          return std::pair{(sy - slope * sx) / n, slope};
        };
        if (missed == 0) {
          auto [route_fixed, route_frame] = fit(route);
          auto [native_fixed, native_frame] = fit(*native);
          std::printf("  fitted: route %.1f ms + %.2f ms per frame past the key frame, native %.1f ms + %.2f ms\n",
                      route_fixed, route_frame, native_fixed, native_frame);
        }
        std::fflush(stdout);
        code = 0;
        app.request_exit(0);
      });
    } else {
      return false;
    }
    return true;
  });
  builder.setup([](fw::App& app) -> fw::Result<void> {
    fw::WindowOptions options;
    options.inner_size = fw::LogicalSize{960, 540};
    auto window = app.build_window("bench", options);
    if (!window) return fw::fail(window.error());
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "media bench: %s\n", app.error().c_str());
    fs::remove_all(data);
    return 1;
  }
  (*app)->run([](fw::App&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
  });
  fs::remove_all(data);
  return code;
}
