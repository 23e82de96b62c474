// The recorder on a 1920 × 1080 screen that never stops changing: record_thread and
// encoder_thread with the real grabber, input thread and writers, pinned to two cores, once per
// x264 preset; against the same two writers encoding as many frames of the same scrolling picture
// with nothing else to do, on the same two cores, just before and just after. Each preset runs
// twice: with the other cores left to the animation and the X server ("quiet"), and with a
// program spinning on each of them besides ("busy"), as a user's machine seldom idles while they
// record; the writers alone run under the same spin loops. Measures only.
//   recorder_bench [SECONDS [PRESET...]]   (or KELVO_BENCH_SECONDS; 60 s and every preset by
//   default), on an X display
// A child process repaints a full-screen window 60 times a second on the other cores, and the X
// server (found through its display lock file) is moved to those cores too.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "platform/media.h"
#include "platform/screen_recording.h"
#include "src/recording/encoder.h"
#include "src/recording/input_events.h"
#include "src/recording/recorder.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "src/recording/screen_grabber.h"
#include "src/shell/local_time.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t W = 1920, H = 1080;
constexpr const char* presets[] = {"ultrafast", "superfast", "veryfast"};
constexpr int recorder_cores[] = {0, 1};
// The picture scrolls right and down at these speeds, so frames 1/30 s apart are 8 and 4 pixels
// apart: even offsets, which the NV12 copy of the picture needs.
constexpr double scroll_x = 240, scroll_y = 120;
constexpr double animation_fps = 60;
constexpr double cpu_target = 1.15;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "recorder_bench: %s\n", text.c_str());
  std::exit(1);
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of every thread of this process (children not included).
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- the picture ----

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
std::uint32_t hash2(std::uint32_t a, std::uint32_t b) { return mix(a * 0x9e3779b1u ^ mix(b + 0x632be5abu)); }

// One W × H tile, B, G, R, X, that repeats both ways: coloured panels with rows of small dark
// marks like lines of text, and some grain; something like a busy desktop.
std::vector<std::uint8_t> make_tile() {
  std::vector<std::uint8_t> tile(std::size_t{W} * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t cell = hash2(x / 96, y / 60);
      int r = 110 + int(cell & 0x7f), g = 110 + int((cell >> 8) & 0x7f), b = 110 + int((cell >> 16) & 0x7f);
      const bool text_row = (y % 12) >= 2 && (y % 12) < 10 && (x % 96) >= 6 && (x % 96) < 90 && ((cell >> 24) & 3) != 0;
      if (text_row && (hash2(x / 2 + 7919 * (y / 12), (y % 12) / 2) & 3) == 0) r = g = b = 30;
      const int grain = int(mix(y * W + x) & 7) - 4;
      std::uint8_t* p = &tile[(std::size_t{y} * W + x) * 4];
      p[0] = std::uint8_t(std::clamp(b + grain, 0, 255));
      p[1] = std::uint8_t(std::clamp(g + grain, 0, 255));
      p[2] = std::uint8_t(std::clamp(r + grain, 0, 255));
      p[3] = 255;
    }
  return tile;
}

// The tile in NV12 and the frames of the scroll cut from it, for the writers alone.
struct ScrollFrames {
  std::vector<std::uint8_t> nv12;
  explicit ScrollFrames(const std::vector<std::uint8_t>& tile) : nv12(std::size_t{W} * H * 3 / 2) {
    bgra_to_nv12_region(tile.data(), W, H, nv12.data(), kelvo::Region{0, 0, W, H});
  }
  // Frame i: the picture moved by i frames of the recording's time of the scroll, wrapping around the tile.
  void fill(std::uint64_t i, std::vector<std::uint8_t>& out) const {
    const auto ox = std::uint32_t(std::uint64_t(double(i) * scroll_x / double(recording_format::frame_rate)) % W);
    const auto oy = std::uint32_t(std::uint64_t(double(i) * scroll_y / double(recording_format::frame_rate)) % H);
    auto rows = [&](const std::uint8_t* plane, std::uint8_t* dst, std::uint32_t count, std::uint32_t first) {
      for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint8_t* row = plane + std::size_t{(y + first) % count} * W;
        std::memcpy(dst + std::size_t{y} * W, row + ox, W - ox);
        std::memcpy(dst + std::size_t{y} * W + (W - ox), row, ox);
      }
    };
    rows(nv12.data(), out.data(), H, oy);
    rows(nv12.data() + std::size_t{W} * H, out.data() + std::size_t{W} * H, H / 2, oy / 2);
  }
};

