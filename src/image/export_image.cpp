// Image export encoding over libpng (through capture), libjpeg-turbo and libwebp, with our own
// Lanczos3 resampler.
#include "src/image/export_image.h"

#include <jpeglib.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "src/capture/capture.h"

namespace kelvo {

const char* image_encoding_name(ImageEncoding encoding) {
  switch (encoding) {
    case ImageEncoding::png: return "png";
    case ImageEncoding::jpeg: return "jpeg";
    case ImageEncoding::webp: return "webp";
  }
  return "png";
}

namespace export_image {

namespace {

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

fw::Result<fw::Bytes> encode_jpeg(const fw::RgbaImage& image, int quality, bool best) {
  fw::Bytes rgb = flatten_on_white(image);
  jpeg_compress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = +[](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  error.mgr.output_message = +[](j_common_ptr) {};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Everything the jump can skip is declared above it.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return fw::fail("jpeg encoder failed");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // libjpeg-turbo has no compression profiles: its best settings are optimised Huffman tables
  // and a progressive scan script, its fastest the plain baseline defaults.
  if (best) {
    cinfo.optimize_coding = TRUE;
    jpeg_simple_progression(&cinfo);
  }
  jpeg_set_quality(&cinfo, quality, FALSE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  bool rows_refused = false;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + cinfo.next_scanline * stride;
    if (jpeg_write_scanlines(&cinfo, &row, 1) != 1) {
      rows_refused = true;
      break;
    }
  }
  if (rows_refused) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return fw::fail("jpeg: the compressor did not accept the rows");
  }
  jpeg_finish_compress(&cinfo);
  fw::Bytes bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// ---- WebP ----

const char* webp_error_name(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: return "VP8_ENC_ERROR_LAST";
  }
  return "VP8_ENC_ERROR_LAST";
}

fw::Result<fw::Bytes> encode_webp(const fw::RgbaImage& image, int quality, bool best) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) return fw::fail("webp config");
  config.quality = static_cast<float>(quality);
  config.method = best ? 4 : 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return fw::fail("webp config");
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct Cleanup {
    WebPPicture* p;
    WebPMemoryWriter* w;
    ~Cleanup() {
      WebPPictureFree(p);
      WebPMemoryWriterClear(w);
    }
  } cleanup{&picture, &writer};
  if (!WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4)))
    return fw::fail(std::string("webp: ") + webp_error_name(picture.error_code));
  if (!WebPValidateConfig(&config)) return fw::fail(std::string("webp: ") + webp_error_name(VP8_ENC_ERROR_INVALID_CONFIGURATION));
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) return fw::fail(std::string("webp: ") + webp_error_name(picture.error_code));
  return fw::Bytes(writer.mem, writer.mem + writer.size);
}

// ---- Lanczos3 ----

double sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0; }

// For each output index, the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] per output, packed
  std::vector<std::size_t> offset;
};

