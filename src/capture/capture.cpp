// Screen capture on this desktop: the monitors' grab and the window snapshot from the platform.
#include "src/capture/capture.h"

#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/display.h"
#include "platform/frame_cover.h"
#include "platform/windows.h"
#include "src/capture/capture_session.h"
#include "src/shell/files.h"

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

namespace {

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const fw::Bytes* in = nullptr;
  std::size_t at = 0;
  std::string error;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

constexpr std::uint64_t max_decoded_bytes = 512ull * 1024 * 1024;

void put_u32(fw::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(fw::Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put_u32(out, static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + start, size + 4)));
}

std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Row filter `type` of `row` (with `prior` the row above, zeros for the first) into `out`.
void filter_row(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t size, std::size_t bpp,
                std::uint8_t* out) {
  for (std::size_t i = 0; i < size; ++i) {
    int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    int predicted = 0;
    switch (type) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: predicted = paeth(a, b, c); break;
      default: break;
    }
    out[i] = static_cast<std::uint8_t>(row[i] - predicted);
  }
}

std::uint64_t abs_sum(const std::uint8_t* data, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += data[i] < 128 ? data[i] : 256 - data[i];
  return sum;
}

// The filtered image data, a filter byte before every row.
fw::Bytes filtered(const fw::Bytes& pixels, std::uint32_t width, std::uint32_t height, std::size_t bpp, bool min_sum) {
  const std::size_t stride = std::size_t{width} * bpp;
  fw::Bytes out((stride + 1) * height);
  fw::Bytes zeros(stride, 0), trial(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + y * stride;
    const std::uint8_t* prior = y ? row - stride : zeros.data();
    std::uint8_t* target = out.data() + y * (stride + 1);
    target[0] = 0;
    std::memcpy(target + 1, row, stride);
    if (!min_sum) continue;
    std::uint64_t best = abs_sum(target + 1, stride);
    for (int type = 1; type <= 4; ++type) {
      filter_row(type, row, prior, stride, bpp, trial.data());
      std::uint64_t sum = abs_sum(trial.data(), stride);
      if (sum < best) {
        best = sum;
        target[0] = static_cast<std::uint8_t>(type);
        std::memcpy(target + 1, trial.data(), stride);
      }
    }
  }
  return out;
}

}  // namespace