// ---- the animation, a child process on the other cores ----

// Repaints a full-screen window with the scroll at `animation_fps` (no catch-up when late) until
// killed; says "ready" on the pipe once the first picture is up.
[[noreturn]] void animate(const std::vector<std::uint8_t>& tile, std::atomic<std::uint64_t>* repaints, int ready) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(2);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = None;
  Window window = XCreateWindow(d, root, 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixmap, &attrs);
  XMapRaised(d, window);

  // The tile four times over in a server-side pixmap, so each repaint is one copy in the server.
  std::vector<char> big(std::size_t{W} * 2 * H * 2 * 4);
  for (std::uint32_t y = 0; y < 2 * H; ++y)
    for (int half = 0; half < 2; ++half)
      std::memcpy(&big[(std::size_t{y} * 2 * W + std::size_t(half) * W) * 4], &tile[std::size_t{y % H} * W * 4], W * 4);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, big.data(), 2 * W,
                               2 * H, 32, 0);
  if (!image) _exit(3);
  Pixmap picture = XCreatePixmap(d, window, 2 * W, 2 * H, DefaultDepth(d, screen));
  GC gc = XCreateGC(d, picture, 0, nullptr);
  XPutImage(d, picture, gc, image, 0, 0, 0, 0, 2 * W, 2 * H);
  image->data = nullptr;
  XDestroyImage(image);
  big = {};
  XWarpPointer(d, None, root, 0, 0, 0, 0, W / 2, H / 2);
  XCopyArea(d, picture, window, gc, 0, 0, W, H, 0, 0);
  XSync(d, False);
  if (write(ready, "r", 1) != 1) _exit(4);
  close(ready);

  const auto start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / animation_fps));
  auto next = start;
  for (;;) {
    const double t = seconds_of(Clock::now() - start);
    const int ox = int(std::uint64_t(t * scroll_x) % W), oy = int(std::uint64_t(t * scroll_y) % H);
    XCopyArea(d, picture, window, gc, ox, oy, W, H, 0, 0);
    XSync(d, False);
    repaints->fetch_add(1, std::memory_order_relaxed);
    next += period;
    const auto now = Clock::now();
    if (now >= next) next = now;
    else std::this_thread::sleep_until(next);
  }
}

// ---- pinning ----

cpu_set_t cpu_set(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// The X server's pid from the lock file of DISPLAY (":N" or ":N.S").
std::optional<pid_t> x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return std::nullopt;
  const int number = std::atoi(display + 1);
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  if (!(lock >> pid) || pid <= 0) return std::nullopt;
  return pid_t(pid);
}

// Every thread of the process, as `taskset -a -p` does.
bool pin_process(pid_t pid, const cpu_set_t& set) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return false;
  bool all = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    all &= sched_setaffinity(pid_t(std::atol(entry->d_name)), sizeof set, &set) == 0;
  }
  closedir(tasks);
  return all;
}

// ---- the busy machine ----

