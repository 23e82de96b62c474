#include "src/recording/screen_grabber.h"

#include <gtest/gtest.h>

#include "tests/support/fakes/screen_recording.h"

using namespace kelvo;

namespace {

// A 4 × 3 capture at (10, 20) whose rows are 24 bytes apart; pixel (x, y) is B = x, G = y, R = 9.
std::unique_ptr<platform::FakeRecordingScreen> screen(std::uint8_t red = 9) {
  auto s = std::make_unique<platform::FakeRecordingScreen>(4, 3, 24);
  s->next.assign(24 * 3, 0xee);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = &s->next[y * 24 + x * 4];
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = red, p[3] = 0;
    }
  return s;
}

platform::CursorReading cursor(int x, int y, unsigned long serial, std::string name, std::uint32_t argb) {
  platform::CursorImage image{2, 2, 1, 1, std::vector<std::uint32_t>(4, argb), std::move(name)};
  return {x, y, serial, image};
}

}  // namespace

TEST(CursorShape, Names) {
  EXPECT_EQ(cursor_shape_code("default"), 0);
  EXPECT_EQ(cursor_shape_code("left_ptr"), 0);
  EXPECT_EQ(cursor_shape_code("pointer"), 1);
  EXPECT_EQ(cursor_shape_code("hand2"), 1);
  EXPECT_EQ(cursor_shape_code("text"), 2);
  EXPECT_EQ(cursor_shape_code("xterm"), 2);
  EXPECT_EQ(cursor_shape_code("watch"), 3);
  EXPECT_EQ(cursor_shape_code("help"), 12);
  EXPECT_EQ(cursor_shape_code("pencil"), 13);
  EXPECT_EQ(cursor_shape_code(""), 14);
  EXPECT_EQ(cursor_shape_code("my-own"), 14);
}

TEST(ScreenGrabber, GrabCopiesRowsWithoutPitch) {
  auto s = screen();
  auto* fake = s.get();
  ScreenGrabber grabber(Rect{10, 20, 4, 3}, std::move(s));
  std::vector<std::uint8_t> buffer{1, 2, 3};
  grabber.grab(buffer);
  ASSERT_EQ(buffer.size(), 48u);
  EXPECT_EQ(buffer[(2 * 4 + 3) * 4 + 0], 3);
  EXPECT_EQ(buffer[(2 * 4 + 3) * 4 + 1], 2);
  EXPECT_EQ(buffer[(2 * 4 + 3) * 4 + 2], 9);
  EXPECT_EQ(fake->refreshes, 1);
}

TEST(ScreenGrabber, FailedCopyRepeatsTheCursorFreePixels) {
  auto s = screen();
  auto* fake = s.get();
  fake->reading = cursor(11, 21, 1, "", 0xff102030);
  ScreenGrabber grabber(Rect{10, 20, 4, 3}, std::move(s));
  std::vector<std::uint8_t> first, second;
  grabber.grab(first);
  auto sample = grabber.sample_cursor(4, 3, 0, 0);
  ASSERT_TRUE(sample.patch);
  fake->refresh_fails = true;
  grabber.grab(second);
  EXPECT_EQ(first, second);  // no cursor drawn into the frame
}

TEST(ScreenGrabber, PatchAtTheHotSpotBlended) {
  auto s = screen();
  auto* fake = s.get();
  // Half-transparent premultiplied white: A 0x80, colour 0x80.
  fake->reading = cursor(12, 21, 7, "text", 0x80808080);
  ScreenGrabber grabber(Rect{10, 20, 4, 3}, std::move(s));
  std::vector<std::uint8_t> frame;
  grabber.grab(frame);
  auto sample = grabber.sample_cursor(8, 6, 0, 0);
  EXPECT_EQ(sample.shape, 2);
  EXPECT_EQ(sample.x, 4.0);
  EXPECT_EQ(sample.y, 2.0);
  ASSERT_TRUE(sample.patch);
  const CursorPatch& p = *sample.patch;
  EXPECT_EQ(p.left, 1);
  EXPECT_EQ(p.top, 0);
  EXPECT_EQ(p.right, 3);
  EXPECT_EQ(p.bottom, 2);
  ASSERT_EQ(p.pixels.size(), 2u * 2 * 4);
  auto over = [](int c) { return 0x80 + (c * 127 + 127) / 255; };
  EXPECT_EQ(p.pixels[0], over(1));  // B of (1, 0)
  EXPECT_EQ(p.pixels[1], over(0));
  EXPECT_EQ(p.pixels[2], over(9));
  EXPECT_EQ(p.pixels[(1 * 2 + 1) * 4 + 0], over(2));  // (2, 1)
  EXPECT_EQ(p.pixels[(1 * 2 + 1) * 4 + 1], over(1));
  // The image is asked for once per serial.
  grabber.sample_cursor(8, 6, 0, 0);
  EXPECT_EQ(fake->images_given, 1);
}

TEST(ScreenGrabber, ClippedAtTheEdgeAndAbsentOutside) {
  auto s = screen();
  auto* fake = s.get();
  fake->reading = cursor(10, 20, 1, "pointer", 0xff000000);
  ScreenGrabber grabber(Rect{10, 20, 4, 3}, std::move(s));
  std::vector<std::uint8_t> frame;
  grabber.grab(frame);
  auto edge = grabber.sample_cursor(4, 3, 0, 0);
  EXPECT_EQ(edge.shape, 1);
  ASSERT_TRUE(edge.patch);
  EXPECT_EQ(edge.patch->left, 0);
  EXPECT_EQ(edge.patch->right, 1);
  EXPECT_EQ(edge.patch->bottom, 1);
  EXPECT_EQ(edge.patch->pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  fake->reading->x = 2;  // wholly left of the capture
  auto outside = grabber.sample_cursor(4, 3, 0, 0);
  EXPECT_EQ(outside.shape, 1);
  EXPECT_FALSE(outside.patch);
  EXPECT_EQ(outside.x, -8.0);
}

TEST(ScreenGrabber, HiddenAndUnreadableCursors) {
  auto s = screen();
  auto* fake = s.get();
  fake->reading = cursor(12, 21, 3, "default", 0x00000000);
  ScreenGrabber grabber(Rect{10, 20, 4, 3}, std::move(s));
  std::vector<std::uint8_t> frame;
  grabber.grab(frame);
  auto hidden = grabber.sample_cursor(4, 3, 0, 0);
  EXPECT_EQ(hidden.shape, -1);
  EXPECT_EQ(hidden.x, 2.0);
  EXPECT_FALSE(hidden.patch);
  fake->reading.reset();
  auto unread = grabber.sample_cursor(4, 3, 1.5, 2.5);
  EXPECT_EQ(unread.shape, -1);
  EXPECT_EQ(unread.x, 1.5);
  EXPECT_EQ(unread.y, 2.5);
  EXPECT_FALSE(unread.patch);
}
