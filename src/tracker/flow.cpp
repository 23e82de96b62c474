// Optical flow for the tracker. Windows of 9 × 9 samples around a point share one pair of
// bilinear weights, so each window is interpolated once from a block of pixels; absolute
// differences of byte runs go through SSE2 (x86-64's baseline: -O2 leaves byte loops scalar).
#include "src/tracker/flow.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::tracker {

namespace {

constexpr int window = 81;  // 9 × 9 offsets, dy outer, dx inner, each from −4 to 4

bool whole(const GrayImage& image) { return image.data.size() / std::max<std::size_t>(image.width, 1) >= image.height; }

// lo ≤ x < width − hi and lo ≤ y < height − hi; false for NaN.
bool within(const GrayImage& image, Point p, double lo, double hi) {
  return lo <= p.x && p.x < double(image.width) - hi && lo <= p.y && p.y < double(image.height) - hi;
}

// Bilinear samples at (x + i, y + j) for i, j from −N to N, rows of 2N + 1, in the bilinear rule's
// own order of operations. The caller keeps every pixel of the block inside the image.
template <int N>
void sample_block(const GrayImage& image, double x, double y, double* out) {
  constexpr int side = 2 * N + 1;
  const double x0 = std::floor(x), y0 = std::floor(y);
  const double fx = x - x0, fy = y - y0;
  const std::uint8_t* base = image.data.data() + (std::size_t(y0) - N) * image.width + (std::size_t(x0) - N);
  double across[side + 1][side];
  for (int r = 0; r <= side; ++r) {
    const std::uint8_t* row = base + std::size_t(r) * image.width;
    for (int c = 0; c < side; ++c) across[r][c] = (1 - fx) * row[c] + fx * row[c + 1];
  }
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) out[r * side + c] = (1 - fy) * across[r][c] + fy * across[r + 1][c];
}

std::uint64_t absdiff_sum(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t sum = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  if (i + 8 <= n) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i))));
    i += 8;
  }
  alignas(16) std::uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), acc);
  sum = halves[0] + halves[1];
#endif
  for (; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

// A double truncated to an unsigned size: NaN and negatives 0, too large the largest.
std::size_t truncate_size(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return std::size_t(v);
}

}  // namespace