// CPU time of the children waited for so far.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One process per cpu, pinned to it, spinning until the object goes; then its CPU time per
// second of wall time and cpu says how busy it kept its cpu. Children, so their CPU is not the
// process's own; each runs this program anew ("--spin") rather than a copy of this process, as
// the other programs of a busy machine share no memory with the recorder. A forked child that
// went on spinning would keep every page of the recorder shared: each first write to one then
// copies it and stops the other cpus to flush their mappings, which no user's machine does.
class Spinners {
 public:
  explicit Spinners(const std::vector<int>& cpus) : cpu0_(children_cpu()), start_(Clock::now()) {
    for (int cpu : cpus) {
      // Closed in the child by its exec: the end of the file says the copy is gone.
      int execed[2];
      if (pipe2(execed, O_CLOEXEC) != 0) die("pipe failed");
      const pid_t pid = fork();
      if (pid < 0) die("fork failed");
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const cpu_set_t one = cpu_set({cpu});
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(5);
        execl("/proc/self/exe", "recorder_bench", "--spin", static_cast<char*>(nullptr));
        _exit(6);
      }
      close(execed[1]);
      char byte = 0;
      while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(execed[0]);
      pids_.push_back(pid);
    }
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  // Ends the spinners; their CPU per cpu per second.
  double stop() {
    if (pids_.empty()) return share_;
    const double wall = seconds_of(Clock::now() - start_);
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    share_ = (children_cpu() - cpu0_) / wall / double(pids_.size());
    pids_.clear();
    return share_;
  }
  ~Spinners() { stop(); }

 private:
  std::vector<pid_t> pids_;
  double cpu0_;
  Clock::time_point start_;
  double share_ = 0;
};

// ---- the recorder's host ----

// The real screen, counting its copies: one per frame the record thread captures.
class CountingScreen final : public platform::RecordingScreen {
 public:
  CountingScreen(std::unique_ptr<platform::RecordingScreen> real, std::shared_ptr<std::atomic<std::uint64_t>> copies,
                 std::shared_ptr<std::vector<Clock::time_point>> times)
      : real_(std::move(real)), copies_(std::move(copies)), times_(std::move(times)) {}
  bool refresh() override {
    copies_->fetch_add(1, std::memory_order_relaxed);
    times_->push_back(Clock::now());  // only the record thread; read once it has ended
    return real_->refresh();
  }
  const std::uint8_t* pixels() const override { return real_->pixels(); }
  std::size_t stride() const override { return real_->stride(); }
  std::optional<platform::CursorReading> cursor(const std::function<bool(unsigned long)>& known) override {
    return real_->cursor(known);
  }

 private:
  std::unique_ptr<platform::RecordingScreen> real_;
  std::shared_ptr<std::atomic<std::uint64_t>> copies_;
  std::shared_ptr<std::vector<Clock::time_point>> times_;
};

// libx264 at the preset; the hardware attempt is refused so that every run measures x264.
encoder::WriterFactory x264_writers(std::string preset) {
  return [preset](const media::H264Settings& settings,
                  media::WriterAttempt attempt) -> fw::Result<std::unique_ptr<media::VideoWriter>> {
    if (attempt == media::WriterAttempt::hardware) return fw::fail("the benchmark measures libx264 alone");
    media::H264Settings with_preset = settings;
    with_preset.preset = preset;
    return media::open_h264_writer(with_preset, attempt);
  };
}

