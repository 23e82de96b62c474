// Key → frozen frame on the GNOME Wayland desktop of scripts/wayland-session: a window of a known
// colour on each monitor, the real program on a profile of its own, Print sent through
// RemoteDesktop (reaching kelvo through GNOME's custom shortcut), and portal screenshots taken one
// after another until every monitor shows the veiled frozen frame. A screenshot shows the screen as
// it was somewhere between its call and its answer, so the time is given as both: the call of the
// first screenshot that showed it, and its answer. The screen is looked at only once kelvo says
// (its timing log) that its own portal screenshot is done: a screenshot of the benchmark's while
// kelvo's is taken would delay kelvo's. Beside it, in the same run, the portal's own screenshot
// time, and kelvo's key -> screenshot done from its log. Prints figures; asserts nothing.
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_program.h"
#include "tests/support/wayland_desktop.h"
#include "tests/support/wayland_window.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 7;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Seen {
  bool shown = false;
  double from_ms = 0, to_ms = 0;  // the screenshot's call and answer after the key
};

// Screenshots until the condition holds, at most `seconds`.
template <typename Condition>
Seen until(Clock::time_point since, Condition condition, int seconds = 20) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto called = Clock::now();
    const wltools::Image shot = wltools::portal_screenshot();
    if (condition(shot)) return {true, ms(called - since), ms(Clock::now() - since)};
  }
  return {};
}

// kelvo's timing log's times of the step, in milliseconds of the monotonic clock (steady_clock's).
std::vector<double> step_times(const bench::Started& kelvo, const std::string& step) {
  std::ifstream in(bench::timing_file(kelvo));
  std::vector<double> times;
  for (std::string line; std::getline(in, line);) {
    char name[64];
    double t = 0;
    if (std::sscanf(line.c_str(), "kelvo-timing: %63s %lf", name, &t) == 2 && step == name) times.push_back(t);
  }
  return times;
}

bool wait_steps(const bench::Started& kelvo, const std::string& step, std::size_t count, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (step_times(kelvo, step).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wayland_overlay_bench KELVO COLOUR_WINDOW (inside scripts/wayland-session)\n");
    return 2;
  }
  const auto monitors = wltools::monitors();
  if (monitors.size() < 2) {
    std::fprintf(stderr, "wayland_overlay_bench: needs two monitors (run it inside scripts/wayland-session)\n");
    return 1;
  }
  const std::vector<std::pair<std::string, std::array<int, 3>>> painted = {{"d03020", {0xd0, 0x30, 0x20}},
                                                                           {"2080c0", {0x20, 0x80, 0xc0}}};
  std::vector<std::unique_ptr<wltools::ColourWindow>> windows;
  std::vector<std::array<int, 3>> colours;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& [rgb, colour] = painted[i % painted.size()];
    const wltools::Monitor& m = monitors[i];
    windows.push_back(std::make_unique<wltools::ColourWindow>(argv[2], m.x + m.width / 2, m.y + m.height / 2, rgb));
    if (windows.back()->wait_for("shown") != "shown") {
      std::fprintf(stderr, "wayland_overlay_bench: the colour window on %s did not show\n", m.connector.c_str());
      return 1;
    }
    colours.push_back(colour);
  }
  auto desktop_shown = [&](const wltools::Image& shot) {
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (wltools::mismatch(shot, monitors[i], colours[i]).count) return false;
    return true;
  };
  auto frozen_shown = [&](const wltools::Image& shot) { return wltools::veils_every_monitor(shot, monitors, colours); };
  if (!until(Clock::now(), desktop_shown).shown) {
    std::fprintf(stderr, "wayland_overlay_bench: the colour windows never showed\n");
    return 1;
  }

  // The portal alone, with kelvo not yet running.
  std::vector<double> portal;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    wltools::portal_screenshot();
    portal.push_back(ms(Clock::now() - t0));
  }

  const bench::Started kelvo = bench::start(argv[1], [](const std::filesystem::path& home) {
    wltools::share_dconf(home / "config");
  });
  int status = 0;
  if (!bench::wait_setup(kelvo)) {
    std::fprintf(stderr, "wayland_overlay_bench: kelvo did not finish its setup\n");
    bench::stop(kelvo);
    return 1;
  }
  wltools::RemoteDesktop remote;
  std::vector<double> from, to;
  Seen first;
  for (int round = 0; round <= rounds && status == 0; ++round) {
    // GNOME takes kelvo's new binding a moment after it was written: the first press it misses is
    // pressed again, and the first time counts from the press that was taken.
    Seen seen;
    for (int attempt = 0; attempt < 10 && !seen.shown; ++attempt) {
      const std::size_t grabs = step_times(kelvo, "grab-done").size();
      const auto pressed = Clock::now();
      remote.key(XKB_KEY_Print);
      if (!wait_steps(kelvo, "grab-done", grabs + 1, 5)) continue;
      seen = until(pressed, frozen_shown, 10);
    }
    if (!seen.shown) {
      std::fprintf(stderr, "wayland_overlay_bench: Print showed no frozen frame (round %d)\n", round);
      status = 1;
      break;
    }
    if (round == 0) first = seen;
    else {
      from.push_back(seen.from_ms);
      to.push_back(seen.to_ms);
    }
    remote.key(XKB_KEY_Escape);
    if (!until(Clock::now(), desktop_shown).shown) {
      std::fprintf(stderr, "wayland_overlay_bench: Escape left the overlays on the screen\n");
      status = 1;
    }
  }
  // kelvo's own key -> its screenshot done, of the warm rounds.
  const auto keys = step_times(kelvo, "key"), grabs = step_times(kelvo, "grab-done");
  std::vector<double> grab;
  for (std::size_t i = 1; i < std::min(keys.size(), grabs.size()); ++i) grab.push_back(grabs[i] - keys[i]);
  bench::stop(kelvo);
  if (status) return status;

  std::printf("wayland (GNOME, %zu monitors) key -> frozen frame, seen in portal screenshots\n", monitors.size());
  std::printf("  portal screenshot alone      median %7.1f ms  (%d calls)\n", median(portal), rounds);
  std::printf("  first Print after start       %7.1f .. %7.1f ms\n", first.from_ms, first.to_ms);
  std::printf("  warm Print                   median %7.1f .. %7.1f ms  (%d rounds)\n", median(from), median(to),
              rounds);
  std::printf("  kelvo's key -> screenshot done median %7.1f ms  (its log)\n", median(grab));
  std::printf("  warm Print / portal alone    %7.2f .. %7.2f\n", median(from) / median(portal),
              median(to) / median(portal));
  return 0;
}
