// The object tracker's frame source and, after it, the tracker.
#include "src/tracker/tracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/recording/recording_format.h"

namespace kelvo::tracker {

// ==== Frame source ====
//
// The conversion is integer arithmetic end to end. The 2 × 2 and 4 × 4 means and the colour run
// on SSE2, x86-64's baseline, because -O2 leaves byte loops scalar; the scalar code beside them
// gives the same values and does the tails.

namespace {

// (a + b + c + d + 2) / 4 of the pairs of two rows, for `n` outputs.
void mean2_row_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::size_t from,
                      std::size_t n) {
  for (std::size_t x = from; x < n; ++x)
    out[x] = std::uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
}

void mean2_row(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
  // Sixteen outputs from 32 bytes of each row: even and odd bytes widened to 16 bits.
  auto eight = [&](const std::uint8_t* a, const std::uint8_t* b) {
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(va, low), _mm_srli_epi16(va, 8)),
                              _mm_add_epi16(_mm_and_si128(vb, low), _mm_srli_epi16(vb, 8)));
    return _mm_srli_epi16(_mm_add_epi16(s, two), 2);
  };
  for (; x + 16 <= n; x += 16) {
    __m128i lo = eight(r0 + 2 * x, r1 + 2 * x), hi = eight(r0 + 2 * x + 16, r1 + 2 * x + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
  }
#endif
  mean2_row_scalar(r0, r1, out, x, n);
}

// (sum of a 4 × 4 block + 8) / 16 for `n` outputs from four rows.
void mean4_row(const std::uint8_t* const rows[4], std::uint8_t* out, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  // Column sums of the four rows in 16 bits, then pairs and pairs of pairs by multiply-add.
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1), eight = _mm_set1_epi32(8);
  auto four = [&](std::size_t at) {
    __m128i lo = zero, hi = zero;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + at));
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
    }
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(lo, ones), _mm_madd_epi16(hi, ones));
    return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, ones), eight), 4);
  };
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_packs_epi32(four(4 * x), four(4 * x + 16));
    const __m128i b = _mm_packs_epi32(four(4 * x + 32), four(4 * x + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
  }
#endif
  for (; x < n; ++x) {
    std::uint32_t sum = 8;
    for (int k = 0; k < 4; ++k) sum += rows[k][4 * x] + rows[k][4 * x + 1] + rows[k][4 * x + 2] + rows[k][4 * x + 3];
    out[x] = std::uint8_t(sum >> 4);
  }
}

// Box means of f × f blocks of a w × h image whose rows are `w` bytes apart.
GrayImage downscale(const std::uint8_t* src, std::size_t w, std::size_t h, unsigned f) {
  GrayImage out;
  if (f == 0 || w < f || h < f) return out;
  out.width = w / f;
  out.height = h / f;
  out.data.resize(out.width * out.height);
  if (f == 2) {
    for (std::size_t y = 0; y < out.height; ++y)
      mean2_row(src + 2 * y * w, src + (2 * y + 1) * w, out.data.data() + y * out.width, out.width);
    return out;
  }
  if (f == 4) {
    for (std::size_t y = 0; y < out.height; ++y) {
      const std::uint8_t* row = src + 4 * y * w;
      const std::uint8_t* rows[4] = {row, row + w, row + 2 * w, row + 3 * w};
      mean4_row(rows, out.data.data() + y * out.width, out.width);
    }
    return out;
  }
  // A row of column sums per output row, one division per output pixel.
  const std::uint64_t area = std::uint64_t{f} * f, half = area / 2;
  const std::size_t used = out.width * f;
  std::vector<std::uint32_t> sums(used);
  for (std::size_t y = 0; y < out.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (unsigned k = 0; k < f; ++k) {
      const std::uint8_t* row = src + (std::size_t{f} * y + k) * w;
      for (std::size_t c = 0; c < used; ++c) sums[c] += row[c];
    }
    std::uint8_t* o = out.data.data() + y * out.width;
    for (std::size_t x = 0; x < out.width; ++x) {
      std::uint64_t s = 0;
      for (unsigned j = 0; j < f; ++j) s += sums[std::size_t{f} * x + j];
      o[x] = std::uint8_t((s + half) / area);
    }
  }
  return out;
}

