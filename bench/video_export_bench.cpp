// The page's export loop at 1080p, timed from outside as a user would see it: a synthetic 60 s
// recording whose edit document holds a rectangle that is not followed and turns every effect on,
// opened in the video editor, exported by Ctrl+E, from the key to the new recording's info file.
// Against the recording's frame rate (real time) and against the native export of the very frames the page sent, on
// their own in the same run. Measures only; asserts nothing.
//   video_export_bench, on an X display (scripts/x-session --one-monitor)
// The program is this binary started again with KELVO_BENCH_PROGRAM set: the program's own
// context, pages and command handler, with a tap on the export commands that counts each frame
// body and keeps a copy of it for the native run. Nothing else differs from the shipped program.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_frame.h"
#include "src/app/commands.h"
#include "src/shell/context.h"
#include "src/app/lib.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "src/shell/win.h"
#include "src/video/export_frame.h"
#include "src/video/video_export.h"
#include "tests/support/program.h"
#include "tests/support/xtools.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::fill;
using bench::H;
using bench::N;
using bench::W;
constexpr std::int64_t period = recording_format::frame_duration;
constexpr double frame_ms = recording_format::frame_ms;
constexpr double real_time_fps = recording_format::frame_rate;
constexpr const char* source_id = "20261215-120000-000";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "video_export_bench: %s\n", text.c_str());
  std::exit(1);
}

// ---- the program, with its tap ----

// Every frame body as it came, one after another, written on a thread of its own: the page's
// calls arrive on the main thread, and a disk write there (megabytes a frame, slowed further when
// the system throttles dirty pages) would count in the loop being measured. Bodies are copied into
// buffers used before, and a full queue holds the caller back rather than dropping a frame.
class FrameFile {
 public:
  explicit FrameFile(std::FILE* file) : file_(file), writer_([this] { run(); }) {}

  ~FrameFile() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  void push(const fw::Bytes& body) {
    std::unique_lock<std::mutex> guard(lock_);
    moved_.wait(guard, [&] { return queue_.size() < max_queued; });
    fw::Bytes copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(body.begin(), body.end());
    queue_.push_back(std::move(copy));
    ready_.notify_one();
  }

  // Returns once everything pushed is in the file.
  void flush() {
    std::unique_lock<std::mutex> guard(lock_);
    moved_.wait(guard, [&] { return queue_.empty() && !writing_; });
    std::fflush(file_);
  }

 private:
  static constexpr std::size_t max_queued = 8;

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fw::Bytes body = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      guard.unlock();
      std::fwrite(body.data(), 1, body.size(), file_);
      guard.lock();
      writing_ = false;
      spare_.push_back(std::move(body));
      moved_.notify_all();
    }
  }

  std::FILE* file_;
  std::mutex lock_;
  std::condition_variable ready_, moved_;
  std::deque<fw::Bytes> queue_;
  std::vector<fw::Bytes> spare_;
  bool writing_ = false, stopping_ = false;
  std::thread writer_;
};

// Lines "<what> <steady ns> <frames> <bytes>" for the bench, which reads the same clock.
struct Tap {
  std::mutex lock;
  std::FILE* log = nullptr;
  std::optional<FrameFile> frames;
  std::uint64_t count = 0, bytes = 0, crop_bytes = 0;
  bool opened = false;

  void line(const char* what) {
    std::fprintf(log, "%s %lld %llu %llu %llu\n", what, static_cast<long long>(now_ns()),
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(crop_bytes));
    std::fflush(log);
  }
};

