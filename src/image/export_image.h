// Image export encoding: an RGBA image encoded as PNG, JPEG or WebP within the user's export
// settings, with the quality search and the shrink loop that fit it under the byte budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "framework/types.h"
#include "src/shell/settings.h"

namespace kelvo {

enum class ImageEncoding : std::uint8_t { png = 0, jpeg = 1, webp = 2 };

// "png", "jpeg" or "webp".
const char* image_encoding_name(ImageEncoding encoding);

struct EncodedImage {
  fw::Bytes bytes;
  fw::RgbaImage image;  // the pixels at the encoded size
  bool resized = false;
  ImageEncoding encoding = ImageEncoding::png;
};

enum class LossyKind : std::uint8_t { jpeg, webp };

// One lossy encode at a quality of 1..100; `best` picks the slower, smaller settings.
using LossyEncoder = std::function<fw::Result<fw::Bytes>(const fw::RgbaImage&, LossyKind, int quality, bool best)>;

// The image must have at least one pixel. `callers_png` is the PNG of exactly this image when the
// caller has one; it is reused until the image is scaled.
fw::Result<EncodedImage> encode_export_image(fw::RgbaImage image, const ImageExport& settings, bool for_clipboard,
                                             std::optional<fw::Bytes> callers_png);

namespace export_image {

fw::Result<fw::Bytes> encode_png_optimized(const fw::RgbaImage& image, std::uint64_t budget,
                                           std::optional<fw::Bytes> callers_png);

// The quality search; `encode` is the encoder behind every trial (encode_lossy outside tests).
fw::Result<fw::Bytes> encode_lossy_within_budget(const fw::RgbaImage& image, LossyKind kind, int quality,
                                                 std::uint64_t budget, bool best, const LossyEncoder& encode);

fw::Result<fw::Bytes> encode_lossy(const fw::RgbaImage& image, LossyKind kind, int quality, bool best);

// The size a factor gives: each side rounded half away from zero, at least 1.
fw::PhysicalSize scaled_size(std::uint32_t width, std::uint32_t height, double factor);

// Lanczos3 resampling to scaled_size; the same size gives a copy.
fw::RgbaImage scale_image(const fw::RgbaImage& image, double factor);

// The shrink step of the budget loop: 0.95 x sqrt(budget / size), kept within 0.25..0.95.
double shrink_factor(std::uint64_t budget, std::uint64_t size);

// RGB, 3 bytes a pixel, alpha composited onto white.
fw::Bytes flatten_on_white(const fw::RgbaImage& image);

}  // namespace export_image

}  // namespace kelvo