std::uint8_t clamp8(std::int32_t v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// BT.709 limited range in 10-bit fixed point; −18560 = −16 × 1192 + 512 rounds to nearest.
void color_row_scalar(const std::uint8_t* grey, const std::uint8_t* chroma, std::uint8_t* out, std::size_t from,
                      std::size_t n) {
  for (std::size_t c = from; c < n; ++c) {
    const std::int32_t y = grey[c], u = std::int32_t(chroma[2 * c]) - 128, v = std::int32_t(chroma[2 * c + 1]) - 128;
    out[3 * c] = clamp8((1192 * y + 2163 * u - 18560) >> 10);
    out[3 * c + 1] = clamp8((1192 * y - 218 * u - 546 * v - 18560) >> 10);
    out[3 * c + 2] = clamp8((1192 * y + 1836 * v - 18560) >> 10);
  }
}

void color_row(const std::uint8_t* grey, const std::uint8_t* chroma, std::uint8_t* out, std::size_t n) {
  std::size_t c = 0;
#if defined(__SSE2__)
  // Each term is a pairwise multiply-add of 16-bit lanes into 32 bits: (Y, 1)·(1192, −18560) and
  // (u, v) against each channel's two chroma weights.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), bias = _mm_set1_epi16(128);
  const __m128i wy = _mm_set1_epi32(std::int32_t((std::uint32_t(std::uint16_t(-18560)) << 16) | 1192u));
  const __m128i wb = _mm_set1_epi32(2163);
  const __m128i wg = _mm_set1_epi32(std::int32_t((std::uint32_t(std::uint16_t(-546)) << 16) | std::uint16_t(-218)));
  const __m128i wr = _mm_set1_epi32(std::int32_t(1836u << 16));
  const __m128i low24 = _mm_set1_epi64x(0xFFFFFF), next24 = _mm_set1_epi64x(0xFFFFFF000000);
  // Four pixels of B, G, R, 0 in 32-bit lanes → their 12 bytes at the bottom of the register.
  auto pack12 = [&](__m128i p) {
    const __m128i q = _mm_or_si128(_mm_and_si128(p, low24), _mm_and_si128(_mm_srli_epi64(p, 8), next24));
    return _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
  };
  for (; c + 16 <= n; c += 16) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + c));
    const __m128i uv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + 2 * c));
    const __m128i uv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + 2 * c + 16));
    const __m128i ys[2] = {_mm_unpacklo_epi8(y8, zero), _mm_unpackhi_epi8(y8, zero)};
    const __m128i uvs[4] = {_mm_sub_epi16(_mm_unpacklo_epi8(uv_lo, zero), bias),
                            _mm_sub_epi16(_mm_unpackhi_epi8(uv_lo, zero), bias),
                            _mm_sub_epi16(_mm_unpacklo_epi8(uv_hi, zero), bias),
                            _mm_sub_epi16(_mm_unpackhi_epi8(uv_hi, zero), bias)};
    __m128i ch[3][4];  // B, G, R of four pixels each
    for (int q = 0; q < 4; ++q) {
      const __m128i y16 = ys[q / 2];
      const __m128i pairs = q % 2 == 0 ? _mm_unpacklo_epi16(y16, one) : _mm_unpackhi_epi16(y16, one);
      const __m128i base = _mm_madd_epi16(pairs, wy);
      ch[0][q] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(uvs[q], wb)), 10);
      ch[1][q] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(uvs[q], wg)), 10);
      ch[2][q] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(uvs[q], wr)), 10);
    }
    __m128i bytes[3];  // 16 clamped values of each channel
    for (int k = 0; k < 3; ++k)
      bytes[k] = _mm_packus_epi16(_mm_packs_epi32(ch[k][0], ch[k][1]), _mm_packs_epi32(ch[k][2], ch[k][3]));
    const __m128i bg[2] = {_mm_unpacklo_epi8(bytes[0], bytes[1]), _mm_unpackhi_epi8(bytes[0], bytes[1])};
    const __m128i r0[2] = {_mm_unpacklo_epi8(bytes[2], zero), _mm_unpackhi_epi8(bytes[2], zero)};
    std::uint8_t* o = out + 3 * c;
    // Each store of 16 bytes reaches 4 past its pixels, which the next store rewrites; the last
    // writes exactly its 12.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), pack12(_mm_unpacklo_epi16(bg[0], r0[0])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), pack12(_mm_unpackhi_epi16(bg[0], r0[0])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), pack12(_mm_unpacklo_epi16(bg[1], r0[1])));
    const __m128i last = pack12(_mm_unpackhi_epi16(bg[1], r0[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 36), last);
    const std::int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(last, 8));
    std::memcpy(o + 44, &tail, 4);
  }
