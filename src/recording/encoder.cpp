// Output size, scaling, NV12 conversion and the H.264 writer's rules.
#include "src/recording/encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kelvo {

namespace {

// Area averaging divides a box's sum with a float reciprocal: exact while the box holds at most
// this many pixels (the error stays below half a step of 1 / n), and its column sums fit 16 bits
// while it is at most this many rows high.
constexpr std::uint64_t fast_box_pixels = 4096;
constexpr std::uint32_t fast_box_rows = 257;

std::uint32_t box_start(std::uint32_t i, std::uint32_t source, std::uint32_t out) {
  return static_cast<std::uint32_t>(std::uint64_t{i} * source / out);
}
std::uint32_t box_end(std::uint32_t i, std::uint32_t source, std::uint32_t out) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      source, std::max<std::uint64_t>(std::uint64_t{box_start(i, source, out)} + 1, std::uint64_t{i + 1} * source / out)));
}

// Output row y, columns x0 to x1, averaged from the source into `out` (pixel x at out + 4x);
// `columns` holds the first and end source column of every output column.
void scale_row(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dh, std::uint32_t y,
               const std::uint32_t* columns, std::uint32_t x0, std::uint32_t x1, std::uint8_t* out,
               std::vector<std::uint16_t>& sums) {
  const std::size_t stride = std::size_t{sw} * 4;
  const std::uint32_t sy0 = box_start(y, sh, dh), sy1 = box_end(y, sh, dh), rows = sy1 - sy0;
  std::uint32_t widest = 0;
  for (std::uint32_t x = x0; x < x1; ++x) widest = std::max(widest, columns[2 * x + 1] - columns[2 * x]);

  if (rows > fast_box_rows || std::uint64_t{widest} * rows > fast_box_pixels) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint32_t sx0 = columns[2 * x], sx1 = columns[2 * x + 1];
      std::uint64_t b = 0, g = 0, r = 0;
      for (std::uint32_t sy = sy0; sy < sy1; ++sy) {
        const std::uint8_t* p = src + sy * stride + std::size_t{sx0} * 4;
        for (std::uint32_t sx = sx0; sx < sx1; ++sx, p += 4) {
          b += p[0];
          g += p[1];
          r += p[2];
        }
      }
      const std::uint64_t n = std::uint64_t{sx1 - sx0} * rows;
      std::uint8_t* q = out + std::size_t{x} * 4;
      q[0] = static_cast<std::uint8_t>((b + n / 2) / n);
      q[1] = static_cast<std::uint8_t>((g + n / 2) / n);
      q[2] = static_cast<std::uint8_t>((r + n / 2) / n);
      q[3] = 255;
    }
    return;
  }

  // Down the box's rows: every source byte the row's boxes cover, summed.
  const std::size_t first = std::size_t{columns[2 * x0]} * 4, end = std::size_t{columns[2 * (x1 - 1) + 1]} * 4;
  if (sums.size() < end) sums.resize(end);
  std::uint16_t* s = sums.data();
  for (std::uint32_t sy = sy0; sy < sy1; ++sy) {
    const std::uint8_t* p = src + sy * stride;
    std::size_t i = first;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      if (sy != sy0) {
        lo = _mm_add_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        hi = _mm_add_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i + 8), hi);
    }
#endif
    for (; i < end; ++i) s[i] = static_cast<std::uint16_t>((sy != sy0 ? s[i] : 0) + p[i]);
  }

  // Across each box, then the mean rounded half up: floor((sum + n / 2) × (1 / n) + 1 / (2n)).
  float inverse[2] = {0, 0}, bias[2] = {0, 0};
  std::uint32_t known[2] = {0, 0};
  for (std::uint32_t x = x0; x < x1; ++x) {
    const std::uint32_t sx0 = columns[2 * x], sx1 = columns[2 * x + 1], width = sx1 - sx0;
    const std::uint32_t n = width * rows;
    // Box widths take at most two neighbouring values along a row; each keeps its reciprocal.
    const int slot = width & 1;
    if (known[slot] != n) {
      known[slot] = n;
      inverse[slot] = 1.0f / static_cast<float>(n);
      bias[slot] = 0.5f / static_cast<float>(n);
    }
    std::uint8_t* q = out + std::size_t{x} * 4;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = _mm_set1_epi32(static_cast<int>(n / 2));
    for (std::uint32_t sx = sx0; sx < sx1; ++sx)
      sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + std::size_t{sx} * 4)), zero));
    const __m128 mean = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(inverse[slot])), _mm_set1_ps(bias[slot]));
    __m128i bytes = _mm_cvttps_epi32(mean);
    bytes = _mm_packs_epi32(bytes, bytes);
    bytes = _mm_packus_epi16(bytes, bytes);
    const std::uint32_t pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)) | 0xff000000u;
    std::memcpy(q, &pixel, 4);