fw::Result<fw::Bytes> optimize_png(const fw::Bytes& png) {
  auto image = decode_png(png);
  if (!image) return fw::fail(image.error());
  const std::size_t pixels = std::size_t{image->width} * image->height;
  bool opaque = true;
  for (std::size_t i = 0; i < pixels && opaque; ++i) opaque = image->pixels[i * 4 + 3] == 255;
  std::size_t bpp = 4;
  if (opaque) {
    for (std::size_t i = 0; i < pixels; ++i) std::memmove(&image->pixels[i * 3], &image->pixels[i * 4], 3);
    image->pixels.resize(pixels * 3);
    bpp = 3;
  }
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(5), libdeflate_free_compressor);
  if (!compressor) return fw::fail("optimize png: out of memory");
  fw::Bytes best_data;
  for (bool min_sum : {false, true}) {
    fw::Bytes raw = filtered(image->pixels, image->width, image->height, bpp, min_sum);
    fw::Bytes packed(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
    std::size_t size = libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), packed.data(), packed.size());
    if (!size) return fw::fail("optimize png: compression failed");
    packed.resize(size);
    if (best_data.empty() || packed.size() < best_data.size()) best_data = std::move(packed);
  }
  static constexpr std::array<std::uint8_t, 8> signature{137, 80, 78, 71, 13, 10, 26, 10};
  fw::Bytes out(signature.begin(), signature.end());
  fw::Bytes header;
  put_u32(header, image->width);
  put_u32(header, image->height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(opaque ? 2 : 6), 0, 0, 0});
  put_chunk(out, "IHDR", header.data(), header.size());
  put_chunk(out, "IDAT", best_data.data(), best_data.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace capture

namespace capture {

std::uint64_t openable_capture_pixels(std::uint64_t desktop_pixels) {
  constexpr std::uint64_t eight_k = 7680ull * 4320;
  return std::max(desktop_pixels, eight_k);
}

namespace {

// A PNG file read through libpng one row at a time, so that only a row is held.
struct PngFileReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  int fd = -1;
  std::uint64_t at = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1 << 16);
  std::size_t buffered = 0, taken = 0;
  std::vector<png_byte> row;
  std::string error;
  ~PngFileReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Every row of the picture decoded and every chunk's check read, to the end chunk: a byte
// changed anywhere in the image data, or data cut out of its middle, is found here, where a
// browser would show what it could decode and leave the rest transparent.
fw::Result<void> read_whole_png(int fd) {
  // On the heap: what libpng changes must survive its longjmp.
  auto r = std::make_unique<PngFileReader>();
  r->fd = fd;
  r->png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, r.get(),
      +[](png_structp p, png_const_charp message) {
        static_cast<PngFileReader*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      +[](png_structp, png_const_charp) {});
  if (!r->png) return fw::fail("decode png: out of memory");
  r->info = png_create_info_struct(r->png);
  if (!r->info) return fw::fail("decode png: out of memory");
  if (setjmp(png_jmpbuf(r->png)))
    return fw::fail("the capture's image is damaged, its picture cannot be read whole (" + r->error + ")");
  png_set_read_fn(r->png, r.get(), +[](png_structp p, png_bytep data, png_size_t length) {
    auto* reader = static_cast<PngFileReader*>(png_get_io_ptr(p));
    while (length > 0) {
      if (reader->taken == reader->buffered) {
        ssize_t got;
        do got = ::pread(reader->fd, reader->buffer.data(), reader->buffer.size(), static_cast<off_t>(reader->at));
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
          reader->error = got < 0 ? fw::os_error_text(errno) : "unexpected end of file";
          png_longjmp(p, 1);
        }
        reader->at += static_cast<std::uint64_t>(got);
        reader->buffered = static_cast<std::size_t>(got);
        reader->taken = 0;
      }
      const std::size_t n = std::min(length, reader->buffered - reader->taken);
      std::memcpy(data, reader->buffer.data() + reader->taken, n);
      reader->taken += n;
      data += n;
      length -= n;
    }
  });
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
  png_read_info(r->png, r->info);
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  r->row.resize(png_get_rowbytes(r->png, r->info));
  const std::uint32_t height = png_get_image_height(r->png, r->info);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(r->png, r->row.data(), nullptr);
  png_read_end(r->png, nullptr);
  return {};
}

}  // namespace

fw::Result<void> check_capture_png(const std::string& path, std::uint64_t max_pixels) {
  auto opened = files::open_regular(path);
  if (!opened) return fw::fail(opened.error());
  const int fd = *opened;
  const auto done = [fd](fw::Result<void> result) {
    ::close(fd);
    return result;
  };
  struct stat about {};
  if (::fstat(fd, &about) != 0) return done(fw::fail(fw::os_error_text(errno)));
  const std::uint64_t size = static_cast<std::uint64_t>(about.st_size);
  const fw::Error cut_short = fw::fail("the capture's image is cut short: its file ends before the image does");
  const auto read_at = [fd](std::uint8_t* into, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  const auto u32 = [](const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  static constexpr std::array<std::uint8_t, 8> signature{137, 80, 78, 71, 13, 10, 26, 10};
  const fw::Error not_png = fw::fail("the capture's image is not a PNG file");
  std::array<std::uint8_t, 8 + 8 + 13> head{};  // the signature, then the header chunk's
  if (!read_at(head.data(), head.size(), 0)) {
    const bool png_start = size >= 8 && std::equal(signature.begin(), signature.end(), head.begin());
    return done(png_start ? cut_short : not_png);
  }
  if (!std::equal(signature.begin(), signature.end(), head.begin()) || u32(&head[8]) != 13 ||
      std::memcmp(&head[12], "IHDR", 4) != 0)
    return done(not_png);
  const std::uint64_t width = u32(&head[16]), height = u32(&head[20]);
  if (width == 0 || height == 0) return done(fw::fail("the capture's image has no pixels"));
  if (width * height > max_pixels)
    return done(fw::fail("the capture's image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is larger than the editor opens (" + std::to_string(max_pixels) + " pixels)"));
  // At most four bytes a pixel and a filter byte a row, stored uncompressed in deflate blocks of
  // 65,535 bytes, and room for the chunks around them.
  const std::uint64_t raw = max_pixels * 4 + height;
  const std::uint64_t largest = raw + raw / 65535 * 5 + (std::uint64_t{1} << 20);
  if (size > largest)
    return done(fw::fail("the capture's image file of " + std::to_string(size >> 20) +
                         " MiB is larger than any image the editor opens"));
  // Walks the chunks by their lengths: a file cut short ends inside one or before the end chunk.
  std::uint64_t at = signature.size();
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (!read_at(chunk.data(), chunk.size(), at)) return done(cut_short);
    const std::uint64_t length = u32(chunk.data());
    const std::uint64_t next = at + 8 + length + 4;  // length and type, data, CRC
    if (length > 0x7fffffffu || next > size) return done(cut_short);
    if (std::memcmp(&chunk[4], "IEND", 4) == 0) return done(read_whole_png(fd));
    at = next;
  }
}

}  // namespace capture