#endif
  color_row_scalar(grey, chroma, out, c, n);
}

}  // namespace

TrackFrameSource frame_source(decoder::Decoder d) {
  TrackFrameSource source;
  source.width = d.width;
  source.height = d.height;
  source.decoder = std::move(d);
  return source;
}

fw::Result<TrackFrameSource> open_frame_source(const std::string& path) {
  auto d = decoder::open(path);
  if (!d) return fw::fail(d.error());
  return frame_source(std::move(*d));
}

std::int64_t reader_position(double ms) {
  const double p = ms * static_cast<double>(recording_format::units_per_ms);
  if (!(p > 0)) return 0;  // NaN too
  if (p >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(p);
}

fw::Result<void> set_reader_position(TrackFrameSource& source, double ms) {
  return decoder::set_position(source.decoder, reader_position(ms));
}

GrayImage box_downscale(const GrayImage& image, unsigned factor) {
  if (image.width != 0 && image.data.size() / image.width < image.height) return {};
  return downscale(image.data.data(), image.width, image.height, factor);
}

fw::Result<TrackFrame> track_frame_from_nv12(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                             std::uint32_t height, std::int64_t time) {
  const std::size_t w = width, h = height;
  std::size_t luma = 0, chroma = 0, need = 0;
  if (__builtin_mul_overflow(w, h, &luma) || __builtin_mul_overflow(w, h / 2, &chroma) ||
      __builtin_add_overflow(luma, chroma, &need) || nv12.size() < need)
    return fw::fail(std::string("decode video: ") + decoder::short_frame_text);

  TrackFrame frame;
  frame.t = static_cast<double>(time) / static_cast<double>(recording_format::units_per_ms);
  frame.gray2 = downscale(nv12.data(), w, h, 2);
  frame.gray8 = box_downscale(frame.gray2, 4);
  frame.gray4 = box_downscale(frame.gray2, 2);
  frame.gray16 = box_downscale(frame.gray8, 2);

  // Row r of gray2 lies over chroma row r, and its column c over the pair at 2c.
  const std::size_t cw = frame.gray2.width, chh = frame.gray2.height;
  fw::Bytes color(cw * chh * 3);
  for (std::size_t r = 0; r < chh; ++r)
    color_row(frame.gray2.data.data() + r * cw, nv12.data() + luma + w * r, color.data() + 3 * cw * r, cw);
  frame.color = std::move(color);
  return frame;
}

fw::Result<std::optional<TrackFrame>> next_frame(TrackFrameSource& source) {
  auto read = decoder::read_frame(source.decoder);
  if (!read) return fw::fail(read.error());
  if (!*read) return std::optional<TrackFrame>{};
  auto frame = track_frame_from_nv12((*read)->nv12, source.width, source.height, (*read)->time);
  if (!frame) return fw::fail(frame.error());
  return std::optional<TrackFrame>(std::move(*frame));
}

fw::Result<std::optional<TrackFrame>> seek_frames(TrackFrameSource& source, double ms) {
  if (auto set = set_reader_position(source, ms); !set) return fw::fail(set.error());
  auto first = next_frame(source);
  if (!first) return first;
  if (ms > 0 && *first && (*first)->t > ms) {
    // Landed past the time: start again from the first frame of the recording.
    if (auto set = set_reader_position(source, 0); !set) return fw::fail(set.error());
    return next_frame(source);
  }
  return first;
}

}  // namespace kelvo::tracker