#else
    for (int k = 0; k < 3; ++k) {
      std::uint32_t sum = n / 2;
      for (std::uint32_t sx = sx0; sx < sx1; ++sx) sum += s[std::size_t{sx} * 4 + k];
      q[k] = static_cast<std::uint8_t>(static_cast<float>(sum) * inverse[slot] + bias[slot]);
    }
    q[3] = 255;
#endif
  }
}

std::vector<std::uint32_t> column_boxes(std::uint32_t sw, std::uint32_t dw, std::uint32_t x0, std::uint32_t x1) {
  std::vector<std::uint32_t> columns(std::size_t{x1} * 2);
  for (std::uint32_t x = x0; x < x1; ++x) {
    columns[std::size_t{x} * 2] = box_start(x, sw, dw);
    columns[std::size_t{x} * 2 + 1] = box_end(x, sw, dw);
  }
  return columns;
}

std::uint8_t luma_of(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8) + 16);
}

#if defined(__SSE2__)
// Byte `Shift / 8` of eight pixels as 16-bit lanes.
template <int Shift>
__m128i channel_of(__m128i first, __m128i second) {
  const __m128i low = _mm_set1_epi32(0xff);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, Shift), low),
                         _mm_and_si128(_mm_srli_epi32(second, Shift), low));
}

// ((47 R + 157 G + 16 B + 128) >> 8) + 16; the sum stays below 2^16, so 16-bit lanes hold it.
__m128i luma_lanes(__m128i b, __m128i g, __m128i r) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)), _mm_mullo_epi16(g, _mm_set1_epi16(157))),
                                    _mm_add_epi16(_mm_slli_epi16(b, 4), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// (a + b + d + e + 2) / 4 of four 2 × 2 blocks, as 16-bit lanes (the low four).
__m128i block_mean(__m128i top, __m128i bottom) {
  const __m128i pairs = _mm_madd_epi16(_mm_add_epi16(top, bottom), _mm_set1_epi16(1));
  const __m128i mean = _mm_srli_epi32(_mm_add_epi32(pairs, _mm_set1_epi32(2)), 2);
  return _mm_packs_epi32(mean, mean);
}

// 128 + ((p × main − q × second − r × third + 128) >> 8); the terms stay within ±2^15.
__m128i chroma_lanes(__m128i main, __m128i second, __m128i third, short p, short q, short r) {
  const __m128i sum = _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(main, _mm_set1_epi16(p)), _mm_mullo_epi16(second, _mm_set1_epi16(q))),
                                    _mm_mullo_epi16(third, _mm_set1_epi16(r)));
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8), _mm_set1_epi16(128));
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define KELVO_AVX2 1
// The same sums over sixteen pixels of each row at once. The 256-bit packs work within each half,
// so the loads are paired by halves to keep the pixels in order.
template <int Shift>
__attribute__((target("avx2"))) __m256i channel_of_16(__m256i first, __m256i second) {
  const __m256i low = _mm256_set1_epi32(0xff);
  return _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(first, Shift), low),
                            _mm256_and_si256(_mm256_srli_epi32(second, Shift), low));
}