// The program's record host with the program's GTK parts (tray, clipboard, panel) left out; they
// act once the recording has ended.
class BenchHost final : public recording::RecordHost {
 public:
  explicit BenchHost(std::string preset) : preset_(std::move(preset)) {}

  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration duration) override {
    ++sleeps;
    std::this_thread::sleep_for(duration);
  }
  fw::Result<ScreenGrabber> open_screen(const Rect& rect) override {
    auto screen = platform::open_recording_screen(rect);
    if (!screen) return fw::fail(screen.error());
    return ScreenGrabber(rect, std::make_unique<CountingScreen>(std::move(*screen), copies, grab_times));
  }
  std::optional<recording::InputStop> start_input(const RecordingGeometry& geometry, Clock::time_point start,
                                                  bool record_keys) override {
    auto thread = recording::spawn_input_thread(geometry, start, record_keys);
    if (!thread) return std::nullopt;
    auto held = std::make_shared<recording::InputThread>(std::move(*thread));
    return recording::InputStop([held] { return recording::stop_input_thread(std::move(*held)); });
  }
  encoder::WriterFactory writers() override { return x264_writers(preset_); }
  bool record_keystrokes() override { return false; }
  std::optional<std::uint32_t> retention_days() override { return 30; }
  Guarded<std::optional<recording::ActiveRecording>>& slot() override { return slot_; }
  void tray_idle() override {}
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notes_.push_back(title + ": " + body);
  }
  fw::Result<void> copy_file(const std::string&) override { return {}; }
  fw::Result<void> show_panel(const std::string&, const Rect&, bool) override { return {}; }
  LocalDateTime local_now() override { return kelvo::local_now(); }

  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> copies = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::vector<Clock::time_point>> grab_times = std::make_shared<std::vector<Clock::time_point>>();
  std::atomic<std::uint64_t> sleeps{0};

 private:
  std::string preset_;
  Guarded<std::optional<recording::ActiveRecording>> slot_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

// The times in seconds of the video packets of the file's first video stream: one per frame (no
// B-frames).
std::optional<std::vector<double>> frame_times(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<std::vector<double>> times;
  const int stream = avformat_find_stream_info(fmt, nullptr) < 0
                         ? -1
                         : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream >= 0) {
    const AVRational base = fmt->streams[stream]->time_base;
    AVPacket* pkt = av_packet_alloc();
    times.emplace();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) times->push_back(double(pkt->pts) * base.num / base.den);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    std::sort(times->begin(), times->end());
  }
  avformat_close_input(&fmt);
  return times;
}

std::optional<std::uint64_t> count_of(const std::optional<std::vector<double>>& times) {
  if (!times) return std::nullopt;
  return times->size();
}

// The grabs that have no frame in the file, in seconds from the first grab. A frame's time is the
// slot of 1/30 s its grab fell in, counted from the recording's start, which lies a moment before
// the first grab; the first grab's frame may be the one dropped. So grabs and frames are paired
// in order, each within a period of the other, against each of the first grabs taken as the
// first frame's, and the pairing that leaves the fewest grabs alone is the one told.
std::vector<double> missing_frames(const std::vector<Clock::time_point>& grabs, const std::vector<double>& times) {
  if (grabs.empty() || times.empty()) return {};
  std::vector<double> at;  // each grab's time after the first, s
  for (const Clock::time_point& grab : grabs) at.push_back(seconds_of(grab - grabs.front()));
  constexpr double period = 1.0 / double(recording_format::frame_rate);
  const auto unpaired = [&](double offset) {
    std::vector<double> alone;
    std::size_t next = 0;
    for (double t : at) {
      const double want = t + offset;
      while (next < times.size() && times[next] < want - period) ++next;  // a frame no grab claims
      if (next < times.size() && times[next] <= want + period) ++next;
      else alone.push_back(t);
    }
    return alone;
  };
  std::vector<double> fewest = unpaired(times.front());
  for (std::size_t i = 1; i < at.size() && i < 120 && !fewest.empty(); ++i) {
    std::vector<double> alone = unpaired(times.front() - at[i]);
    if (alone.size() < fewest.size()) fewest = std::move(alone);
  }
  return fewest;
}

struct RecorderRun {
  std::uint64_t captured = 0, late = 0;
  std::optional<std::uint64_t> shareable, master;
  double video_s = 0, cpu_s = 0, animation_fps = 0;
  std::vector<std::string> notes;
  std::vector<double> missing;  // grabs not in the .mp4, seconds after the first
  double first_frame_ms = -1;    // the start (the screen clear) -> the first grab
};

// Frames lost in the first second after the first grab.
std::size_t lost_in_first_second(const std::vector<double>& missing) {
  return static_cast<std::size_t>(std::count_if(missing.begin(), missing.end(), [](double t) { return t < 1.0; }));
}