Taps make_taps(std::uint32_t from, std::uint32_t to) {
  Taps t;
  const double ratio = double(from) / to;
  const double stretch = std::max(ratio, 1.0);
  const double support = 3 * stretch;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * ratio;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, from);
    std::vector<double> w;
    double sum = 0;
    for (std::int64_t s = lo; s < hi; ++s) {
      double v = lanczos3((s + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    t.first.push_back(static_cast<std::uint32_t>(lo));
    t.count.push_back(static_cast<std::uint32_t>(w.size()));
    t.offset.push_back(t.weights.size());
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return t;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

fw::Bytes flatten_on_white(const fw::RgbaImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  fw::Bytes rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t a = image.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((image.pixels[i * 4 + c] * a + (255 - a) * 255 + 127) / 255);
  }
  return rgb;
}

fw::PhysicalSize scaled_size(std::uint32_t width, std::uint32_t height, double factor) {
  auto side = [factor](std::uint32_t v) {
    double scaled = std::round(v * factor);  // half away from zero
    if (!(scaled >= 1)) return std::uint32_t{1};
    if (scaled >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

fw::RgbaImage scale_image(const fw::RgbaImage& image, double factor) {
  const auto size = scaled_size(image.width, image.height, factor);
  if (size.width == image.width && size.height == image.height) return image;
  const std::uint32_t w = image.width, nw = size.width, nh = size.height;
  const Taps vt = make_taps(image.height, nh);
  const Taps ht = make_taps(w, nw);
  // Vertical pass first, into floats.
  std::vector<float> mid(std::size_t{nh} * w * 4);
  for (std::uint32_t y = 0; y < nh; ++y) {
    float* out = &mid[std::size_t{y} * w * 4];
    for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
      const float wt = vt.weights[vt.offset[y] + k];
      const std::uint8_t* in = &image.pixels[std::size_t{vt.first[y] + k} * w * 4];
      for (std::size_t i = 0; i < std::size_t{w} * 4; ++i) out[i] += wt * in[i];
    }
  }
  fw::RgbaImage result{nw, nh, fw::Bytes(std::size_t{nw} * nh * 4)};
  for (std::uint32_t y = 0; y < nh; ++y) {
    const float* row = &mid[std::size_t{y} * w * 4];
    std::uint8_t* out = &result.pixels[std::size_t{y} * nw * 4];
    for (std::uint32_t x = 0; x < nw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < ht.count[x]; ++k) {
        const float wt = ht.weights[ht.offset[x] + k];
        const float* px = row + std::size_t{ht.first[x] + k} * 4;
        for (int c = 0; c < 4; ++c) acc[c] += wt * px[c];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = to_byte(acc[c]);
    }
  }
  return result;
}

double shrink_factor(std::uint64_t budget, std::uint64_t size) {
  return std::clamp(0.95 * std::sqrt(double(budget) / double(size)), 0.25, 0.95);
}

fw::Result<fw::Bytes> encode_lossy(const fw::RgbaImage& image, LossyKind kind, int quality, bool best) {
  return kind == LossyKind::jpeg ? encode_jpeg(image, quality, best) : encode_webp(image, quality, best);
}

fw::Result<fw::Bytes> encode_png_optimized(const fw::RgbaImage& image, std::uint64_t budget,
                                           std::optional<fw::Bytes> callers_png) {
  fw::Bytes candidate;
  if (callers_png) {
    candidate = std::move(*callers_png);
  } else {
    auto encoded = capture::encode_png(image);
    if (!encoded) return fw::fail(encoded.error());
    candidate = std::move(*encoded);
  }
  if (candidate.size() <= budget || double(candidate.size()) > 4.0 * double(budget)) return candidate;
  auto optimized = capture::optimize_png(candidate);
  if (!optimized) return fw::fail(optimized.error());
  if (optimized->size() < candidate.size()) return std::move(*optimized);
  return candidate;
}

fw::Result<fw::Bytes> encode_lossy_within_budget(const fw::RgbaImage& image, LossyKind kind, int q,
                                                 std::uint64_t budget, bool best, const LossyEncoder& encode) {
  auto first = encode(image, kind, q, false);
  if (!first) return first;
  int settled_quality = q;
  fw::Bytes settled = std::move(*first);
  if (q >= 61 && settled.size() > budget) {
    auto second = encode(image, kind, 60, false);
    if (!second) return second;
    settled = std::move(*second);
    settled_quality = 60;
    if (settled.size() <= budget) {
      int lo = 60, hi = q;
      while (hi - lo >= 3) {
        int mid = lo + (hi - lo) / 2;
        auto trial = encode(image, kind, mid, false);
        if (!trial) return trial;
        if (trial->size() <= budget) {
          lo = mid;
          settled = std::move(*trial);
        } else {
          hi = mid;
        }
      }
      settled_quality = lo;
    }
  }
  if (best && settled.size() <= budget) {
    auto again = encode(image, kind, settled_quality, true);
    if (!again) return again;
    if (again->size() <= budget) settled = std::move(*again);
  }
  return settled;
}

}  // namespace export_image

fw::Result<EncodedImage> encode_export_image(fw::RgbaImage image, const ImageExport& settings, bool for_clipboard,
                                             std::optional<fw::Bytes> callers_png) {
  using namespace export_image;
  const std::uint64_t budget = settings.max_bytes ? settings.max_bytes : std::numeric_limits<std::uint64_t>::max();
  const int q = settings.quality == 0 ? 1 : std::min<int>(settings.quality, 100);
  ImageFormat format = settings.format;
  if (for_clipboard && (format == ImageFormat::automatic || format == ImageFormat::webp)) format = ImageFormat::png;
  const bool best = !for_clipboard;
  const LossyEncoder lossy = encode_lossy;
  bool resized = false;

  auto longer = [&] { return std::max(image.width, image.height); };
  if (settings.max_dimension > 0 && longer() > settings.max_dimension) {
    image = scale_image(image, double(settings.max_dimension) / double(longer()));
    resized = true;
    callers_png.reset();
  }

  for (;;) {
    fw::Bytes bytes;
    ImageEncoding encoding = ImageEncoding::png;
    if (format == ImageFormat::png || format == ImageFormat::automatic) {
      auto png = encode_png_optimized(image, budget, std::move(callers_png));
      callers_png.reset();
      if (!png) return fw::fail(png.error());
      bytes = std::move(*png);
      if (format == ImageFormat::automatic && bytes.size() > budget) {
        auto jpeg = encode_lossy_within_budget(image, LossyKind::jpeg, q, budget, best, lossy);
        if (!jpeg) return fw::fail(jpeg.error());
        if (jpeg->size() <= bytes.size()) {
          bytes = std::move(*jpeg);
          encoding = ImageEncoding::jpeg;
        }
      }
    } else {
      callers_png.reset();
      const LossyKind kind = format == ImageFormat::jpeg ? LossyKind::jpeg : LossyKind::webp;
      auto encoded = encode_lossy_within_budget(image, kind, q, budget, best, lossy);
      if (!encoded) return fw::fail(encoded.error());
      bytes = std::move(*encoded);
      encoding = kind == LossyKind::jpeg ? ImageEncoding::jpeg : ImageEncoding::webp;
    }
    if (bytes.size() <= budget || longer() < 33)
      return EncodedImage{std::move(bytes), std::move(image), resized, encoding};
    image = scale_image(image, shrink_factor(budget, bytes.size()));
    resized = true;
  }
}

}  // namespace kelvo