__attribute__((target("avx2"))) __m256i luma_lanes_16(__m256i b, __m256i g, __m256i r) {
  const __m256i sum =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(47)), _mm256_mullo_epi16(g, _mm256_set1_epi16(157))),
                       _mm256_add_epi16(_mm256_slli_epi16(b, 4), _mm256_set1_epi16(128)));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

__attribute__((target("avx2"))) __m256i block_mean_16(__m256i top, __m256i bottom) {
  const __m256i pairs = _mm256_madd_epi16(_mm256_add_epi16(top, bottom), _mm256_set1_epi16(1));
  const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(pairs, _mm256_set1_epi32(2)), 2);
  return _mm256_packs_epi32(mean, mean);
}

__attribute__((target("avx2"))) __m256i chroma_lanes_16(__m256i main, __m256i second, __m256i third, short p, short q,
                                                         short r) {
  const __m256i sum = _mm256_sub_epi16(
      _mm256_sub_epi16(_mm256_mullo_epi16(main, _mm256_set1_epi16(p)), _mm256_mullo_epi16(second, _mm256_set1_epi16(q))),
      _mm256_mullo_epi16(third, _mm256_set1_epi16(r)));
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8), _mm256_set1_epi16(128));
}

// Sixteen columns at a time from x; returns where it stopped.
__attribute__((target("avx2"))) std::uint32_t convert_rows_16(const std::uint8_t* r0, const std::uint8_t* r1,
                                                               std::uint8_t* l0, std::uint8_t* l1, std::uint8_t* c,
                                                               std::uint32_t x, std::uint32_t x1) {
  for (; x + 16 <= x1; x += 16) {
    const auto* top = reinterpret_cast<const __m256i*>(r0 + std::size_t{x} * 4);
    const auto* bottom = reinterpret_cast<const __m256i*>(r1 + std::size_t{x} * 4);
    const __m256i t0 = _mm256_loadu_si256(top), t1 = _mm256_loadu_si256(top + 1);
    const __m256i u0 = _mm256_loadu_si256(bottom), u1 = _mm256_loadu_si256(bottom + 1);
    // Pixels 0-3 with 8-11 and 4-7 with 12-15, so that the packs come out as 0-15.
    const __m256i a0 = _mm256_permute2x128_si256(t0, t1, 0x20), a1 = _mm256_permute2x128_si256(t0, t1, 0x31);
    const __m256i b0 = _mm256_permute2x128_si256(u0, u1, 0x20), b1 = _mm256_permute2x128_si256(u0, u1, 0x31);
    const __m256i tb = channel_of_16<0>(a0, a1), tg = channel_of_16<8>(a0, a1), tr = channel_of_16<16>(a0, a1);
    const __m256i bb = channel_of_16<0>(b0, b1), bg = channel_of_16<8>(b0, b1), br = channel_of_16<16>(b0, b1);
    // Per half: top 8, bottom 8; reordered to top 16, bottom 16.
    const __m256i luma = _mm256_permute4x64_epi64(_mm256_packus_epi16(luma_lanes_16(tb, tg, tr), luma_lanes_16(bb, bg, br)), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l0 + x), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l1 + x), _mm256_extracti128_si256(luma, 1));
    const __m256i mb = block_mean_16(tb, bb), mg = block_mean_16(tg, bg), mr = block_mean_16(tr, br);
    const __m256i cb = chroma_lanes_16(mb, mg, mr, 113, 87, 26), cr = chroma_lanes_16(mr, mg, mb, 113, 103, 10);
    const __m256i pairs = _mm256_unpacklo_epi16(cb, cr);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + x), _mm256_castsi256_si128(bytes));
  }
  return x;
}

// GCC 12's AVX-512 headers start some intrinsics from an undefined value and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KELVO_AVX512 __attribute__((target("avx512f,avx512bw")))
template <int Shift>
KELVO_AVX512 __m512i channel_of_32(__m512i first, __m512i second) {
  const __m512i low = _mm512_set1_epi32(0xff);
  return _mm512_packs_epi32(_mm512_and_si512(_mm512_srli_epi32(first, Shift), low),
                            _mm512_and_si512(_mm512_srli_epi32(second, Shift), low));
}

