// Our H.264 writer and decoder against plain libx264 and a plain libavcodec decode loop, on the
// same 300 changing 1920 × 1080 frames in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <x264.h>
}

#include "platform/media.h"
#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_format.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080, N = 300;
constexpr std::int64_t period = kelvo::recording_format::frame_duration;

// A textured pattern twice the frame's width; frame i is a window moved 6 pixels per frame, with
// a block that changes every frame, so every frame differs from the one before.
struct Frames {
  std::uint32_t pw = W * 2;  // before the planes, which are sized from it
  std::vector<std::uint8_t> luma, chroma;
  Frames() : luma(std::size_t{pw} * H), chroma(std::size_t{pw} * H / 2) {
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < pw; ++x) {
        seed = seed * 1664525 + 1013904223;
        luma[std::size_t{y} * pw + x] = static_cast<std::uint8_t>(16 + ((x + y) % 160) + ((seed >> 24) & 31) % 40);
      }
    for (std::uint32_t y = 0; y < H / 2; ++y)
      for (std::uint32_t x = 0; x < pw; ++x) chroma[std::size_t{y} * pw + x] = static_cast<std::uint8_t>(96 + (x * 3 + y) % 64);
  }
  void fill(std::uint32_t i, std::vector<std::uint8_t>& nv12) const {
    const std::uint32_t off = (i * 6) % (pw - W) & ~1u;
    for (std::uint32_t y = 0; y < H; ++y) std::memcpy(&nv12[std::size_t{y} * W], &luma[std::size_t{y} * pw + off], W);
    for (std::uint32_t y = 0; y < H / 2; ++y)
      std::memcpy(&nv12[std::size_t{W} * H + std::size_t{y} * W], &chroma[std::size_t{y} * pw + off], W);
    for (std::uint32_t y = 200; y < 400; ++y) std::memset(&nv12[std::size_t{y} * W + 200 + (i % 50) * 4], static_cast<int>(i * 7 % 220), 300);
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of every thread of this process, the encoders' own threads included.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Frames per second over the encode calls, and CPU seconds per frame over the whole run.
struct Speed {
  double fps = 0, cpu = 0;
};

// Our writer: fps over the encode calls and finish.
Speed ours_encode(const Frames& frames, const std::string& path, bool master) {
  auto e = kelvo::encoder::start(path, W, H, master);
  if (!e) {
    std::fprintf(stderr, "codec_bench: %s\n", e.error().c_str());
    std::exit(1);
  }
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  Clock::duration spent{};
  const double cpu0 = process_cpu();
  for (std::uint32_t i = 0; i < N; ++i) {
    frames.fill(i, nv12);
    auto t0 = Clock::now();
    auto r = kelvo::encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * period);
    spent += Clock::now() - t0;
    if (!r) {
      std::fprintf(stderr, "codec_bench: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  auto t0 = Clock::now();
  auto done = kelvo::encoder::finish(std::move(*e));
  spent += Clock::now() - t0;
  if (!done) {
    std::fprintf(stderr, "codec_bench: %s\n", done.error().c_str());
    std::exit(1);
  }
  return {N / seconds(spent), (process_cpu() - cpu0) / N};
}

// Plain libx264 through its own API: same preset, bitrate and key frames, no container.
Speed plain_x264(const Frames& frames, bool master) {
  x264_param_t p;
  x264_param_default_preset(&p, kelvo::media::x264_preset, nullptr);
  p.i_width = W;
  p.i_height = H;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = static_cast<std::uint32_t>(kelvo::recording_format::frame_rate);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(kelvo::recording_format::time_units_per_second);
  p.i_bframe = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kelvo::recording_format::bitrate(W, H, master) / 1000);
  if (master) p.i_keyint_max = static_cast<int>(kelvo::recording_format::master_keyframe_spacing);
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  p.vui.i_sar_width = 1;
  p.vui.i_sar_height = 1;
  p.b_repeat_headers = 0;
  p.i_log_level = X264_LOG_ERROR;
  x264_param_apply_profile(&p, "high");
  const double cpu0 = process_cpu();
  x264_t* enc = x264_encoder_open(&p);
  if (!enc) {
    std::fprintf(stderr, "codec_bench: x264_encoder_open failed\n");
    std::exit(1);
  }
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  x264_picture_t pic, out;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = nv12.data();
  pic.img.plane[1] = nv12.data() + std::size_t{W} * H;
  pic.img.i_stride[0] = W;
  pic.img.i_stride[1] = W;
  x264_nal_t* nals;
  int n_nals;
  std::size_t bytes = 0;
  Clock::duration spent{};
  for (std::uint32_t i = 0; i < N; ++i) {
    frames.fill(i, nv12);
    pic.i_pts = std::int64_t{i} * period;
    auto t0 = Clock::now();
    int size = x264_encoder_encode(enc, &nals, &n_nals, &pic, &out);
    spent += Clock::now() - t0;
    if (size > 0) bytes += static_cast<std::size_t>(size);
  }
  auto t0 = Clock::now();
  while (x264_encoder_delayed_frames(enc)) {
    int size = x264_encoder_encode(enc, &nals, &n_nals, nullptr, &out);
    if (size > 0) bytes += static_cast<std::size_t>(size);
  }
  x264_encoder_close(enc);
  spent += Clock::now() - t0;
  (void)bytes;
  return {N / seconds(spent), (process_cpu() - cpu0) / N};
}

double ours_decode(const std::string& path) {
  auto t0 = Clock::now();
  auto d = kelvo::decoder::open(path);
  if (!d) {
    std::fprintf(stderr, "codec_bench: %s\n", d.error().c_str());
    std::exit(1);
  }
  std::uint32_t n = 0;
  for (;;) {
    auto f = kelvo::decoder::read_frame(*d);
    if (!f) {
      std::fprintf(stderr, "codec_bench: %s\n", f.error().c_str());
      std::exit(1);
    }
    if (!*f) break;
    ++n;
  }
  auto spent = Clock::now() - t0;
  if (n != N) std::fprintf(stderr, "codec_bench: decoded %u frames\n", n);
  return n / seconds(spent);
}

// A plain libavcodec decode loop: frames are received and not copied.
double plain_decode(const std::string& path) {
  auto t0 = Clock::now();
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    std::fprintf(stderr, "codec_bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
  dec->thread_count = 0;
  avcodec_open2(dec, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::uint32_t n = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) ++n;
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  auto spent = Clock::now() - t0;
  return n / seconds(spent);
}

std::string load_average() {
  char text[64] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string one(text);
  return one.substr(0, one.find(' '));
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-codec-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string shareable = (dir / "bench.mp4").string(), master = (dir / "bench.master.mp4").string();
  Frames frames;
  std::printf("codec_bench: %u changing %ux%u frames, x264 preset %s\n", N, W, H, kelvo::media::x264_preset);

  std::printf("load average at start: %s\n", load_average().c_str());
  // Ours and the plain loop take turns, best of three each, so a busy machine hurts both alike.
  auto compare = [](int runs, auto ours_run, auto plain_run) {
    double ours = 0, plain = 0;
    for (int i = 0; i < runs; ++i) {
      ours = std::max(ours, ours_run());
      plain = std::max(plain, plain_run());
    }
    return std::pair{ours, plain};
  };
  // The encoders take turns in both orders, five runs each: the fastest run of each counts, and
  // the least CPU per frame of each shows the writer's own work apart from the machine's load.
  for (bool is_master : {false, true}) {
    const std::string& path = is_master ? master : shareable;
    Speed ours, plain;
    for (int run = 0; run < 5; ++run)
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_turn = (turn == 0) == (run % 2 == 0);
        Speed s = ours_turn ? ours_encode(frames, path, is_master) : plain_x264(frames, is_master);
        Speed& best = ours_turn ? ours : plain;
        best.fps = std::max(best.fps, s.fps);
        best.cpu = best.cpu == 0 ? s.cpu : std::min(best.cpu, s.cpu);
      }
    const double ratio = ours.fps / plain.fps;
    std::printf("encode %-9s ours %7.1f frames/s  plain libx264 %7.1f frames/s  ratio %.3f (target >= 0.95)%s\n"
                "                 CPU per frame: ours %.2f ms  plain %.2f ms  ratio %.3f  (load %s)\n",
                is_master ? "master" : "shareable", ours.fps, plain.fps, ratio, ratio >= 0.9495 ? "" : "  BELOW TARGET",
                ours.cpu * 1000, plain.cpu * 1000, plain.cpu / ours.cpu, load_average().c_str());
  }
  auto [ours, plain] = compare(3, [&] { return ours_decode(master); }, [&] { return plain_decode(master); });
  std::printf("decode master    ours %7.1f frames/s  plain libavcodec %7.1f frames/s  ratio %.3f (target >= 0.85)%s\n",
              ours, plain, ours / plain, ours / plain >= 0.8495 ? "" : "  BELOW TARGET");
  std::filesystem::remove_all(dir);
  return 0;
}
