// When an overlay window counts as showing the page's first picture of the frozen frame.
#include "platform/frame_cover.h"

#include <gtest/gtest.h>

using platform::hovered;
using platform::Rgb;
using platform::shows_veiled_frame;
using platform::veiled;

namespace {

// A frame of 40 points in a few colours, as a monitor's grid would sample it.
std::vector<Rgb> frame_points() {
  const Rgb colours[] = {{200, 120, 60}, {60, 180, 200}, {250, 250, 250}, {30, 90, 40}};
  std::vector<Rgb> out;
  for (int i = 0; i < 40; ++i) out.push_back(colours[i % 4]);
  return out;
}

std::vector<Rgb> all_veiled(const std::vector<Rgb>& frame) {
  std::vector<Rgb> out;
  for (const auto& c : frame) out.push_back(veiled(c));
  return out;
}

}  // namespace

TEST(FrameCover, TheVeilAndTheHoveredWindowAreThePagesColours) {
  // Black at 40 % over the frame; the hovered window unveiled under 10 % of (0, 122, 255).
  EXPECT_EQ(veiled({200, 120, 60}), (Rgb{120, 72, 36}));
  EXPECT_EQ(veiled({255, 255, 255}), (Rgb{153, 153, 153}));
  EXPECT_EQ(hovered({200, 120, 60}), (Rgb{180, 120, 80}));
  EXPECT_EQ(hovered({255, 255, 255}), (Rgb{230, 242, 255}));
}

TEST(FrameCover, ShowsTheFrameOnlyWhenThePointsMatchIt) {
  const auto frame = frame_points();
  const auto veiled_points = all_veiled(frame);

  auto with = [&](std::vector<Rgb> seen, int from, int to, auto colour) {
    for (int i = from; i < to; ++i) seen[i] = colour(frame[i]);
    return seen;
  };
  const auto black = [](const Rgb&) { return Rgb{0, 0, 0}; };
  const auto previous_capture = [](const Rgb& c) { return veiled({Rgb{uint8_t(c[2]), uint8_t(c[0]), uint8_t(c[1])}}); };
  const auto lit = [](const Rgb& c) { return hovered(c); };
  const auto off_by_rounding = [](const Rgb& c) {
    Rgb v = veiled(c);
    for (auto& ch : v) ch = uint8_t(ch >= 3 ? ch - 3 : ch + 3);
    return v;
  };

  struct Case {
    const char* what;
    std::vector<Rgb> seen;
    bool shows;
  } cases[] = {
      {"the veiled frame", veiled_points, true},
      {"within canvas rounding", with(veiled_points, 0, 40, off_by_rounding), true},
      {"unpainted (black)", with(veiled_points, 0, 40, black), false},
      {"the previous capture's frame", with(veiled_points, 0, 40, previous_capture), false},
      {"a hovered window over most of it", with(veiled_points, 0, 30, lit), true},
      {"half painted", with(veiled_points, 20, 40, black), false},
      {"two points on an outline", with(veiled_points, 0, 2, black), true},
      {"six points still black", with(veiled_points, 0, 6, black), false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_veiled_frame(frame, c.seen), std::optional<bool>(c.shows)) << c.what;
}

TEST(FrameCover, ADarkFrameCannotBeToldFromAnUnpaintedWindow) {
  // Veiled, these are within a few units of black.
  std::vector<Rgb> dark(40, Rgb{8, 6, 10});
  EXPECT_EQ(shows_veiled_frame(dark, std::vector<Rgb>(40, Rgb{0, 0, 0})), std::nullopt);
  // Three telling points are too few as well.
  auto mostly_dark = dark;
  for (int i = 0; i < 3; ++i) mostly_dark[i] = {200, 200, 200};
  EXPECT_EQ(shows_veiled_frame(mostly_dark, all_veiled(mostly_dark)), std::nullopt);
  mostly_dark[3] = {200, 200, 200};
  EXPECT_EQ(shows_veiled_frame(mostly_dark, all_veiled(mostly_dark)), std::optional<bool>(true));
  EXPECT_EQ(shows_veiled_frame(mostly_dark, std::vector<Rgb>(40, Rgb{0, 0, 0})), std::optional<bool>(false));
}