KELVO_AVX512 __m512i luma_lanes_32(__m512i b, __m512i g, __m512i r) {
  const __m512i sum = _mm512_add_epi16(
      _mm512_add_epi16(_mm512_mullo_epi16(r, _mm512_set1_epi16(47)), _mm512_mullo_epi16(g, _mm512_set1_epi16(157))),
      _mm512_add_epi16(_mm512_slli_epi16(b, 4), _mm512_set1_epi16(128)));
  return _mm512_add_epi16(_mm512_srli_epi16(sum, 8), _mm512_set1_epi16(16));
}

KELVO_AVX512 __m512i block_mean_32(__m512i top, __m512i bottom) {
  const __m512i pairs = _mm512_madd_epi16(_mm512_add_epi16(top, bottom), _mm512_set1_epi16(1));
  const __m512i mean = _mm512_srli_epi32(_mm512_add_epi32(pairs, _mm512_set1_epi32(2)), 2);
  return _mm512_packs_epi32(mean, mean);
}

KELVO_AVX512 __m512i chroma_lanes_32(__m512i main, __m512i second, __m512i third, short p, short q, short r) {
  const __m512i sum = _mm512_sub_epi16(
      _mm512_sub_epi16(_mm512_mullo_epi16(main, _mm512_set1_epi16(p)), _mm512_mullo_epi16(second, _mm512_set1_epi16(q))),
      _mm512_mullo_epi16(third, _mm512_set1_epi16(r)));
  return _mm512_add_epi16(_mm512_srai_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(128)), 8), _mm512_set1_epi16(128));
}

// Thirty-two columns at a time from x, as convert_rows_16 does sixteen. The packs work within
// each 128-bit quarter, so the loads are paired by quarters and the stores put back in order.
KELVO_AVX512 std::uint32_t convert_rows_32(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* l0,
                                           std::uint8_t* l1, std::uint8_t* c, std::uint32_t x, std::uint32_t x1) {
  // Quarters 0, 2, 4, 6 and 1, 3, 5, 7 of sixteen pixels; and the qwords of the packed rows back
  // in order: even ones first.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  for (; x + 32 <= x1; x += 32) {
    const auto* top = reinterpret_cast<const __m512i*>(r0 + std::size_t{x} * 4);
    const auto* bottom = reinterpret_cast<const __m512i*>(r1 + std::size_t{x} * 4);
    const __m512i t0 = _mm512_loadu_si512(top), t1 = _mm512_loadu_si512(top + 1);
    const __m512i u0 = _mm512_loadu_si512(bottom), u1 = _mm512_loadu_si512(bottom + 1);
    const __m512i a0 = _mm512_shuffle_i64x2(t0, t1, 0x88), a1 = _mm512_shuffle_i64x2(t0, t1, 0xdd);
    const __m512i b0 = _mm512_shuffle_i64x2(u0, u1, 0x88), b1 = _mm512_shuffle_i64x2(u0, u1, 0xdd);
    const __m512i tb = channel_of_32<0>(a0, a1), tg = channel_of_32<8>(a0, a1), tr = channel_of_32<16>(a0, a1);
    const __m512i bb = channel_of_32<0>(b0, b1), bg = channel_of_32<8>(b0, b1), br = channel_of_32<16>(b0, b1);
    const __m512i y =
        _mm512_permutexvar_epi64(order, _mm512_packus_epi16(luma_lanes_32(tb, tg, tr), luma_lanes_32(bb, bg, br)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l0 + x), _mm512_castsi512_si256(y));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l1 + x), _mm512_extracti64x4_epi64(y, 1));
    const __m512i mb = block_mean_32(tb, bb), mg = block_mean_32(tg, bg), mr = block_mean_32(tr, br);
    const __m512i cb = chroma_lanes_32(mb, mg, mr, 113, 87, 26), cr = chroma_lanes_32(mr, mg, mb, 113, 103, 10);
    const __m512i pairs = _mm512_unpacklo_epi16(cb, cr);
    const __m512i bytes = _mm512_permutexvar_epi64(order, _mm512_packus_epi16(pairs, pairs));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + x), _mm512_castsi512_si256(bytes));
  }
  return x;
}
#pragma GCC diagnostic pop

