// Screen and cursor capture of a recording.
#include "src/recording/screen_grabber.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace kelvo {

std::int32_t cursor_shape_code(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::int32_t code;
  };
  static constexpr Entry table[] = {
      {"default", 0},          {"left_ptr", 0},         {"arrow", 0},           {"top_left_arrow", 0},
      {"pointer", 1},          {"hand2", 1},            {"hand1", 1},           {"hand", 1},
      {"text", 2},             {"xterm", 2},            {"ibeam", 2},           {"wait", 3},
      {"watch", 3},            {"progress", 4},         {"left_ptr_watch", 4},  {"half-busy", 4},
      {"crosshair", 5},        {"cross", 5},            {"tcross", 5},          {"move", 6},
      {"all-scroll", 6},       {"fleur", 6},            {"size_all", 6},        {"ew-resize", 7},
      {"col-resize", 7},       {"sb_h_double_arrow", 7}, {"h_double_arrow", 7}, {"size_hor", 7},
      {"ns-resize", 8},        {"row-resize", 8},       {"sb_v_double_arrow", 8}, {"v_double_arrow", 8},
      {"size_ver", 8},         {"nwse-resize", 9},      {"size_fdiag", 9},      {"bd_double_arrow", 9},
      {"nesw-resize", 10},     {"size_bdiag", 10},      {"fd_double_arrow", 10}, {"not-allowed", 11},
      {"no-drop", 11},         {"crossed_circle", 11},  {"forbidden", 11},      {"circle", 11},
      {"help", 12},            {"question_arrow", 12},  {"whats_this", 12},     {"left_ptr_help", 12},
      {"dnd-ask", 12},         {"pencil", 13},          {"draft", 13},          {"pen", 13},
  };
  for (const Entry& e : table)
    if (e.name == name) return e.code;
  return 14;
}

double round_tenth(double value) { return std::round(value * 10) / 10; }

fw::Result<ScreenGrabber> ScreenGrabber::open(const Rect& rect) {
  auto screen = platform::open_recording_screen(rect);
  if (!screen) return fw::fail(screen.error());
  return ScreenGrabber(rect, std::move(*screen));
}

ScreenGrabber::ScreenGrabber(const Rect& rect, std::unique_ptr<platform::RecordingScreen> screen)
    : rect_(rect), screen_(std::move(screen)) {}

void ScreenGrabber::grab(std::vector<std::uint8_t>& buffer) {
  screen_->refresh();  // a failure leaves the last good pixels, which never hold a cursor
  std::size_t row = std::size_t{rect_.w} * 4, stride = screen_->stride();
  buffer.clear();
  buffer.reserve(row * rect_.h);
  const std::uint8_t* source = screen_->pixels();
  if (stride == row) {
    buffer.insert(buffer.end(), source, source + row * rect_.h);
    return;
  }
  for (std::uint32_t y = 0; y < rect_.h; ++y, source += stride) buffer.insert(buffer.end(), source, source + row);
}

CursorSample ScreenGrabber::sample_cursor(std::uint32_t out_width, std::uint32_t out_height, double previous_x,
                                          double previous_y) {
  auto reading = screen_->cursor([&](unsigned long serial) { return cursors_.contains(serial); });
  if (!reading) return CursorSample{-1, previous_x, previous_y, std::nullopt};

  auto found = cursors_.find(reading->serial);
  if (found == cursors_.end()) {
    Cursor cursor;
    if (reading->image) {
      platform::CursorImage& image = *reading->image;
      cursor.shape = cursor_shape_code(image.name);
      cursor.width = image.width;
      cursor.height = image.height;
      cursor.xhot = image.xhot;
      cursor.yhot = image.yhot;
      cursor.argb = std::move(image.argb);
      cursor.argb.resize(std::size_t{cursor.width} * cursor.height);
    }
    cursor.hidden = std::all_of(cursor.argb.begin(), cursor.argb.end(), [](std::uint32_t p) { return (p >> 24) == 0; });
    found = cursors_.emplace(reading->serial, std::move(cursor)).first;
  }
  const Cursor& cursor = found->second;

  CursorSample sample;
  sample.x = round_tenth(double(std::int64_t{reading->x} - rect_.x) * out_width / rect_.w);
  sample.y = round_tenth(double(std::int64_t{reading->y} - rect_.y) * out_height / rect_.h);
  if (cursor.hidden) return sample;
  sample.shape = cursor.shape;

  // The cursor image's origin in capture pixels and its box, clipped to the capture.
  std::int64_t x0 = std::int64_t{reading->x} - (std::int64_t{cursor.xhot} + rect_.x);
  std::int64_t y0 = std::int64_t{reading->y} - (std::int64_t{cursor.yhot} + rect_.y);
  std::int64_t left = std::max<std::int64_t>(x0, 0), top = std::max<std::int64_t>(y0, 0);
  std::int64_t right = std::min<std::int64_t>(rect_.w, x0 + cursor.width);
  std::int64_t bottom = std::min<std::int64_t>(rect_.h, y0 + cursor.height);
  if (right <= left || bottom <= top) return sample;

  // The capture's box with the premultiplied cursor laid over it (alpha-over).
  CursorPatch patch{{}, std::int32_t(left), std::int32_t(top), std::int32_t(right), std::int32_t(bottom)};
  std::size_t width = std::size_t(right - left);
  patch.pixels.resize(width * std::size_t(bottom - top) * 4);
  const std::uint8_t* pixels = screen_->pixels();
  std::size_t stride = screen_->stride();
  std::uint8_t* out = patch.pixels.data();
  for (std::int64_t y = top; y < bottom; ++y) {
    const std::uint8_t* row = pixels + std::size_t(y) * stride + std::size_t(left) * 4;
    const std::uint32_t* argb = cursor.argb.data() + std::size_t(y - y0) * cursor.width + std::size_t(left - x0);
    for (std::size_t i = 0; i < width; ++i, out += 4, row += 4) {
      std::uint32_t p = argb[i], a = p >> 24, keep = 255 - a;
      std::uint32_t c[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // B, G, R
      for (int k = 0; k < 3; ++k) out[k] = std::uint8_t(std::min<std::uint32_t>(255, c[k] + (row[k] * keep + 127) / 255));
      out[3] = row[3];
    }
  }
  sample.patch = std::move(patch);
  return sample;
}

}  // namespace kelvo