namespace flow {

double bilinear_sample(const GrayImage& image, double x, double y) {
  const double x0 = std::floor(x), y0 = std::floor(y);
  if (!whole(image) || !(x0 >= 0 && x0 + 1 < double(image.width) && y0 >= 0 && y0 + 1 < double(image.height)))
    return std::numeric_limits<double>::quiet_NaN();
  const double fx = x - x0, fy = y - y0;
  const std::uint8_t* p = image.data.data() + std::size_t(y0) * image.width + std::size_t(x0);
  const std::uint8_t* q = p + image.width;
  return (1 - fy) * ((1 - fx) * p[0] + fx * p[1]) + fy * ((1 - fx) * q[0] + fx * q[1]);
}

std::optional<Point> track_point_lk(const TrackFrame& reference, const TrackFrame& next, Point p, Point g) {
  double block[121], v[window], ix[window], iy[window], b[window];
  for (int level = 3; level >= 0; --level) {
    const double s = double(1 << level);
    const GrayImage& A = reference.level(unsigned(level));
    const GrayImage& B = next.level(unsigned(level));
    Point a{p.x / s, p.y / s}, e{g.x / s, g.y / s};
    // The window and its gradients reach 5 pixels out, the next frame's window 4 plus the step.
    if (!whole(A) || !whole(B) || !within(A, a, 6, 7) || !within(B, e, 6, 7)) {
      if (level == 0) return std::nullopt;
      continue;
    }

    sample_block<5>(A, a.x, a.y, block);
    double gxx = 0, gyy = 0, gxy = 0, sum_a = 0;
    for (int dy = -4, k = 0; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx, ++k) {
        const double* at = block + (dy + 5) * 11 + (dx + 5);
        v[k] = at[0];
        ix[k] = (at[1] - at[-1]) * 0.5;
        iy[k] = (at[11] - at[-11]) * 0.5;
        gxx += ix[k] * ix[k];
        gyy += iy[k] * iy[k];
        gxy += ix[k] * iy[k];
        sum_a += v[k];
      }
    const double mean_a = sum_a / window;
    const double det = gxx * gyy - gxy * gxy;
    if (det < 1) {
      if (level == 0) return std::nullopt;
      continue;
    }

    for (int iteration = 0; iteration < 20; ++iteration) {
      if (!within(B, e, 5, 6)) return std::nullopt;
      sample_block<4>(B, e.x, e.y, b);
      double sum_b = 0;
      for (int k = 0; k < window; ++k) sum_b += b[k];
      const double mean_b = sum_b / window;
      double bx = 0, by = 0;
      for (int k = 0; k < window; ++k) {
        const double r = (v[k] - mean_a) - (b[k] - mean_b);
        bx += r * ix[k];
        by += r * iy[k];
      }
      const double sx = (gyy * bx - gxy * by) / det, sy = (gxx * by - gxy * bx) / det;
      if (!std::isfinite(sx) || !std::isfinite(sy) || std::max(std::abs(sx), std::abs(sy)) > 8) return std::nullopt;
      e.x += sx;
      e.y += sy;
      if (sx * sx + sy * sy < 0.0004) break;
    }
    g = {e.x * s, e.y * s};
  }

  if (!within(next.gray2, g, 5, 6)) return std::nullopt;
  sample_block<4>(reference.gray2, p.x, p.y, v);
  sample_block<4>(next.gray2, g.x, g.y, b);
  double sum = 0;
  for (int k = 0; k < window; ++k) sum += (b[k] = v[k] - b[k]);
  const double mean = sum / window;
  double deviation = 0;
  for (int k = 0; k < window; ++k) deviation += std::abs(b[k] - mean);
  if (!(deviation / window < 18)) return std::nullopt;
  return g;
}

namespace {

// A surviving candidate; (y, x) is its place in scan order.
struct Candidate {
  double lambda;
  std::uint32_t y, x;
};

// Stronger response first; equal responses in scan order.
bool stronger(const Candidate& l, const Candidate& r) {
  return l.lambda > r.lambda || (l.lambda == r.lambda && (l.y < r.y || (l.y == r.y && l.x < r.x)));
}

// Calls `visit` with every candidate of the box's ellipse whose smaller structure-tensor
// eigenvalue exceeds 100, in scan order. The integer gradient products are summed down the five
// rows of each window column once and across five columns per candidate; the halved gradients'
// squares are these sums / 4 exactly.
template <typename Visit>
void scan_candidates(const GrayImage& image, double cx, double cy, double rx, double ry, Visit&& visit) {
  const std::size_t xs = truncate_size(std::fmax(cx - rx, 6));
  const std::size_t xe = truncate_size(std::fmax(std::fmin(cx + rx, double(image.width) - 7), 0));
  const std::size_t ys = truncate_size(std::fmax(cy - ry, 6));
  const std::size_t ye = truncate_size(std::fmax(std::fmin(cy + ry, double(image.height) - 7), 0));
  if (xs >= xe || ys >= ye) return;
  const auto outside = [&](std::size_t x, double ey2) {
    const double ex = (double(x) - cx) / rx;
    return ex * ex + ey2 > 1;
  };
  const std::size_t span_w = xe - xs + 5;
  std::vector<std::int32_t> sxx(span_w), syy(span_w), sxy(span_w);
  const std::size_t stride = image.width;
  const std::uint8_t* pixels = image.data.data();
  for (std::size_t y = ys; y < ye; y += 2) {
    const double ey = (double(y) - cy) / ry, ey2 = ey * ey;
    std::size_t first = xs, last = xs + (xe - 1 - xs) / 2 * 2;
    while (first <= last && outside(first, ey2)) first += 2;
    if (first > last) continue;
    while (outside(last, ey2)) last -= 2;
    // Columns first − 2 .. last + 2, kept at index c − xs + 2.
    const std::size_t c_begin = first - 2, c_end = last + 3, k_begin = c_begin - xs + 2, k_end = c_end - xs + 2;
    std::fill(sxx.begin() + std::ptrdiff_t(k_begin), sxx.begin() + std::ptrdiff_t(k_end), 0);
    std::fill(syy.begin() + std::ptrdiff_t(k_begin), syy.begin() + std::ptrdiff_t(k_end), 0);
    std::fill(sxy.begin() + std::ptrdiff_t(k_begin), sxy.begin() + std::ptrdiff_t(k_end), 0);
    for (std::size_t r = y - 2; r <= y + 2; ++r) {
      const std::uint8_t* row = pixels + r * stride;
      for (std::size_t c = c_begin; c < c_end; ++c) {
        const std::int32_t gx = std::int32_t(row[c + 1]) - row[c - 1];
        const std::int32_t gy = std::int32_t(row[c + stride]) - row[c - stride];
        const std::size_t k = c - xs + 2;
        sxx[k] += gx * gx;
        syy[k] += gy * gy;
        sxy[k] += gx * gy;
      }
    }
    for (std::size_t x = first; x <= last; x += 2) {
      if (outside(x, ey2)) continue;
      const std::size_t k = x - xs;  // column x − 2
      const double a = 0.25 * (sxx[k] + sxx[k + 1] + sxx[k + 2] + sxx[k + 3] + sxx[k + 4]);
      const double c = 0.25 * (syy[k] + syy[k + 1] + syy[k + 2] + syy[k + 3] + syy[k + 4]);
      const double b = 0.25 * (sxy[k] + sxy[k + 1] + sxy[k + 2] + sxy[k + 3] + sxy[k + 4]);
      const double lambda = (a + c - std::sqrt(4 * b * b + (a - c) * (a - c))) * 0.5;
      if (lambda > 100) visit(Candidate{lambda, std::uint32_t(y), std::uint32_t(x)});
    }
  }
}

}  // namespace

std::vector<Point> select_features(const GrayImage& image, double cx, double cy, double w, double h,
                                   std::span<const Point> seeds) {
  constexpr std::size_t most = 60;
  std::vector<Point> result(seeds.begin(), seeds.end());
  if (result.size() >= most || !whole(image)) return result;
  const double rx = std::fmax(0.48 * w, 12), ry = std::fmax(0.48 * h, 12);
  const double d = std::fmin(std::fmax(std::fmin(w, h) / 10, 4), 10);

  // Appends the candidates, strongest first, that keep their distance from every point taken.
  const auto take = [&](const std::vector<Candidate>& sorted) {
    for (const Candidate& k : sorted) {
      if (result.size() >= most) return;
      const Point q{double(k.x), double(k.y)};
      const bool spaced = std::all_of(result.begin(), result.end(), [&](const Point& o) {
        return std::sqrt((q.x - o.x) * (q.x - o.x) + (q.y - o.y) * (q.y - o.y)) >= d;
      });
      if (spaced) result.push_back(q);
    }
  };

  // The strongest candidates almost always fill the result, so only they are kept while
  // scanning (a heap whose top is the weakest kept); the full list is made only when they do not.
  constexpr std::size_t keep = 512;
  std::vector<Candidate> best;
  best.reserve(keep);
  bool dropped = false;
  scan_candidates(image, cx, cy, rx, ry, [&](const Candidate& k) {
    if (best.size() < keep) {
      best.push_back(k);
      std::push_heap(best.begin(), best.end(), stronger);
    } else {
      dropped = true;
      if (!stronger(k, best.front())) return;
      std::pop_heap(best.begin(), best.end(), stronger);
      best.back() = k;
      std::push_heap(best.begin(), best.end(), stronger);
    }
  });
  std::sort_heap(best.begin(), best.end(), stronger);
  take(best);
  if (result.size() < most && dropped) {
    result.assign(seeds.begin(), seeds.end());
    std::vector<Candidate> all;
    scan_candidates(image, cx, cy, rx, ry, [&](const Candidate& k) { all.push_back(k); });
    std::sort(all.begin(), all.end(), stronger);
    take(all);
  }
  return result;
}

}  // namespace flow