int run_program() {
  static Tap tap;
  const char* log = std::getenv("KELVO_BENCH_LOG");
  const char* frames = std::getenv("KELVO_BENCH_FRAMES");
  const char* open = std::getenv("KELVO_BENCH_OPEN");
  if (!log || !frames || !open) return 2;
  tap.log = std::fopen(log, "w");
  std::FILE* frames_file = std::fopen(frames, "wb");
  if (!tap.log || !frames_file) return 2;
  tap.frames.emplace(frames_file);
  // The test programs' call log is not part of the shipped program's work.
  unsetenv("KELVO_LOG_CALLS");
  static const std::string id = open;
  fw::Context context = kelvo::build_app_context();
  return kelvo::run_with(std::move(context), [](fw::App& app, fw::Invoke& call) {
    {
      std::lock_guard<std::mutex> guard(tap.lock);
      // The first call comes from a page once setup is over: the editor opens as its Edit
      // button would open it.
      if (!tap.opened) {
        tap.opened = true;
        app.spawn([&app] {
          auto opened = kelvo::win::open_video_editor(app, id);
          std::lock_guard<std::mutex> guard(tap.lock);
          tap.line(opened ? "opened" : "open-failed");
        });
      }
      if (call.command == "video_export_begin") tap.line("begin");
      if (call.command == "video_export_frame") {
        if (const auto* body = std::get_if<fw::Bytes>(&call.payload)) {
          ++tap.count;
          tap.bytes += body->size();
          if (body->size() >= video::export_frame_header_size)
            tap.crop_bytes += body->size() - video::export_frame_header_size;
          tap.frames->push(*body);
        }
      }
      if (call.command == "video_export_finish") {
        tap.frames->flush();
        tap.line("finish");
      }
      if (call.command == "video_export_cancel") tap.line("cancel");
    }
    return kelvo::commands::invoke_handler(app, call);
  });
}

// ---- the recording ----

// The pointer circles the middle of the screen, a left or right click every 2 s, Ctrl+S every
// 4 s and a typed word every 10 s; every frame changed, so nothing counts as idle.
std::string events_json() {
  std::ostringstream out;
  out << R"({"version":1,"width":)" << W << R"(,"height":)" << H << R"(,"scale":1,"durationMs":60000,"frames":[)";
  for (std::uint32_t i = 0; i < N; ++i) out << (i ? "," : "") << i * frame_ms << ",0.05";
  out << R"(],"cursor":[)";
  for (std::uint32_t i = 0; i < N; ++i) {
    const double a = i * 0.02;
    out << (i ? "," : "") << i * frame_ms << "," << std::lround(960 + 300 * std::cos(a)) << ","
        << std::lround(540 + 200 * std::sin(a)) << ",0";
  }
  out << R"(],"clicks":[)";
  for (int k = 0; k < 30; ++k) {
    const double t = 1000 + 2000.0 * k, a = t / frame_ms * 0.02;
    out << (k ? "," : "") << t << "," << (k % 3 == 2 ? 1 : 0) << "," << std::lround(960 + 300 * std::cos(a)) << ","
        << std::lround(540 + 200 * std::sin(a)) << "," << t + 120;
  }
  out << R"(],"wheel":[],"keys":[)";
  bool first = true;
  auto key = [&](double t, const std::string& name, const char* text, bool ctrl) {
    out << (first ? "" : ",") << R"({"t":)" << t << R"(,"key":")" << name << R"(","text":)"
        << (text ? "\"" + std::string(text) + "\"" : "null") << R"(,"ctrl":)" << (ctrl ? "true" : "false")
        << R"(,"alt":false,"shift":false,"win":false,"repeat":false})";
    first = false;
  };
  for (int k = 0; k < 15; ++k) key(2500 + 4000.0 * k, "S", nullptr, true);
  for (int k = 0; k < 6; ++k)
    for (int c = 0; c < 5; ++c) {
      const char letter[2] = {"hello"[c], 0};
      std::string name(1, char(std::toupper("hello"[c])));
      key(5000 + 10000.0 * k + 150 * c, name, letter, false);
    }
  out << "]}";
  return out.str();
}

// A red rectangle over the whole recording, not followed, and every effect on (with a 2× stretch
// so the speed badge shows).
std::string edit_json() {
  std::ostringstream out;
  out << R"({"doc":{"version":1,"background":{"path":"","width":)" << W << R"(,"height":)" << H
      << R"(},"shapes":[{"id":"bench-rect","kind":"rect","color":"#E53935","width":6,"opacity":1,"hidden":false,)"
      << R"("x":240,"y":160,"w":520,"h":300,"time":{"start":0,"end":60000},"track":false}],"markerOrder":[],)"
      << R"("video":{"durationMs":60000,)"
      << R"("cursor":{"show":true,"size":1.5,"smoothing":"smooth","hideWhenIdle":true,"trail":true},)"
      << R"("clicks":{"show":true,"leftColor":"#007AFF","rightColor":"#FF9500","size":28},)"
      << R"("keys":{"show":true,"mode":"all","position":"bottom","size":22},)"
      << R"("speed":{"idle":true,"idleSpeed":8,"typing":true,"showBadge":true},)"
      << R"("tracking":{"auto":true},"trim":{"start":0,"end":60000},)"
      << R"("segments":[{"id":"bench-fast","start":30000,"end":33000,"speed":2}]}},"history":null,"tracks":{}})";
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
  if (auto info = write_recording_info(dir, source_id, W, H, 60, 0, true); !info) die(info.error());
}

