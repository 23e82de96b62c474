// Clipboard image output: an encoded PNG or JPEG with a 24-bit bitmap of the same pixels beside
// it, placed in one step with one retry. Beside a JPEG, a PNG of the same pixels is offered too,
// encoded only when a program asks for it: browsers read no other image type.
#pragma once

#include <functional>
#include <string>

#include "framework/app.h"
#include "platform/clipboard.h"
#include "src/image/export_image.h"

namespace kelvo::clipboard {

// A device-independent bitmap: the 40-byte header, then bottom-up rows of blue, green, red
// flattened onto white, each padded with zeros to a multiple of 4 bytes.
fw::Bytes bitmap_bytes(const fw::RgbaImage& image);

// One transaction: the encoded bytes under `mime`, a PNG that `png` makes when one is asked for
// (where it is given), and the bitmap as "image/bmp".
fw::Result<void> set_clipboard_formats(platform::Clipboard& clipboard, const std::string& mime,
                                       const fw::Bytes& data, const fw::Bytes& bitmap,
                                       std::function<fw::Result<fw::Bytes>()> png = {});


fw::Result<void> put_image(platform::Clipboard& clipboard, const EncodedImage& image);
// On the program's own clipboard.
fw::Result<void> put_image(fw::App& app, const EncodedImage& image);

}  // namespace kelvo::clipboard