// One recording as the program drives it: the record thread started, its reply, the go, the
// stop flag after `seconds`, then the thread's end.
RecorderRun run_recorder(const std::string& folder, const std::string& preset, double seconds,
                         const std::atomic<std::uint64_t>& repaints) {
  auto host = std::make_shared<BenchHost>(preset);
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  auto [clear_sender, clear_receiver] = channel::bounded<bool>(1);
  const std::string id = new_recording_id(local_now());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  recording::RecordJob job{host,  std::move(reply_sender), std::move(go_receiver), std::move(clear_receiver), id,
                           folder, stop, Rect{0, 0, W, H}};

  RecorderRun run;
  const double cpu0 = process_cpu();
  const std::uint64_t repaints0 = repaints.load();
  const auto wall0 = Clock::now();
  std::thread thread(recording::record_thread, std::move(job));
  // No overlays to wait for: the screen is clear at once, as the command says once they went.
  (void)clear_sender.offer(true);
  auto reply = reply_receiver.receive_until(Clock::now() + std::chrono::seconds(10));
  if (!reply || !*reply) {
    (void)go_sender.offer(false);
    thread.join();
    die("the recorder did not start: " + (!reply ? reply.error() : reply->error()));
  }
  (void)go_sender.offer(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop->store(true);
  thread.join();
  run.cpu_s = process_cpu() - cpu0;
  run.animation_fps = double(repaints.load() - repaints0) / seconds_of(Clock::now() - wall0);

  run.captured = host->copies->load();
  run.late = run.captured - std::min<std::uint64_t>(run.captured, host->sleeps.load());
  run.notes = host->notes();
  if (auto info = read_recording_info(folder, id)) run.video_s = double(info->duration_ms) / 1000;
  const auto shareable = frame_times(recording_file_path(folder, id, ".mp4"));
  run.shareable = count_of(shareable);
  run.master = count_of(frame_times(recording_file_path(folder, id, ".master.mp4")));
  if (shareable) run.missing = missing_frames(*host->grab_times, *shareable);
  if (!host->grab_times->empty())
    run.first_frame_ms = std::chrono::duration<double, std::milli>(host->grab_times->front() - wall0).count();
  remove_recording_files(folder, id);
  return run;
}

struct PlainRun {
  double first_frame_ms = -1;
  std::size_t lost = 0;  // slots of the first second with no frame
};

// The reference for a recording's start: a plain loop on one thread that opens the screen and one
// writer, then grabs, converts and encodes each frame in turn on the frame grid for a second, as a
// simple screen recorder does; a pass that overruns its slot loses the frames it overran.
PlainRun run_plain_loop(const std::string& folder, const std::string& preset) {
  PlainRun run;
  const auto start = Clock::now();
  auto screen = platform::open_recording_screen(Rect{0, 0, W, H});
  if (!screen) die(screen.error());
  auto writer = encoder::start(folder + "/plain.mp4", W, H, false, x264_writers(preset));
  if (!writer) die(writer.error());
  FrameConverter converter(W, H, writer->width, writer->height);
  std::vector<std::uint8_t> nv12(std::size_t{writer->width} * writer->height * 3 / 2);
  const kelvo::Region whole{0, 0, writer->width, writer->height};
  std::optional<Clock::time_point> first;
  std::int64_t last_slot = -1;
  for (Clock::time_point deadline = Clock::now();;) {
    const auto grabbed = Clock::now();
    if (!(*screen)->refresh()) die("the plain loop's grab failed");
    if (!first) {
      first = grabbed;
      run.first_frame_ms = std::chrono::duration<double, std::milli>(grabbed - start).count();
    }
    const auto since = grabbed - *first;
    if (since >= std::chrono::seconds(1)) break;
    const std::int64_t slot = since / recording_format::frame_period;
    if (slot > last_slot + 1) run.lost += static_cast<std::size_t>(slot - last_slot - 1);
    last_slot = slot;
    converter.convert((*screen)->pixels(), nv12.data(), whole);
    if (auto written = encoder::encode_frame(*writer, nv12.data(), nv12.size(), recording_format::slot_time(slot));
        !written)
      die(written.error());
    // As the record thread: an overrun is not made up.
    deadline += recording_format::frame_period;
    const auto now = Clock::now();
    if (now >= deadline) deadline = now;
    else std::this_thread::sleep_until(deadline);
  }
  (void)encoder::finish(std::move(*writer));
  fs::remove(folder + "/plain.mp4");
  return run;
}

struct AloneRun {
  double cpu_s = 0, fps = 0;
};

// The recorder's two writers (the master first, as the encoder thread feeds them) on `frames`
// frames of the scroll; the time spent cutting the frames out is not counted.
AloneRun run_x264_alone(const std::string& folder, const std::string& preset, std::uint64_t frames,
                        const ScrollFrames& scroll) {
  const auto writers = x264_writers(preset);
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2);
  const double cpu0 = process_cpu();
  const auto wall0 = Clock::now();
  auto shareable = encoder::start(folder + "/alone.mp4", W, H, false, writers);
  auto master = encoder::start(folder + "/alone.master.mp4", W, H, true, writers);
  if (!shareable || !master) die(!shareable ? shareable.error() : master.error());
  double cutting = 0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double c0 = thread_cpu();
    scroll.fill(i, nv12);
    cutting += thread_cpu() - c0;
    const auto time = std::int64_t(i) * recording_format::frame_duration;
    for (encoder::Encoder* e : {&*master, &*shareable})
      if (auto written = encoder::encode_frame(*e, nv12.data(), nv12.size(), time); !written) die(written.error());
  }
  for (encoder::Encoder* e : {&*master, &*shareable})
    if (auto done = encoder::finish(std::move(*e)); !done) die(done.error());
  AloneRun run;
  const double wall = seconds_of(Clock::now() - wall0);
  run.cpu_s = process_cpu() - cpu0 - cutting;
  run.fps = double(frames) / wall;
  fs::remove(folder + "/alone.mp4");
  fs::remove(folder + "/alone.master.mp4");
  return run;
}

