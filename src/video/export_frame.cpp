// Reading and writing the export frame message. Fields are assembled byte by byte, so the
// message reads the same whatever the host's byte order.
#include "src/video/export_frame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <variant>

namespace kelvo::video {

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

double read_f64(const std::uint8_t* p) {
  return std::bit_cast<double>(std::uint64_t(read_u32(p)) | std::uint64_t(read_u32(p + 4)) << 32);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void put_f64(std::uint8_t* p, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  put_u32(p, std::uint32_t(bits));
  put_u32(p + 4, std::uint32_t(bits >> 32));
}

Crop read_crop(const std::uint8_t* p) { return {read_u32(p), read_u32(p + 4), read_u32(p + 8), read_u32(p + 12)}; }

void put_crop(std::uint8_t* p, const Crop& c) {
  put_u32(p, c.x);
  put_u32(p + 4, c.y);
  put_u32(p + 8, c.w);
  put_u32(p + 12, c.h);
}

// Below 2^62, four times the area still fits in 64 bits.
bool area_fits(const Crop& c) { return std::uint64_t(c.w) * c.h < (std::uint64_t(1) << 62); }

// The 2 × 2 blocks a crop's pixels fall in, as [x0, x1) × [y0, y1) in 64 bits.
struct Blocks {
  std::uint64_t x0, x1, y0, y1;
};

Blocks blocks_of(const Crop& c) {
  return {c.x & ~std::uint64_t(1), (std::uint64_t(c.x) + c.w + 1) & ~std::uint64_t(1), c.y & ~std::uint64_t(1),
          (std::uint64_t(c.y) + c.h + 1) & ~std::uint64_t(1)};
}

// Whether two of the crops share a 2 × 2 block, in O(n log n): a sweep from left to right over
// the crops' block columns holds the rows of the crops it is inside, which must not meet one
// another; each crop is checked against its two neighbours there only. Empty crops touch nothing.
bool any_share_a_block(const std::vector<Crop>& crops) {
  struct Edge {
    std::uint64_t x;
    bool opens;
    std::uint64_t y0, y1;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * crops.size());
  for (const Crop& c : crops) {
    if (!c.w || !c.h) continue;
    const Blocks b = blocks_of(c);
    edges.push_back({b.x0, true, b.y0, b.y1});
    edges.push_back({b.x1, false, b.y0, b.y1});
  }
  // Columns are half-open: a crop that closes at x leaves before one that opens there.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.x != b.x ? a.x < b.x : (!a.opens && b.opens);
  });
  std::map<std::uint64_t, std::uint64_t> open_rows;  // y0 → y1 of the crops the sweep is inside
  for (const Edge& e : edges) {
    if (!e.opens) {
      open_rows.erase(e.y0);
      continue;
    }
    auto next = open_rows.lower_bound(e.y0);
    if (next != open_rows.end() && next->first < e.y1) return true;
    if (next != open_rows.begin() && std::prev(next)->second > e.y0) return true;
    open_rows.emplace_hint(next, e.y0, e.y1);
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> export_frame_handle(const fw::Payload& body) {
  const auto* raw = std::get_if<fw::Bytes>(&body);
  if (!raw || raw->size() < export_frame_header_size) return std::nullopt;
  return read_u32(raw->data());
}

fw::Result<ExportFrame> read_export_frame(const fw::Payload& body) {
  const auto* raw = std::get_if<fw::Bytes>(&body);
  if (!raw) return fw::fail("expected raw bytes");
  const fw::Bytes& bytes = *raw;
  if (bytes.size() < export_frame_header_size) return fw::fail("export frame: short header");
  const std::uint8_t* p = bytes.data();
  const Crop crop = read_crop(p + 24);
  if (!area_fits(crop)) return fw::fail("export frame: bad size");
  const std::uint64_t got = bytes.size() - export_frame_header_size;
  // The further crops' places are read as far as the body reaches, so a count larger than the
  // body could hold ends at a check rather than at an allocation.
  const std::uint32_t further = read_u32(p + 4);
  std::vector<std::pair<Crop, std::uint64_t>> places;  // each further crop and where its pixels start
  std::uint64_t expected = 4 * std::uint64_t(crop.w) * crop.h;
  for (std::uint32_t i = 0; i < further && expected <= got; ++i) {
    if (got - expected < export_crop_header_size)
      return fw::fail("export frame: the body ends before crop " + std::to_string(i + 2) + " of " +
                      std::to_string(std::uint64_t(further) + 1));
    const Crop more = read_crop(p + export_frame_header_size + expected);
    if (!area_fits(more)) return fw::fail("export frame: bad size");
    expected += export_crop_header_size;
    places.emplace_back(more, expected);
    const std::uint64_t more_bytes = 4 * std::uint64_t(more.w) * more.h;
    // Saturating: a crop far larger than the body still gets the length message.
    expected = more_bytes > UINT64_MAX - expected ? UINT64_MAX : expected + more_bytes;
  }
  if (got != expected)
    return fw::fail("export frame: expected " + std::to_string(expected) + " bytes of pixels, got " +
                    std::to_string(got));
  ExportFrame frame;
  frame.handle = read_u32(p);
  frame.source_ms = read_f64(p + 8);
  frame.output_ms = read_f64(p + 16);
  if (!std::isfinite(frame.source_ms) || !std::isfinite(frame.output_ms)) return fw::fail("export frame: bad time");
  std::vector<Crop> all{crop};
  all.reserve(places.size() + 1);
  for (const auto& [more, at] : places) all.push_back(more);
  if (any_share_a_block(all)) return fw::fail("export frame: crops overlap");
  const auto* pixels = p + export_frame_header_size;
  frame.crop = crop;
  frame.pixels.assign(pixels, pixels + 4 * std::uint64_t(crop.w) * crop.h);
  for (const auto& [more, at] : places)
    frame.more.push_back({more, std::vector<std::uint8_t>(pixels + at, pixels + at + 4 * std::uint64_t(more.w) * more.h)});
  return frame;
}

std::vector<std::uint8_t> write_export_frame(const ExportFrame& frame) {
  std::size_t size = export_frame_header_size + frame.pixels.size();
  for (const auto& more : frame.more) size += export_crop_header_size + more.pixels.size();
  std::vector<std::uint8_t> bytes(size);
  std::uint8_t* p = bytes.data();
  put_u32(p, frame.handle);
  put_u32(p + 4, std::uint32_t(frame.more.size()));
  put_f64(p + 8, frame.source_ms);
  put_f64(p + 16, frame.output_ms);
  put_crop(p + 24, frame.crop);
  p = std::copy(frame.pixels.begin(), frame.pixels.end(), p + export_frame_header_size);
  for (const auto& more : frame.more) {
    put_crop(p, more.crop);
    p = std::copy(more.pixels.begin(), more.pixels.end(), p + export_crop_header_size);
  }
  return bytes;
}

}  // namespace kelvo::video