GlobalShift estimate_global_shift(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> next,
                                  std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return {};
  const std::int64_t w = width, h = height, area = w * h;
  if (std::int64_t(reference.size()) < area || std::int64_t(next.size()) < area) return {};

  // Each image split by column and row parity, so that every second pixel of a row is a run.
  const std::int64_t cols[2] = {(w + 1) / 2, w / 2};
  std::vector<std::uint8_t> phases(2 * std::size_t(area));
  const std::uint8_t* plane[2][2][2];  // [image][row parity][column parity]
  {
    std::uint8_t* out = phases.data();
    const std::uint8_t* src[2] = {reference.data(), next.data()};
    for (int i = 0; i < 2; ++i)
      for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
          plane[i][py][px] = out;
          for (std::int64_t y = py; y < h; y += 2)
            for (std::int64_t x = px; x < w; x += 2) *out++ = src[i][y * w + x];
        }
  }
  // Every second pixel of A over [xa, xb) × [ya, yb) against B shifted by (dx, dy); abandoned
  // (infinite) once the partial sum exceeds `bound`.
  const auto deviation = [&](std::int64_t dx, std::int64_t dy, std::int64_t xa, std::int64_t xb, std::int64_t ya,
                             std::int64_t yb, double best) {
    const std::int64_t nx = (xb - xa + 1) / 2, ny = (yb - ya + 1) / 2, pairs = nx * ny;
    const double bound = best * double(pairs);
    const std::int64_t bx = xa + dx, by = ya + dy;
    const std::uint8_t* pa = plane[0][ya & 1][xa & 1] + (ya >> 1) * cols[xa & 1] + (xa >> 1);
    const std::uint8_t* pb = plane[1][by & 1][bx & 1] + (by >> 1) * cols[bx & 1] + (bx >> 1);
    std::uint64_t sum = 0;
    for (std::int64_t j = 0; j < ny; ++j) {
      sum += absdiff_sum(pa + j * cols[xa & 1], pb + j * cols[bx & 1], std::size_t(nx));
      if (double(sum) > bound) return std::numeric_limits<double>::infinity();
    }
    return double(sum) / double(std::max<std::int64_t>(1, pairs));
  };

  const double inf = std::numeric_limits<double>::infinity();
  const double e0 = 2 * area > std::numeric_limits<std::int32_t>::max() ? inf : deviation(0, 0, 0, w, 0, h, inf);
  const std::int64_t radius = std::min({w / 2, h / 2, std::int64_t{32}});
  GlobalShift best;
  double best_value = e0;
  for (std::int64_t dy = -radius; dy <= radius; ++dy)
    for (std::int64_t dx = -radius; dx <= radius; ++dx) {
      const std::int64_t xa = std::max<std::int64_t>(0, -dx), xb = std::min(w, w - dx);
      const std::int64_t ya = std::max<std::int64_t>(0, -dy), yb = std::min(h, h - dy);
      if (2 * (xb - xa) * (yb - ya) < area) continue;
      const double value = deviation(dx, dy, xa, xb, ya, yb, best_value);
      if (value < best_value) {
        best_value = value;
        best = {std::int32_t(dx), std::int32_t(dy)};
      }
    }
  return best_value < 0.7 * e0 - 0.5 ? best : GlobalShift{};
}

