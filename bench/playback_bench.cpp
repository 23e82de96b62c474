// Playback in the video editor as the user sees it: a synthetic 20 s 1920 × 1080 recording at
// the recording's frame rate whose every frame carries its number in black and white blocks, opened in the real
// program's editor and played with Space. The X server's pixels of the canvas are read as fast
// as they can be, and each new frame number counts as a frame that reached the canvas. The first
// 12 s play at 1×, the rest in a 4× stretch; both against the recording's frame rate, and how long
// the first frames hold. Then the time from a seek key to the new frame on the canvas, and the
// playback once more with every core running a spin loop of this process. Measures only;
// asserts nothing.
//   playback_bench, on an X display (scripts/x-session --one-monitor); PLAYBACK_BENCH_TRACE=1
//   also prints every frame change seen, with its time since Space.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_frame.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "tests/support/program.h"
#include "tests/support/screen_image.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::H;
using bench::W;
constexpr std::uint32_t fps = recording_format::frame_rate, seconds_long = 20, N = fps * seconds_long;
constexpr std::int64_t period = recording_format::frame_duration;
constexpr double frame_ms = 1000.0 / fps;
constexpr const char* source_id = "20261215-120000-000";
// The 4× stretch, source ms.
constexpr double fast_start = 12000, fast_end = 20000;
// Two magenta squares in opposite corners show where the editor draws the video, and at what
// scale; the frame number's 11 bits are blocks in a row below the first.
constexpr std::uint32_t marker = 64, mark_a = 64, mark_bx = W - 128, mark_by = H - 128;
constexpr std::uint32_t bits = 11, bit_size = 64, bits_x = 64, bits_y = 192;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "playback_bench: %s\n", text.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void square(std::vector<std::uint8_t>& nv12, std::uint32_t x0, std::uint32_t y0, std::uint32_t size, std::uint8_t y,
            std::uint8_t u, std::uint8_t v) {
  for (std::uint32_t r = y0; r < y0 + size; ++r) std::memset(&nv12[std::size_t{r} * W + x0], y, size);
  for (std::uint32_t r = y0 / 2; r < (y0 + size) / 2; ++r)
    for (std::uint32_t c = x0 / 2; c < (x0 + size) / 2; ++c) {
      nv12[std::size_t{W} * H + std::size_t{r} * W + 2 * c] = u;
      nv12[std::size_t{W} * H + std::size_t{r} * W + 2 * c + 1] = v;
    }
}

// The moving texture of the export benchmarks, with the markers and frame i's number on it.
void fill(std::uint32_t i, std::vector<std::uint8_t>& nv12) {
  bench::fill(i, nv12);
  square(nv12, mark_a, mark_a, marker, 106, 202, 222);
  square(nv12, mark_bx, mark_by, marker, 106, 202, 222);
  for (std::uint32_t b = 0; b < bits; ++b)
    square(nv12, bits_x + b * bit_size, bits_y, bit_size, (i >> b & 1) ? 235 : 16, 128, 128);
}

// No input, and every frame changed a little, so nothing counts as idle: the only fast part is
// the user's 4× stretch.
std::string events_json() {
  std::ostringstream out;
  out << R"({"version":1,"width":)" << W << R"(,"height":)" << H << R"(,"scale":1,"durationMs":)"
      << seconds_long * 1000 << R"(,"frames":[)";
  for (std::uint32_t i = 0; i < N; ++i) out << (i ? "," : "") << i * frame_ms << ",0.05";
  out << R"(],"cursor":[)";
  // The pointer circles the lower middle, so the cursor effect is drawn on every frame.
  for (std::uint32_t i = 0; i < N; ++i) {
    const double a = i * 0.05;
    out << (i ? "," : "") << i * frame_ms << "," << std::lround(960 + 300 * std::cos(a)) << ","
        << std::lround(700 + 150 * std::sin(a)) << ",0";
  }
  out << R"(],"clicks":[],"wheel":[],"keys":[]})";
  return out.str();
}

