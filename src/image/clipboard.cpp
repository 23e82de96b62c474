// Clipboard image output over the platform clipboard.
#include "src/image/clipboard.h"

#include <algorithm>
#include <memory>

#include "src/capture/capture.h"
#include "src/shell/clipboard.h"

namespace kelvo::clipboard {

namespace {

void put_le(fw::Bytes& out, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Other programs read "image/bmp" as a file, so the bitmap goes out behind a file header.
fw::Bytes bmp_file(const fw::Bytes& dib) {
  fw::Bytes file(14 + dib.size());
  file[0] = 'B';
  file[1] = 'M';
  put_le(file, 2, static_cast<std::uint32_t>(14 + dib.size()), 4);
  put_le(file, 10, 14 + 40, 4);
  std::copy(dib.begin(), dib.end(), file.begin() + 14);
  return file;
}

}  // namespace

fw::Bytes bitmap_bytes(const fw::RgbaImage& image) {
  const fw::Bytes rgb = export_image::flatten_on_white(image);
  const std::size_t stride = (std::size_t{image.width} * 3 + 3) / 4 * 4;
  fw::Bytes out(40 + stride * image.height, 0);
  put_le(out, 0, 40, 4);
  put_le(out, 4, image.width, 4);
  put_le(out, 8, image.height, 4);
  put_le(out, 12, 1, 2);
  put_le(out, 14, 24, 2);
  put_le(out, 20, static_cast<std::uint32_t>(stride * image.height), 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* source = rgb.data() + std::size_t{image.height - 1 - y} * image.width * 3;
    std::uint8_t* row = out.data() + 40 + y * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      row[x * 3] = source[x * 3 + 2];
      row[x * 3 + 1] = source[x * 3 + 1];
      row[x * 3 + 2] = source[x * 3];
    }
  }
  return out;
}

fw::Result<void> set_clipboard_formats(platform::Clipboard& clipboard, const std::string& mime,
                                       const fw::Bytes& data, const fw::Bytes& bitmap,
                                       std::function<fw::Result<fw::Bytes>()> png) {
  std::vector<platform::ClipboardEntry> entries{{mime, data, {}}};
  if (png) entries.push_back({"image/png", {}, std::move(png)});
  entries.push_back({"image/bmp", bmp_file(bitmap), {}});
  return clipboard.set(std::move(entries));
}

fw::Result<void> put_image(platform::Clipboard& clipboard, const EncodedImage& image) {
  if (image.encoding == ImageEncoding::webp) return fw::fail("WebP cannot be put on the clipboard");
  const std::string mime = image.encoding == ImageEncoding::png ? "image/png" : "image/jpeg";
  const fw::Bytes bitmap = bitmap_bytes(image.image);
  std::function<fw::Result<fw::Bytes>()> png;
  if (image.encoding == ImageEncoding::jpeg)
    png = [pixels = std::make_shared<const fw::RgbaImage>(image.image)] { return capture::encode_png(*pixels); };
  return write_clipboard_with_retry([&] { return set_clipboard_formats(clipboard, mime, image.bytes, bitmap, png); });
}

fw::Result<void> put_image(fw::App& app, const EncodedImage& image) {
  platform::SystemClipboard clipboard(app);
  return put_image(clipboard, image);
}

}  // namespace kelvo::clipboard