TemplatePatch crop_rows(const GrayImage& image, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
  TemplatePatch patch;
  if (!whole(image)) return patch;
  x1 = std::min(x1, image.width);
  y1 = std::min(y1, image.height);
  x0 = std::min(x0, x1);
  y0 = std::min(y0, y1);
  patch.width = x1 - x0;
  patch.height = y1 - y0;
  patch.x = std::uint32_t(x0);
  patch.y = std::uint32_t(y0);
  patch.pixels.resize(patch.width * patch.height);
  for (std::size_t r = 0; r < patch.height; ++r)
    std::copy_n(image.data.data() + (y0 + r) * image.width + x0, patch.width, patch.pixels.data() + r * patch.width);
  return patch;
}

std::optional<MatchScore> template_match_score(const TemplatePatch& patch, const GrayImage& image, std::int32_t x,
                                               std::int32_t y, std::uint64_t bound) {
  if (!whole(image) || patch.pixels.size() < patch.width * patch.height) return MatchScore{};
  const std::int64_t W = std::int64_t(image.width), H = std::int64_t(image.height);
  const std::int64_t pw = std::int64_t(patch.width), ph = std::int64_t(patch.height);
  const std::int64_t c0 = std::max<std::int64_t>(0, -std::int64_t{x}), c1 = std::max(c0, std::min(W - x, pw));
  const std::int64_t r0 = std::max<std::int64_t>(0, -std::int64_t{y}), r1 = std::max(r0, std::min(H - y, ph));
  if (c1 == c0 || r1 == r0) return MatchScore{};
  std::uint64_t sum = 0;
  for (std::int64_t r = r0; r < r1; ++r) {
    sum += absdiff_sum(patch.pixels.data() + r * pw + c0, image.data.data() + (y + r) * W + (x + c0),
                       std::size_t(c1 - c0));
    if (sum > bound) return std::nullopt;
  }
  return MatchScore{sum, std::uint64_t((r1 - r0) * (c1 - c0))};
}

}  // namespace kelvo::tracker