std::string edit_json() {
  std::ostringstream out;
  out << R"({"doc":{"version":1,"shapes":[],"markerOrder":[],"video":{"segments":[{"id":"bench-fast","start":)"
      << fast_start << R"(,"end":)" << fast_end << R"(,"speed":4}]}},"history":null,"tracks":{}})";
  return out.str();
}

void write_recording(const std::string& dir) {
  fs::create_directories(dir);
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  auto e = encoder::start(recording_file_path(dir, source_id, ".master.mp4"), W, H, true);
  if (!e) die(e.error());
  for (std::uint32_t i = 0; i < N; ++i) {
    fill(i, nv12);
    if (auto t = encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * period); !t) die(t.error());
  }
  if (auto done = encoder::finish(std::move(*e)); !done) die(done.error());
  fs::copy_file(recording_file_path(dir, source_id, ".master.mp4"), recording_file_path(dir, source_id, ".mp4"));
  std::ofstream(recording_file_path(dir, source_id, ".events.json")) << events_json();
  std::ofstream(recording_file_path(dir, source_id, ".edit.json")) << edit_json();
  std::vector<std::uint8_t> bgra(std::size_t{W} * H * 4, 90);
  if (auto poster = write_poster(recording_file_path(dir, source_id, ".png"), bgra.data(), W, H); !poster)
    die(poster.error());
  if (auto info = write_recording_info(dir, source_id, W, H, seconds_long, 0, true); !info) die(info.error());
}

// ---- the screen ----

struct Placement {
  double x = 0, y = 0, scale = 1;
  int sx(double vx) const { return int(std::lround(x + vx * scale)); }
  int sy(double vy) const { return int(std::lround(y + vy * scale)); }
};

bool magenta(const std::array<int, 3>& c) { return c[0] > 190 && c[1] < 90 && c[2] > 190; }

std::optional<Placement> placement(Display* d, const xtools::Geometry& g) {
  xtools::Image area = xtools::screen_image(d, g.x, g.y, unsigned(g.w), unsigned(g.h * 3 / 4));
  int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
  for (unsigned y = 0; y < area.height; ++y)
    for (unsigned x = 0; x < area.width; ++x)
      if (magenta(area.at(x, y))) {
        x0 = std::min(x0, int(x)), y0 = std::min(y0, int(y));
        x1 = std::max(x1, int(x)), y1 = std::max(y1, int(y));
      }
  if (x1 < 0) return std::nullopt;
  const double sx = (x1 + 1 - x0) / double(mark_bx + marker - mark_a);
  const double sy = (y1 + 1 - y0) / double(mark_by + marker - mark_a);
  if (sx < 0.1 || std::abs(sx - sy) > 0.02) return std::nullopt;
  return Placement{g.x + x0 - mark_a * sx, g.y + y0 - mark_a * sx, sx};
}

// Reads the frame number off the screen: one row through the middle of the bit blocks.
class FrameReader {
 public:
  FrameReader(Display* d, const Placement& at) : d_(d) {
    y_ = at.sy(bits_y + bit_size / 2.0);
    x0_ = at.sx(bits_x);
    for (std::uint32_t b = 0; b < bits; ++b) xs_.push_back(at.sx(bits_x + (b + 0.5) * bit_size) - x0_);
    w_ = unsigned(xs_.back() + 2);
  }
  std::optional<std::uint32_t> read() {
    XImage* xi = XGetImage(d_, DefaultRootWindow(d_), x0_, y_, w_, 1, AllPlanes, ZPixmap);
    if (!xi) return std::nullopt;
    std::uint32_t n = 0;
    bool clear = true;
    for (std::uint32_t b = 0; b < bits; ++b) {
      unsigned long p = XGetPixel(xi, xs_[b], 0);
      const int luma = int((p >> 16 & 255) + (p >> 8 & 255) + (p & 255)) / 3;
      if (luma > 170) n |= 1u << b;
      else if (luma > 70) clear = false;  // neither black nor white: not a frame number
    }
    XDestroyImage(xi);
    if (!clear || n >= N) return std::nullopt;
    return n;
  }

