// Screen capture on this desktop: the monitors' grab and the window snapshot from the platform.
#include "src/capture.h"

#include <png.h>

#include <charconv>
#include <csetjmp>
#include <vector>

#include "platform/display.h"
#include "platform/windows.h"
#include "src/capture_session.h"

namespace kelvo {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace capture {

namespace {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  fw::Bytes out;
  std::string error;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

}  // namespace

fw::Result<fw::Bytes> encode_png(const fw::RgbaImage& image) {
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4 || !image.width || !image.height)
    return fw::fail("encode png: the pixels do not match the image size");
  PngWriter w;
  w.png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &w,
      +[](png_structp p, png_const_charp message) {
        static_cast<PngWriter*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      nullptr);
  if (!w.png) return fw::fail("encode png: out of memory");
  w.info = png_create_info_struct(w.png);
  if (!w.info) return fw::fail("encode png: out of memory");
  std::vector<png_const_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * image.width * 4;
  if (setjmp(png_jmpbuf(w.png))) return fw::fail("encode png: " + w.error);
  png_set_write_fn(
      w.png, &w,
      +[](png_structp p, png_bytep data, png_size_t length) {
        auto* writer = static_cast<PngWriter*>(png_get_io_ptr(p));
        writer->out.insert(writer->out.end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(w.png, w.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 1);  // fast deflate
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // a filter chosen per row
  png_write_info(w.png, w.info);
  png_write_image(w.png, const_cast<png_bytepp>(rows.data()));
  png_write_end(w.png, nullptr);
  return std::move(w.out);
}

}  // namespace capture

namespace {

class SystemDesktop final : public Desktop {
 public:
  explicit SystemDesktop(std::unique_ptr<platform::Display> display) : display_(std::move(display)) {}

  fw::Result<std::vector<MonitorFrame>> capture_monitors() override {
    auto monitors = display_->monitors();
    if (!monitors) return fw::fail(monitors.error());
    if (monitors->empty()) return fw::fail("no monitors found");
    auto images = display_->grab(*monitors);
    if (!images) return fw::fail(images.error());
    std::vector<MonitorFrame> frames;
    for (std::size_t i = 0; i < monitors->size(); ++i) {
      const auto& m = (*monitors)[i];
      frames.push_back(MonitorFrame{m.rect.x, m.rect.y, m.rect.w, m.rect.h, m.scale, std::move((*images)[i].pixels)});
    }
    return frames;
  }

  std::vector<WindowInfo> list_windows() override {
    std::vector<WindowInfo> out;
    for (auto& w : windows_.list_windows()) out.push_back(WindowInfo{w.rect, std::move(w.title)});
    return out;
  }

  fw::Result<std::vector<Rect>> monitor_rects() override {
    auto monitors = display_->monitors();
    if (!monitors) return fw::fail(monitors.error());
    std::vector<Rect> rects;
    for (const auto& m : *monitors) rects.push_back(m.rect);
    return rects;
  }

 private:
  std::unique_ptr<platform::Display> display_;
  platform::X11WindowList windows_;
};

}  // namespace

fw::Result<std::shared_ptr<Desktop>> open_system_desktop() {
  auto display = platform::X11Display::open();
  if (!display) return fw::fail(display.error());
  return std::shared_ptr<Desktop>(std::make_shared<SystemDesktop>(std::move(*display)));
}

}  // namespace kelvo