Simd widest_simd() {
  __builtin_cpu_init();  // this runs among the static constructors
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Simd::avx512;
  if (__builtin_cpu_supports("avx2")) return Simd::avx2;
  return Simd::sse2;
}
#else
Simd widest_simd() {
#if defined(__SSE2__)
  return Simd::sse2;
#else
  return Simd::plain;
#endif
}
#endif

const Simd cpu_simd = widest_simd();
Simd simd_in_use = cpu_simd;

// Columns x0 to x1 (even) of one pair of rows: pixel x of the rows at r0 + 4x and r1 + 4x.
void convert_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* l0, std::uint8_t* l1, std::uint8_t* c,
                  std::uint32_t x0, std::uint32_t x1) {
  std::uint32_t x = x0;
#if defined(KELVO_AVX2)
  if (simd_in_use >= Simd::avx512) x = convert_rows_32(r0, r1, l0, l1, c, x, x1);
  if (simd_in_use >= Simd::avx2) x = convert_rows_16(r0, r1, l0, l1, c, x, x1);
#endif
#if defined(__SSE2__)
  for (; simd_in_use >= Simd::sse2 && x + 8 <= x1; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + std::size_t{x} * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + std::size_t{x} * 4 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + std::size_t{x} * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + std::size_t{x} * 4 + 16));
    const __m128i tb = channel_of<0>(a0, a1), tg = channel_of<8>(a0, a1), tr = channel_of<16>(a0, a1);
    const __m128i bb = channel_of<0>(b0, b1), bg = channel_of<8>(b0, b1), br = channel_of<16>(b0, b1);
    const __m128i luma = _mm_packus_epi16(luma_lanes(tb, tg, tr), luma_lanes(bb, bg, br));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(l0 + x), luma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(l1 + x), _mm_srli_si128(luma, 8));
    const __m128i mb = block_mean(tb, bb), mg = block_mean(tg, bg), mr = block_mean(tr, br);
    const __m128i cb = chroma_lanes(mb, mg, mr, 113, 87, 26), cr = chroma_lanes(mr, mg, mb, 113, 103, 10);
    const __m128i pairs = _mm_unpacklo_epi16(cb, cr);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c + x), _mm_packus_epi16(pairs, pairs));
  }
#endif
  for (; x < x1; x += 2) {
    const std::uint8_t* a = r0 + std::size_t{x} * 4;
    const std::uint8_t* b = a + 4;
    const std::uint8_t* d = r1 + std::size_t{x} * 4;
    const std::uint8_t* e = d + 4;
    l0[x] = luma_of(a);
    l0[x + 1] = luma_of(b);
    l1[x] = luma_of(d);
    l1[x + 1] = luma_of(e);
    const int ab = (a[0] + b[0] + d[0] + e[0] + 2) / 4;
    const int ag = (a[1] + b[1] + d[1] + e[1] + 2) / 4;
    const int ar = (a[2] + b[2] + d[2] + e[2] + 2) / 4;
    c[x] = static_cast<std::uint8_t>(128 + ((113 * ab - 87 * ag - 26 * ar + 128) >> 8));
    c[x + 1] = static_cast<std::uint8_t>(128 + ((113 * ar - 103 * ag - 10 * ab + 128) >> 8));
  }
}

struct Blocks {
  std::uint32_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The region widened to whole 2 × 2 blocks and clipped to the picture.
Blocks blocks_of(Region region, std::uint32_t width, std::uint32_t height) {
  return {region.x0 & ~1u, region.y0 & ~1u,
          static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{region.x1} + 1) & ~1ull, width)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{region.y1} + 1) & ~1ull, height))};
}

}  // namespace


Simd limit_conversion_simd(Simd widest) {
  simd_in_use = std::min(widest, cpu_simd);
  return simd_in_use;
}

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

  const std::vector<std::uint32_t> columns = column_boxes(sw, dw, x0, x1);
  std::vector<std::uint16_t> sums;
  for (std::uint32_t y = y0; y < y1; ++y) scale_row(src, sw, sh, dh, y, columns.data(), x0, x1, dst + y * dst_stride, sums);
}