 private:
  Display* d_;
  int x0_ = 0, y_ = 0;
  unsigned w_ = 1;
  std::vector<int> xs_;
};

struct Sighting {
  Clock::time_point at;
  std::uint32_t frame;
};

// Distinct frames seen within [first, last] source frames, per wall second between the first and
// the last of them.
std::optional<std::pair<std::size_t, double>> rate(const std::vector<Sighting>& seen, std::uint32_t first,
                                                   std::uint32_t last) {
  std::map<std::uint32_t, Clock::time_point> shown;
  for (const auto& s : seen)
    if (s.frame >= first && s.frame <= last && !shown.count(s.frame)) shown[s.frame] = s.at;
  if (shown.size() < 2) return std::nullopt;
  Clock::time_point a = shown.begin()->second, b = a;
  for (const auto& [frame, at] : shown) a = std::min(a, at), b = std::max(b, at);
  const double wall = seconds(b - a);
  if (wall <= 0) return std::nullopt;
  return std::pair{shown.size(), (shown.size() - 1) / wall};
}

// CPU seconds used so far by a process and every process under it (the web processes), from
// /proc: a figure of the work per frame that the machine's other load does not change much.
double cpu_seconds(pid_t root) {
  std::map<pid_t, std::pair<pid_t, double>> procs;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    procs[pid_t(std::stoll(name))] = {pid_t(ppid), double(utime + stime) / tick};
  }
  double total = 0;
  for (const auto& [pid, info] : procs) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += info.second;
        break;
      }
      auto up = procs.find(p);
      if (up == procs.end()) break;
      p = up->second.first;
    }
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  testprog::Profile profile;
  const std::string recordings = (profile.data() / "recordings").string();
  std::printf("playback_bench: writing a %u x %u recording of %u frames (%u s at %u fps)...\n", W, H, N, seconds_long,
              fps);
  std::fflush(stdout);
  write_recording(recordings);

  const fs::path fifo = profile.home / "commands";
  if (mkfifo(fifo.c_str(), 0600) != 0) die("no command FIFO");
  setenv("KELVO_COMMAND_FIFO", fifo.c_str(), 1);
  testprog::Program kelvo(KELVO_FIFO_PATH, profile, 1);
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "playback_bench: %s\n%s%s", what.c_str(), kelvo.err().c_str(), kelvo.out().c_str());
    return 1;
  };
  if (!kelvo.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); }, 60000))
    return fail("the program did not start");
  // The program takes commands once a page has called it; until then it answers "not ready".
  auto replies = [&] {
    const std::string out = kelvo.out();
    std::size_t n = 0;
    for (auto at = out.find("REPLY open_video_editor"); at != std::string::npos; at = out.find("REPLY open_video_editor", at + 1)) ++n;
    return n;
  };
  bool opened = false;
  for (int tries = 0; tries < 30 && !opened && kelvo.running(); ++tries) {
    const std::size_t before = replies();
    std::ofstream(fifo) << "open_video_editor {\"id\":\"" << source_id << "\"}\n";
    kelvo.wait_for([&] { return replies() > before; }, 5000);
    opened = kelvo.out().find("REPLY open_video_editor ok") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!opened) return fail("the editor did not open: " + kelvo.out());

  std::unique_ptr<Display, xtools::DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return fail("no X display");
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<xtools::Geometry> g;
  if (!kelvo.wait_for([&] { return (g = xtools::shown_window("edit recording$")).has_value(); }, 60000))
    return fail("no editor window shown");
  std::optional<Placement> at;
  if (!kelvo.wait_for([&] { return (at = placement(display.get(), *g)).has_value(); }, 60000))
    return fail("the editor drew no recording");
  if (!kelvo.wait_for([&] { return xtools::focused_window_named("edit recording"); })) return fail("the editor has no focus");
  xtools::run("xdotool mousemove " + std::to_string(g->x + 5) + " " + std::to_string(g->y + g->h / 2));
  FrameReader reader(display.get(), *at);
  if (!kelvo.wait_for([&] { return reader.read() == 0u; }, 20000)) return fail("the canvas shows no frame 0");
  std::printf("playback_bench: the video at %.0f,%.0f, scale %.3f\n", at->x, at->y, at->scale);

  // Space plays from frame 0 to the end; a key sent before the page listens does nothing.
  const std::uint32_t slow_first = 30, slow_last = std::uint32_t(fast_start / frame_ms) - 30;
  const std::uint32_t fast_first = std::uint32_t(fast_start / frame_ms) + 30, fast_last = N - 30;
  auto play_through = [&](const char* label) -> bool {
    std::vector<Sighting> seen;
    std::optional<std::uint32_t> last = reader.read();
    auto poll = [&] {
      auto n = reader.read();
      if (n && n != last) seen.push_back({Clock::now(), *n}), last = n;
    };
    // Pressed again only while nothing moved: a second press that arrives would pause.
    Clock::time_point started;
    const double cpu_before = cpu_seconds(kelvo.pid());
    for (int presses = 0; presses < 10 && seen.empty(); ++presses) {
      xtools::run("xdotool key space");
      started = Clock::now();
      for (auto t = Clock::now(); Clock::now() - t < std::chrono::seconds(3) && seen.empty();) poll();
    }
    if (seen.empty()) {
      std::printf("playback_bench: %s Space did not play\n", label);
      return false;
    }
    for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::seconds(2) &&
                                    Clock::now() - started < std::chrono::seconds(60);) {
      const std::size_t before = seen.size();
      poll();
      if (seen.size() != before) quiet = Clock::now();
    }
    const double cpu = cpu_seconds(kelvo.pid()) - cpu_before, wall = seconds(seen.back().at - started);
    if (std::getenv("PLAYBACK_BENCH_TRACE"))
      for (const auto& x : seen) std::printf("  %8.3f s frame %u\n", seconds(x.at - started), x.frame);
    std::printf("playback_bench: %s the program and its web processes used %.1f CPU s in %.1f s of playing = %.2f cores, "
                "%.1f ms per frame change seen\n",
                label, cpu, wall, wall > 0 ? cpu / wall : 0, 1000 * cpu / double(seen.size()));
    auto slow = rate(seen, slow_first, slow_last), fast = rate(seen, fast_first, fast_last);
    std::printf("playback_bench: %s %zu frame changes seen on the screen, last frame %u of %u\n", label, seen.size(),
                seen.back().frame, N - 1);
    // The start: how long the first frames took to move on, and the longest hold among them.
    double hold = 0;
    Clock::time_point previous = started;
    for (const auto& x : seen) {
      if (x.frame > fps) break;
      hold = std::max(hold, seconds(x.at - previous));
      previous = x.at;
    }
    std::printf("playback_bench: %s start: Space to the first new frame %.0f ms, longest hold before frame %u %.0f ms, "
                "first frame seen %u\n",
                label, 1000 * seconds(seen.front().at - started), fps, 1000 * hold, seen.front().frame);
    bool ok = true;
    if (slow) {
      const double ratio = slow->second / fps;
      std::printf("playback_bench: %s 1x  %4zu frames of %u reached the canvas, %6.1f per second = %.2f of the "
                  "recording's %u fps (target >= 0.9%s)\n",
                  label, slow->first, slow_last - slow_first + 1, slow->second, ratio, fps,
                  ratio < 0.9 ? ": BELOW TARGET" : "");
    } else {
      std::printf("playback_bench: %s 1x  no frames of the 1x part reached the canvas\n", label);
      ok = false;
    }
    if (fast) {
      std::printf("playback_bench: %s 4x  %4zu frames of %u reached the canvas, %6.1f distinct per second = %.2f of "
                  "the recording's %u fps (4x plays %u source frames a second; target >= 20 a second%s)\n",
                  label, fast->first, fast_last - fast_first + 1, fast->second, fast->second / fps, fps, 4 * fps,
                  fast->second < 20 ? ": BELOW TARGET" : "");
    } else {
      std::printf("playback_bench: %s 4x  no frames of the 4x part reached the canvas\n", label);
      ok = false;
    }
    return ok;
  };
  auto home = [&] {
    xtools::run("xdotool key Home");
    return kelvo.wait_for([&] { return reader.read() == 0u; }, 20000);
  };
  std::printf("playback_bench: load before the quiet run: %s", xtools::run("cat /proc/loadavg").c_str());
  int status = play_through("quiet") ? 0 : 1;

  // Seeks while paused: Home, then Shift+Right a second at a time and Right a frame at a time,
  // each timed from the key to its frame on the canvas.
  auto seek = [&](const std::string& key, auto wanted) -> std::optional<double> {
    const auto t0 = Clock::now();
    xtools::run("xdotool key " + key);
    while (Clock::now() - t0 < std::chrono::seconds(5))
      if (auto n = reader.read(); n && wanted(*n)) return 1000 * seconds(Clock::now() - t0);
    return std::nullopt;
  };
  if (!home()) {
    const auto n = reader.read();
    return fail("Home did not show frame 0 but " + (n ? "frame " + std::to_string(*n) : std::string("no frame")));
  }
  std::vector<double> second_ms, frame_ms_list;
  int missed = 0;
  std::uint32_t at_frame = 0;
  for (int k = 1; k <= 8; ++k) {
    const std::uint32_t want = std::uint32_t(k * fps);
    auto ms = seek("shift+Right", [&](std::uint32_t n) { return n + 1 >= want && n <= want + 1; });
    ms ? second_ms.push_back(*ms) : void(++missed);
    at_frame = want;
  }
  for (int k = 1; k <= 8; ++k) {
    const std::uint32_t want = at_frame + 1;
    auto ms = seek("Right", [&](std::uint32_t n) { return n == want || n == want + 1; });
    if (auto n = reader.read()) at_frame = *n;
    ms ? frame_ms_list.push_back(*ms) : void(++missed);
  }
  // The same playback with every core running a spin loop of this process, as other work on the
  // machine would keep them.
  if (!home()) return fail("Home did not show frame 0 before the busy run");
  {
    std::atomic<bool> spin{true};
    std::vector<std::thread> spinners;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      spinners.emplace_back([&spin] {
        while (spin.load(std::memory_order_relaxed)) {
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("playback_bench: busy: %u spinning threads; load %s", cores, xtools::run("cat /proc/loadavg").c_str());
    if (!play_through("busy")) status = 1;
    spin = false;
    for (auto& t : spinners) t.join();
  }
  kelvo.stop();
  if (second_ms.empty() || frame_ms_list.empty()) {
    std::printf("playback_bench: seek: no seek showed its frame within 5 s\n");
    return 1;
  }
  std::printf("playback_bench: seek key to the new frame on the canvas: Shift+Right (1 s) median %.0f ms (%.0f .. %.0f), "
              "Right (1 frame) median %.0f ms (%.0f .. %.0f); %d of 16 missed\n",
              median(second_ms), *std::min_element(second_ms.begin(), second_ms.end()),
              *std::max_element(second_ms.begin(), second_ms.end()), median(frame_ms_list),
              *std::min_element(frame_ms_list.begin(), frame_ms_list.end()),
              *std::max_element(frame_ms_list.begin(), frame_ms_list.end()), missed);
  return status;
}
