// Output size, scaling, NV12 conversion and the H.264 writer's rules.
#include "src/recording/encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo {

void scale_bgra_region(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                       std::uint32_t dw, std::uint32_t dh, Region region) {
  const std::uint32_t x0 = region.x0, y0 = region.y0;
  const std::uint32_t x1 = std::min(region.x1, dw), y1 = std::min(region.y1, dh);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t src_stride = std::size_t{sw} * 4, dst_stride = std::size_t{dw} * 4;

  if (std::uint64_t{sw} <= std::uint64_t{dw} + 1 && std::uint64_t{sh} <= std::uint64_t{dh} + 1) {
    // Copy mode: the source's columns and rows land where they are.
    const std::uint32_t cx1 = std::min(x1, sw), cy1 = std::min(y1, sh);
    if (x0 >= cx1) return;
    for (std::uint32_t y = y0; y < cy1; ++y)
      std::copy_n(src + y * src_stride + std::size_t{x0} * 4, std::size_t{cx1 - x0} * 4,
                  dst + y * dst_stride + std::size_t{x0} * 4);
    return;
  }

  std::vector<std::uint32_t> columns(std::size_t{x1 - x0} * 2);
  for (std::uint32_t x = x0; x < x1; ++x) {
    auto sx0 = static_cast<std::uint32_t>(std::uint64_t{x} * sw / dw);
    auto sx1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        sw, std::max<std::uint64_t>(std::uint64_t{sx0} + 1, std::uint64_t{x + 1} * sw / dw)));
    columns[std::size_t{x - x0} * 2] = sx0;
    columns[std::size_t{x - x0} * 2 + 1] = sx1;
  }
  for (std::uint32_t y = y0; y < y1; ++y) {
    auto sy0 = static_cast<std::uint32_t>(std::uint64_t{y} * sh / dh);
    auto sy1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        sh, std::max<std::uint64_t>(std::uint64_t{sy0} + 1, std::uint64_t{y + 1} * sh / dh)));
    std::uint8_t* out = dst + y * dst_stride;
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint32_t sx0 = columns[std::size_t{x - x0} * 2], sx1 = columns[std::size_t{x - x0} * 2 + 1];
      std::uint64_t b = 0, g = 0, r = 0;
      for (std::uint32_t sy = sy0; sy < sy1; ++sy) {
        const std::uint8_t* p = src + sy * src_stride + std::size_t{sx0} * 4;
        for (std::uint32_t sx = sx0; sx < sx1; ++sx, p += 4) {
          b += p[0];
          g += p[1];
          r += p[2];
        }
      }
      const std::uint64_t n = std::uint64_t{sx1 - sx0} * (sy1 - sy0);
      std::uint8_t* q = out + std::size_t{x} * 4;
      q[0] = static_cast<std::uint8_t>((b + n / 2) / n);
      q[1] = static_cast<std::uint8_t>((g + n / 2) / n);
      q[2] = static_cast<std::uint8_t>((r + n / 2) / n);
      q[3] = 255;
    }
  }
}

void bgra_to_nv12_region(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12,
                         Region region) {
  const std::uint32_t x0 = region.x0 & ~1u, y0 = region.y0 & ~1u;
  const std::uint32_t x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{region.x1} + 1) & ~1ull, width));
  const std::uint32_t y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{region.y1} + 1) & ~1ull, height));
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t stride = std::size_t{width} * 4;
  std::uint8_t* chroma = nv12 + std::size_t{width} * height;
  auto luma = [](const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
  };
  for (std::uint32_t y = y0; y < y1; y += 2) {
    const std::uint8_t* row0 = src + y * stride;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* l0 = nv12 + std::size_t{y} * width;
    std::uint8_t* l1 = l0 + width;
    std::uint8_t* c = chroma + std::size_t{y / 2} * width;
    for (std::uint32_t x = x0; x < x1; x += 2) {
      const std::uint8_t* a = row0 + std::size_t{x} * 4;
      const std::uint8_t* b = a + 4;
      const std::uint8_t* d = row1 + std::size_t{x} * 4;
      const std::uint8_t* e = d + 4;
      l0[x] = luma(a);
      l0[x + 1] = luma(b);
      l1[x] = luma(d);
      l1[x + 1] = luma(e);
      const int ab = (a[0] + b[0] + d[0] + e[0] + 2) / 4;
      const int ag = (a[1] + b[1] + d[1] + e[1] + 2) / 4;
      const int ar = (a[2] + b[2] + d[2] + e[2] + 2) / 4;
      c[x] = static_cast<std::uint8_t>(128 + ((113 * ab - 87 * ag - 26 * ar + 128) >> 8));
      c[x + 1] = static_cast<std::uint8_t>(128 + ((113 * ar - 103 * ag - 10 * ab + 128) >> 8));
    }
  }
}

