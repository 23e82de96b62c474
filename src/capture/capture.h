// Screen capture: the PNG encoding and decoding of grabbed pixels, and the decimal parse of labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace kelvo {

// An unsigned decimal as labels and frame paths write it: an optional "+", then digits only,
// fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

namespace capture {
// A PNG of colour type 6 at 8 bits per channel, fast deflate, a filter chosen per row; no colour
// profile or metadata. The pixels must be width x height x 4 bytes.
fw::Result<fw::Bytes> encode_png(const fw::RgbaImage& image);

// The lossless optimiser: the pixels of a PNG re-filtered twice (no filter, and the filter of
// least absolute sum per row), each compressed by libdeflate at level 5, the smaller kept; an
// image that is opaque throughout is written without its alpha channel. Errors are the decoder's.
fw::Result<fw::Bytes> optimize_png(const fw::Bytes& png);

// The most pixels a stored capture may hold to be opened in the editor: those of the desktop, and
// at least an 8K monitor's, so that a capture made on more monitors than are there now opens.
std::uint64_t openable_capture_pixels(std::uint64_t desktop_pixels);

// A stored capture's PNG checked before the editor reads it: its chunks run whole from the header
// to the end chunk (a file cut short is refused), its picture holds at most `max_pixels`, the file
// is no larger than a PNG of that many pixels can be, and then every row decodes and every chunk
// of the picture passes its check (a damaged byte, or image data cut with the end chunk kept, is
// refused). Only one row is held at a time.
fw::Result<void> check_capture_png(const std::string& path, std::uint64_t max_pixels);
}  // namespace capture

// Any PNG as 8-bit RGBA; images needing more than 512 MiB decoded are refused before anything
// is allocated for them. Errors read "decode png: " and the reason.
fw::Result<fw::RgbaImage> decode_png(const fw::Bytes& png);

}  // namespace kelvo