std::string count_text(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "none"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--spin") == 0)
    for (;;) asm volatile("");
  double seconds = 60;
  if (const char* env = std::getenv("KELVO_BENCH_SECONDS")) seconds = std::atof(env);
  if (argc > 1) seconds = std::atof(argv[1]);
  std::vector<std::string> chosen(std::begin(presets), std::end(presets));
  if (argc > 2) chosen.assign(argv + 2, argv + argc);
  if (!(seconds >= 1)) die("the duration must be at least 1 s");
  if (!std::getenv("DISPLAY")) die("no DISPLAY: run it under scripts/x-session");
  av_log_set_level(AV_LOG_ERROR);

  // Cores: two for the recorder, every other one this process may use for the rest.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("cannot read the cpu affinity");
  std::vector<int> recorder(std::begin(recorder_cores), std::end(recorder_cores)), others;
  for (int c : recorder)
    if (!CPU_ISSET(c, &allowed)) die("cpu " + std::to_string(c) + " is not available");
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed) && c != recorder_cores[0] && c != recorder_cores[1]) others.push_back(c);
  if (others.empty()) die("needs a third cpu for the animation and the X server");
  const cpu_set_t recorder_set = cpu_set(recorder), others_set = cpu_set(others);

  auto server = x_server_pid();
  const bool server_pinned = server && pin_process(*server, others_set);

  const std::vector<std::uint8_t> tile = make_tile();
  auto* repaints = static_cast<std::atomic<std::uint64_t>*>(
      mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (repaints == MAP_FAILED) die("mmap failed");
  new (repaints) std::atomic<std::uint64_t>(0);
  int ready[2];
  if (pipe(ready) != 0) die("pipe failed");
  // Forked while this process has a single thread and no X connection.
  const pid_t animation = fork();
  if (animation < 0) die("fork failed");
  if (animation == 0) {
    close(ready[0]);
    if (sched_setaffinity(0, sizeof others_set, &others_set) != 0) _exit(5);
    animate(tile, repaints, ready[1]);
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) die("the animation did not start");
  close(ready[0]);
  // Before any thread exists, so that every thread of the recorder and of x264 inherits it.
  if (sched_setaffinity(0, sizeof recorder_set, &recorder_set) != 0) die("cannot pin to the recorder's cpus");

  const ScrollFrames scroll(tile);
  const std::string folder = (fs::temp_directory_path() / ("kelvo-recorder-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(folder);

  std::printf("recorder_bench: %.0f s of a 1920x1080 screen scrolling at %.0f fps, recorded at %lld fps per x264 preset\n",
              seconds, animation_fps, static_cast<long long>(recording_format::frame_rate));
  std::printf("recorder (record, encoder, input and x264 threads) on cpus %s; animation on cpus %s; X server %s\n",
              cpu_list(recorder).c_str(), cpu_list(others).c_str(),
              server_pinned ? ("(pid " + std::to_string(*server) + ") on cpus " + cpu_list(others)).c_str()
                            : "not pinned (no lock file or not ours)");
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("reference: x264 alone = the same two writers (shareable, then master at twice the bitrate) encoding\n"
              "frames of the same scroll on the same cpus, once before and once after the recording (in a busy run under\n"
              "the same spin loops), their CPU per frame averaged; ratio = recorder CPU / x264 CPU for the frames the\n"
              "recorder encoded. The X server's share of the grab runs outside the recorder and is not counted.\n\n");
  std::printf("%-10s %-5s %8s %5s %8s %8s %7s %7s %9s | %9s %7s %6s | %6s %5s %6s\n", "preset", "cores", "captured",
              "late", "encoded", "master", "dropped", "video s", "CPU s/s", "x264 s/s", "x264fps", "ratio", "anim",
              "spin", "load");

  struct Outcome {
    std::int64_t dropped = 0;
    std::uint64_t captured = 0;
    double ratio = 0;
    bool sound = false;  // a video and no notification
  };
  const char* pick = nullptr;
  bool failed = false;
  std::vector<std::pair<std::string, Outcome>> at_program_preset;
  for (const std::string& chosen_preset : chosen) {
    const char* preset = chosen_preset.c_str();
    bool holds = true;
    for (const bool busy : {false, true}) {
      // The spin loops run through the writers alone as well, so that the ratio compares like
      // with like.
      std::optional<Spinners> spinners;
      if (busy) spinners.emplace(others);
      // The writers alone once before and once after the recording, so that a machine that gets
      // faster or slower meanwhile does not tilt the ratio: their CPU per frame is averaged.
      const auto planned = std::uint64_t(std::llround(seconds * double(recording_format::frame_rate)));
      const AloneRun before = run_x264_alone(folder, preset, planned, scroll);
      RecorderRun r = run_recorder(folder, preset, seconds, *repaints);
      const std::uint64_t encoded = r.shareable.value_or(0);
      const std::int64_t dropped = std::int64_t(r.captured) - std::int64_t(encoded);
      const AloneRun after = run_x264_alone(folder, preset, std::max<std::uint64_t>(encoded, 1), scroll);
      const double spin = spinners ? spinners->stop() : 0;
      const double per_frame_before = before.cpu_s / double(planned);
      const double per_frame_after = after.cpu_s / double(std::max<std::uint64_t>(encoded, 1));
      AloneRun alone{(per_frame_before + per_frame_after) / 2 * double(encoded), (before.fps + after.fps) / 2};
      const double recorder_rate = r.video_s > 0 ? r.cpu_s / r.video_s : 0;
      const double alone_rate = encoded > 0 ? alone.cpu_s / (double(encoded) / double(recording_format::frame_rate)) : 0;
      const double ratio = alone.cpu_s > 0 ? r.cpu_s / alone.cpu_s : 0;
      const std::string spin_text = busy ? std::to_string(int(std::lround(spin * 100))) + "%" : "-";
      std::printf("%-10s %-5s %8llu %5llu %8s %8s %7lld %7.2f %9.3f | %9.3f %7.1f %5.2fx | %6.1f %5s %6s\n", preset,
                  busy ? "busy" : "quiet", static_cast<unsigned long long>(r.captured),
                  static_cast<unsigned long long>(r.late), count_text(r.shareable).c_str(), count_text(r.master).c_str(),
                  static_cast<long long>(dropped), r.video_s, recorder_rate, alone_rate, alone.fps, ratio,
                  r.animation_fps, spin_text.c_str(), load_average().substr(0, load_average().find(' ')).c_str());
      std::printf("                 x264 alone before and after the recording: %.3f and %.3f s/s\n",
                  per_frame_before * double(recording_format::frame_rate), per_frame_after * double(recording_format::frame_rate));
      const PlainRun plain = run_plain_loop(folder, preset);
      std::printf("                 start -> first frame %.0f ms, %zu lost in the first second; a plain grab-and-encode "
                  "loop: %.0f ms, %zu lost\n",
                  r.first_frame_ms, lost_in_first_second(r.missing), plain.first_frame_ms, plain.lost);
      for (const std::string& note : r.notes) std::printf("                 notification: %s\n", note.c_str());
      if (!r.missing.empty()) {
        std::printf("                 grabs missing from the video, s after the first:");
        for (std::size_t i = 0; i < r.missing.size() && i < 12; ++i) std::printf(" %.3f", r.missing[i]);
        // Whether the losses are the start's or spread over the recording.
        const auto later = std::count_if(r.missing.begin(), r.missing.end(), [](double t) { return t >= 2.0; });
        std::printf("%s; the last at %.3f, %zu after the first 2 s\n", r.missing.size() > 12 ? " ..." : "",
                    r.missing.back(), static_cast<std::size_t>(later));
      }
      std::fflush(stdout);
      const bool sound = r.shareable && r.notes.empty();
      if (!sound) failed = true;
      holds = holds && sound && dropped == 0 && ratio > 0 && ratio <= cpu_target;
      if (chosen_preset == media::x264_preset)
        at_program_preset.emplace_back(busy ? "busy" : "quiet", Outcome{dropped, r.captured, ratio, sound});
    }
    if (holds) pick = preset;
  }
  std::printf("\ncaptured = frames the record thread grabbed; late = passes that overran 33.3 ms (the schedule restarts,\n"
              "no catch-up); encoded / master = frames in the .mp4 / .master.mp4; dropped = captured - encoded;\n"
              "anim = animation repaints per second during the recording; cores = the other cores left to the\n"
              "animation and the X server (quiet) or a spin loop on each besides (busy); spin = the CPU the spin loops\n"
              "got, per core; load = 1-minute load average after the run.\n");
  for (const auto& [cores, o] : at_program_preset)
    std::printf("at the program's preset (%s), other cores %s: %lld of %llu frames dropped, %.2fx the CPU of x264 alone%s\n",
                media::x264_preset, cores.c_str(), static_cast<long long>(o.dropped),
                static_cast<unsigned long long>(o.captured), o.ratio, o.sound ? "" : " (the recording failed)");
  if (pick)
    std::printf("slowest preset with 0 dropped frames and CPU within %.2fx of x264 alone, quiet and busy: %s (the encoder's "
                "constant: %s)\n",
                cpu_target, pick, media::x264_preset);
  else
    std::printf("no preset holds 0 dropped frames with CPU within %.2fx of x264 alone, quiet and busy (the encoder's "
                "constant: %s)\n",
                cpu_target, media::x264_preset);

  kill(animation, SIGTERM);
  waitpid(animation, nullptr, 0);
  fs::remove_all(folder);
  return failed ? 1 : 0;
}