fw::Result<fw::RgbaImage> decode_png(const fw::Bytes& bytes) {
  capture::PngReader r;
  r.in = &bytes;
  r.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &r,
      +[](png_structp p, png_const_charp message) {
        static_cast<capture::PngReader*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      +[](png_structp, png_const_charp) {});
  if (!r.png) return fw::fail("decode png: out of memory");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return fw::fail("decode png: out of memory");
  fw::RgbaImage image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(r.png))) return fw::fail("decode png: " + r.error);
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return fw::fail("decode png: not a PNG file");
  png_set_read_fn(r.png, &r, +[](png_structp p, png_bytep data, png_size_t length) {
    auto* reader = static_cast<capture::PngReader*>(png_get_io_ptr(p));
    if (reader->in->size() - reader->at < length) png_error(p, "unexpected end of file");
    std::memcpy(data, reader->in->data() + reader->at, length);
    reader->at += length;
  });
  png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
  png_read_info(r.png, r.info);
  const std::uint32_t width = png_get_image_width(r.png, r.info), height = png_get_image_height(r.png, r.info);
  if (std::uint64_t{width} * height * 4 > capture::max_decoded_bytes)
    return fw::fail("decode png: the image of " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels needs more than 512 MiB");
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != std::size_t{width} * 4) return fw::fail("decode png: unsupported pixel layout");
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, nullptr);
  return image;
}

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

  void prepare() override {
    auto monitors = display_->monitors();
    if (!monitors || monitors->empty()) return;
    display_->prepare(*monitors);
    std::vector<Rect> rects;
    for (const auto& m : *monitors) rects.push_back(m.rect);
    platform::FrameCovers::prepare(rects);
  }

  std::vector<WindowInfo> list_windows() override {
    std::vector<WindowInfo> out;
    for (auto& w : windows_->list_windows()) out.push_back(WindowInfo{w.rect, std::move(w.title)});
    return out;
  }

  bool lists_windows() override { return windows_->available(); }

  fw::Result<std::vector<Rect>> monitor_rects() override {
    auto monitors = display_->monitors();
    if (!monitors) return fw::fail(monitors.error());
    std::vector<Rect> rects;
    for (const auto& m : *monitors) rects.push_back(m.rect);
    return rects;
  }

 private:
  std::unique_ptr<platform::Display> display_;
  std::unique_ptr<platform::WindowList> windows_ = platform::open_window_list();
};

}  // namespace

fw::Result<std::shared_ptr<Desktop>> open_system_desktop() {
  auto display = platform::open_display();
  if (!display) return fw::fail(display.error());
  return std::shared_ptr<Desktop>(std::make_shared<SystemDesktop>(std::move(*display)));
}

}  // namespace kelvo