namespace encoder {

std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t w, std::uint32_t h) {
  std::uint32_t m = std::max(w, h);
  std::uint64_t ow = w, oh = h;
  if (m >= 1921) {
    const double s = 1920.0 / m;
    auto scaled = [s](std::uint32_t v) {
      double r = std::round(v * s);
      r = std::clamp(r, 0.0, 4294967295.0);
      return static_cast<std::uint64_t>(r);
    };
    ow = scaled(w);
    oh = scaled(h);
  }
  auto even = [](std::uint64_t v) {
    v &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(v < 3 ? 2 : v);
  };
  return {even(ow), even(oh)};
}

std::uint32_t bitrate(std::uint32_t width, std::uint32_t height, bool master) {
  double b = (static_cast<double>(height) * static_cast<double>(width)) * 30 * 0.08;
  b = std::clamp(b, 0.0, 4294967295.0);
  auto rate = static_cast<std::uint32_t>(b);
  rate = std::clamp<std::uint32_t>(rate, 1000000, 8000000);
  if (master) rate <<= 1;
  return rate;
}

WriterFactory media_writers() {
  return [](const media::H264Settings& settings, media::WriterAttempt attempt) {
    return media::open_h264_writer(settings, attempt);
  };
}

fw::Result<Encoder> start(const std::string& path, std::uint32_t width, std::uint32_t height, bool master,
                          const WriterFactory& writers) {
  auto [out_w, out_h] = output_size(width, height);
  media::H264Settings settings;
  settings.path = path;
  settings.width = out_w;
  settings.height = out_h;
  settings.bitrate = bitrate(out_w, out_h, master);
  settings.keyframe_spacing = master ? master_keyframe_spacing : 0;

  fw::Result<std::unique_ptr<media::VideoWriter>> writer = fw::fail("");
  for (auto attempt : {media::WriterAttempt::hardware, media::WriterAttempt::software}) {
    ::unlink(path.c_str());  // a failure (no such file, no access) is ignored
    writer = writers(settings, attempt);
    if (writer) break;
  }
  if (!writer) return fw::fail("could not start the H.264 encoder: " + writer.error());

  Encoder e;
  e.writer = std::move(*writer);
  e.source_width = width;
  e.source_height = height;
  e.width = out_w;
  e.height = out_h;
  return e;
}

fw::Result<std::int64_t> encode_frame(Encoder& encoder, const std::uint8_t* nv12, std::size_t size,
                                      std::int64_t time) {
  const std::uint64_t needed = std::uint64_t{encoder.width} * encoder.height * 3 / 2;
  if (size < needed) return fw::fail("encode frame: short NV12 buffer");
  const std::int64_t t = std::max(time, encoder.last_time + 1);
  if (auto written = encoder.writer->write(nv12, t); !written) return fw::fail("encode frame: " + written.error());
  encoder.last_time = t;
  ++encoder.frames_written;
  return t;
}

fw::Result<void> finish(Encoder encoder) {
  if (encoder.frames_written == 0) return fw::fail("nothing was recorded");
  auto finished = encoder.writer->finish();
  encoder.writer.reset();
  if (!finished) return fw::fail("finish video: " + finished.error());
  return {};
}

}  // namespace encoder

}  // namespace kelvo