// The info file of a recording other than the source: "<id>.json" alone, not ".events.json".
std::optional<std::string> new_info(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (id != source_id && is_id_text(id)) return id;
  }
  return std::nullopt;
}

struct TapLine {
  std::int64_t ns = 0;
  std::uint64_t count = 0, bytes = 0, crop_bytes = 0;
};

std::optional<TapLine> tap_line(const fs::path& log, const std::string& what) {
  std::ifstream in(log);
  std::string word;
  TapLine line;
  while (in >> word >> line.ns >> line.count >> line.bytes >> line.crop_bytes)
    if (word == what) return line;
  return std::nullopt;
}

// The native export alone: the same frame bodies, read and checked by the command's own reader,
// handed to a job on a copy of the recording.
double native_fps(const std::string& recordings, const fs::path& frames_file, const std::string& dir,
                  std::uint64_t expected) {
  fs::create_directories(dir);
  for (const char* suffix : {".master.mp4", ".mp4", ".events.json", ".png", ".json"})
    fs::copy_file(recording_file_path(recordings, source_id, suffix), recording_file_path(dir, source_id, suffix));
  std::ifstream in(frames_file, std::ios::binary);
  std::vector<std::uint8_t> body;
  auto start = Clock::now();
  auto handle = video::export_begin(dir, source_id);
  if (!handle) die(handle.error());
  std::uint64_t sent = 0;
  for (;;) {
    std::uint8_t header[video::export_frame_header_size];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) break;
    auto u32 = [](const std::uint8_t* q) {
      return std::uint64_t(q[0]) | std::uint64_t(q[1]) << 8 | std::uint64_t(q[2]) << 16 | std::uint64_t(q[3]) << 24;
    };
    body.assign(header, header + sizeof header);
    // The first crop's pixels, then each further crop's place and pixels.
    auto read_pixels = [&](std::uint64_t w, std::uint64_t h) {
      const std::size_t at = body.size();
      body.resize(at + 4 * w * h);
      if (!in.read(reinterpret_cast<char*>(body.data() + at), std::streamsize(4 * w * h))) die("short frame file");
    };
    read_pixels(u32(header + 32), u32(header + 36));
    for (std::uint64_t k = 0, further = u32(header + 4); k < further; ++k) {
      const std::size_t at = body.size();
      body.resize(at + video::export_crop_header_size);
      if (!in.read(reinterpret_cast<char*>(body.data() + at), video::export_crop_header_size)) die("short frame file");
      read_pixels(u32(body.data() + at + 8), u32(body.data() + at + 12));
    }
    // The page's handle belongs to the program's job; this run has its own.
    for (int i = 0; i < 4; ++i) body[i] = std::uint8_t(*handle >> (8 * i));
    auto frame = video::read_export_frame(fw::Payload{fw::Bytes(body.begin(), body.end())});
    if (!frame) die(frame.error());
    if (auto done = video::export_frame(std::move(*frame)); !done) die(done.error());
    ++sent;
  }
  video::FinishPorts ports{[](const std::string&) -> fw::Result<void> { return {}; },
                           [](const std::string&) -> std::optional<Rect> { return std::nullopt; },
                           []() -> std::optional<Rect> { return std::nullopt; },
                           [](const std::string&, const Rect&, bool) -> fw::Result<void> { return {}; },
                           [](const std::string&, const std::string&) {}};
  auto finished = video::export_finish(*handle, ports);
  if (!finished) die(finished.error());
  const double fps = sent / seconds(Clock::now() - start);
  if (sent != expected) die("the frame file holds " + std::to_string(sent) + " of " + std::to_string(expected) + " frames");
  return fps;
}

}  // namespace