void bgra_to_nv12_region(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12,
                         Region region) {
  const Blocks b = blocks_of(region, width, height);
  if (b.empty()) return;
  const std::size_t stride = std::size_t{width} * 4;
  std::uint8_t* chroma = nv12 + std::size_t{width} * height;
  for (std::uint32_t y = b.y0; y < b.y1; y += 2) {
    const std::uint8_t* row0 = src + y * stride;
    std::uint8_t* l0 = nv12 + std::size_t{y} * width;
    convert_rows(row0, row0 + stride, l0, l0 + width, chroma + std::size_t{y / 2} * width, b.x0, b.x1);
  }
}

FrameConverter::FrameConverter(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                               std::uint32_t out_height)
    : sw_(source_width),
      sh_(source_height),
      dw_(out_width),
      dh_(out_height),
      copy_(std::uint64_t{source_width} <= std::uint64_t{out_width} + 1 &&
            std::uint64_t{source_height} <= std::uint64_t{out_height} + 1),
      rows_(std::size_t{out_width} * 4 * 2, 0) {
  if (!copy_) columns_ = column_boxes(sw_, dw_, 0, dw_);
}

const std::uint8_t* FrameConverter::output_row(const std::uint8_t* src, std::uint32_t y, std::uint32_t x0,
                                               std::uint32_t x1, std::uint8_t* spare) {
  if (!copy_) {
    scale_row(src, sw_, sh_, dh_, y, columns_.data(), x0, x1, spare, sums_);
    return spare;
  }
  const std::size_t stride = std::size_t{sw_} * 4;
  if (y < sh_ && x1 <= sw_) return src + y * stride;
  // Copy mode with a source smaller than the output: what it lacks is black.
  const std::uint32_t have = y < sh_ ? std::min(x1, sw_) : x0;
  if (have > x0) std::memcpy(spare + std::size_t{x0} * 4, src + y * stride + std::size_t{x0} * 4, std::size_t{have - x0} * 4);
  if (x1 > std::max(have, x0)) std::memset(spare + std::size_t{std::max(have, x0)} * 4, 0, std::size_t{x1 - std::max(have, x0)} * 4);
  return spare;
}

void FrameConverter::convert(const std::uint8_t* src, std::uint8_t* nv12, Region region,
                             std::vector<std::uint8_t>* samples) {
  const Blocks b = blocks_of(region, dw_, dh_);
  const std::size_t row = grid_row();
  // Kept at its size: the list is one of the two the activity measure swaps each frame.
  if (samples) samples->resize(grid_bytes());
  if (b.empty()) return;
  std::uint8_t* chroma = nv12 + std::size_t{dw_} * dh_;
  std::uint8_t* spare = rows_.data();
  const std::size_t spare_row = std::size_t{dw_} * 4;
  for (std::uint32_t y = b.y0; y < b.y1; y += 2) {
    const std::uint8_t* r0 = output_row(src, y, b.x0, b.x1, spare);
    const std::uint8_t* r1 = output_row(src, y + 1, b.x0, b.x1, spare + spare_row);
    std::uint8_t* l0 = nv12 + std::size_t{y} * dw_;
    convert_rows(r0, r1, l0, l0 + dw_, chroma + std::size_t{y / 2} * dw_, b.x0, b.x1);
    if (samples && y % 4 == 0) {
      std::uint8_t* out = samples->data() + std::size_t{y / 4} * row;
      for (std::uint32_t x = b.x0; x < b.x1; x += 4, out += 4) std::memcpy(out, r0 + std::size_t{x} * 4, 4);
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
  settings.frame_rate = static_cast<std::uint32_t>(recording_format::frame_rate);
  settings.bitrate = recording_format::bitrate(out_w, out_h, master);
  settings.keyframe_spacing = master ? recording_format::master_keyframe_spacing : 0;
  settings.frame_threads = writer_frame_threads;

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
