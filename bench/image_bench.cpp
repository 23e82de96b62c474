// PNG size and time of our optimiser against optipng -o2 and plain libpng at its default level,
// and the time to fit a JPEG under 1 MB, for a 1920x1080 and a 3840x2160 screenshot. Screenshots
// are given as PNG paths; without any, text pages are rendered with ImageMagick as stand-ins.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/capture/capture.h"
#include "src/image/export_image.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

fw::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return fw::Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const fw::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// libpng at its default compression level and filter choice.
fw::Bytes libpng_default(const fw::RgbaImage& image) {
  fw::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, +[](png_structp p, png_bytep data, png_size_t n) {
    auto* o = static_cast<fw::Bytes*>(png_get_io_ptr(p));
    o->insert(o->end(), data, data + n);
  }, nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels.data() + std::size_t{y} * image.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string render_stand_in(std::uint32_t w, std::uint32_t h) {
  const std::string path = "/tmp/kelvo-bench-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
  if (!std::filesystem::exists(path)) {
    const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                            " -background '#f4f4f4' -fill '#202020' -pointsize " + std::to_string(h / 80) +
                            " caption:\"$(head -c 9000 /usr/share/common-licenses/GPL-3 | tr -d '\"%@\\\\')\" -fill '#3070d0' -draw 'rectangle 0,0 " +
                            std::to_string(w) + "," + std::to_string(h / 30) + "' PNG32:" + path;
    if (std::system(cmd.c_str()) != 0) return "";
  }
  return path;
}

void bench(const std::string& path) {
  auto image = kelvo::decode_png(read_file(path));
  if (!image) {
    std::printf("%s: %s\n", path.c_str(), image.error().c_str());
    return;
  }
  std::printf("%s (%ux%u)\n", path.c_str(), image->width, image->height);
  auto start = Clock::now();
  fw::Bytes plain = libpng_default(*image);
  double plain_ms = ms_since(start);
  fw::Bytes fast = *kelvo::capture::encode_png(*image);
  start = Clock::now();
  fw::Bytes ours = *kelvo::capture::optimize_png(fast);
  double ours_ms = ms_since(start);
  write_file("/tmp/kelvo-bench-optipng.png", fast);
  start = Clock::now();
  int rc = std::system("optipng -quiet -o2 -force -out /tmp/kelvo-bench-optipng-out.png /tmp/kelvo-bench-optipng.png");
  double opti_ms = ms_since(start);
  fw::Bytes opti = rc == 0 ? read_file("/tmp/kelvo-bench-optipng-out.png") : fw::Bytes{};
  std::printf("  libpng default    %9zu bytes %8.1f ms\n", plain.size(), plain_ms);
  std::printf("  our optimiser     %9zu bytes %8.1f ms  (size x%.3f, time x%.2f of libpng)\n", ours.size(), ours_ms,
              double(ours.size()) / plain.size(), ours_ms / plain_ms);
  if (rc == 0)
    std::printf("  optipng -o2       %9zu bytes %8.1f ms  (ours: size x%.3f, time x%.3f of optipng)\n", opti.size(), opti_ms,
                double(ours.size()) / opti.size(), ours_ms / opti_ms);
  else
    std::printf("  optipng -o2       not run (is optipng installed?)\n");
  kelvo::ImageExport jpeg;
  jpeg.format = kelvo::ImageFormat::jpeg;
  jpeg.max_bytes = 1000000;
  for (bool clipboard : {true, false}) {
    start = Clock::now();
    auto fitted = kelvo::encode_export_image(*image, jpeg, clipboard, std::nullopt);
    double ms = ms_since(start);
    if (fitted)
      std::printf("  JPEG under 1 MB (%s) %9zu bytes %8.1f ms  %ux%u%s\n", clipboard ? "clipboard" : "file", fitted->bytes.size(), ms,
                  fitted->image.width, fitted->image.height, fitted->resized ? " resized" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty())
    for (auto [w, h] : {std::pair{1920u, 1080u}, {3840u, 2160u}})
      if (auto p = render_stand_in(w, h); !p.empty()) paths.push_back(p);
  for (const auto& p : paths) bench(p);
}