int main() {
  if (std::getenv("KELVO_BENCH_PROGRAM")) return run_program();

  testprog::Profile profile;
  const std::string recordings = (profile.data() / "recordings").string();
  const fs::path log = profile.home / "bench-tap.log", frames_file = profile.home / "bench-frames.bin";
  std::printf("video_export_bench: writing a %u x %u recording of %u frames (60 s)...\n", W, H, N);
  std::fflush(stdout);
  write_recording(recordings);

  setenv("KELVO_BENCH_LOG", log.c_str(), 1);
  setenv("KELVO_BENCH_FRAMES", frames_file.c_str(), 1);
  setenv("KELVO_BENCH_OPEN", source_id, 1);
  setenv("KELVO_BENCH_PROGRAM", "1", 1);
  testprog::Program kelvo(fs::read_symlink("/proc/self/exe").string(), profile, 1);

  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "video_export_bench: %s\n%s", what.c_str(), kelvo.err().c_str());
    return 1;
  };
  if (!kelvo.wait_for([&] { return tap_line(log, "opened").has_value(); }, 60000))
    return fail("the editor did not open");
  std::string window_id;
  if (!kelvo.wait_for([&] {
        window_id = xtools::run("xdotool search --onlyvisible --name 'edit recording' 2>/dev/null | head -1");
        while (!window_id.empty() && window_id.back() == '\n') window_id.pop_back();
        return !window_id.empty();
      }))
    return fail("no editor window shown");

  // A key sent before the page has its first frame does nothing: press again until the export
  // begins, and time from the press it answered.
  Clock::time_point pressed;
  std::optional<TapLine> begin;
  int presses = 0;
  for (; presses < 30 && !begin; ++presses) {
    xtools::run("xdotool windowfocus --sync " + window_id + " 2>/dev/null");
    pressed = Clock::now();
    xtools::run("xdotool key ctrl+e");
    kelvo.wait_for([&] { return (begin = tap_line(log, "begin")).has_value(); }, 2000);
  }
  if (!begin) return fail("Ctrl+E started no export");
  std::optional<std::string> made;
  if (!kelvo.wait_for([&] { return (made = new_info(recordings)).has_value(); }, 600000))
    return fail(tap_line(log, "cancel") ? "the export was cancelled" : "no new info file");
  const auto done = Clock::now();
  std::optional<TapLine> finish;
  if (!kelvo.wait_for([&] { return (finish = tap_line(log, "finish")).has_value(); }, 10000))
    return fail("an info file came without a finish");
  kelvo.stop();

  const std::uint64_t frames = finish->count;
  const double page_fps = frames / seconds(done - pressed);
  const double key_to_begin_ms = (begin->ns - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  pressed.time_since_epoch()).count()) / 1e6;
  const double mean_crop = frames ? double(finish->crop_bytes) / frames : 0;
  const double native = native_fps(recordings, frames_file, (profile.home / "native").string(), frames);

  const double speed = page_fps / real_time_fps;
  std::printf("video_export_bench: %llu frames sent by the page, new recording %s\n",
              static_cast<unsigned long long>(frames), made->c_str());
  std::printf("video_export_bench: native export of the same frames alone %7.1f fps = %.2fx real time\n", native,
              native / real_time_fps);
  const double of_native = native / page_fps;
  std::printf("video_export_bench: Ctrl+E -> info file  %7.1f fps = %.2fx real time (target >= 3x%s), "
              "%.2fx the native alone's time (target <= 1.3x%s); key to begin %.0f ms, %d press(es)\n",
              page_fps, speed, speed < 3 ? ": BELOW TARGET" : "", of_native, of_native > 1.3 ? ": ABOVE TARGET" : "",
              key_to_begin_ms, presses);
  std::printf("video_export_bench: mean crop %.0f bytes per frame (%.1f%% of a full frame), %.1f MB sent in all\n",
              mean_crop, 100.0 * mean_crop / (4.0 * W * H), finish->bytes / 1e6);
  return 0;
}
