// The object tracker: its start at the anchor frame and its step, which combines the point flow,
// the texture template searched coarse to fine and, in object mode, the network's re-detection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/tracker/flow.h"
#include "src/tracker/tracker.h"

namespace kelvo::tracker {

namespace {

constexpr const char* init_failure = "Could not initialize object tracking: ";
constexpr const char* step_failure = "Object tracking failed: ";
constexpr double inf = std::numeric_limits<double>::infinity();

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(double k, Point a) { return {k * a.x, k * a.y}; }
double distance(Point a, Point b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)); }

// A half-resolution displacement as the output gives it: 2·d to the nearest half recording pixel,
// never negative zero.
double to_output(double d) { return std::round(4 * d) * 0.5 + 0.0; }

// The larger of two values, the first when the comparison is undefined.
double larger(double a, double b) { return b > a ? b : a; }

double clamp_scale(double v) { return std::min(5.0, std::max(0.2, v)); }

// Nearest integer, halves away from zero, saturated; 0 for NaN.
std::int64_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return std::int64_t(r);
}

// Columns of [x, x + n) inside [0, size).
std::int64_t inside(std::int64_t x, std::int64_t n, std::int64_t size) {
  return std::max<std::int64_t>(0, std::min(x + n, size) - std::max<std::int64_t>(x, 0));
}

// Whether rows [y0, y1) of columns [x0, x1) are the same bytes in two images of one width.
bool same_rows(const std::uint8_t* a, const std::uint8_t* b, std::size_t width, std::size_t x0, std::size_t x1,
               std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y)
    if (std::memcmp(a + y * width + x0, b + y * width + x0, x1 - x0) != 0) return false;
  return true;
}

// A clip of a rectangle edge to [0, size]: negative and NaN give 0.
double clip_edge(double v, double size) { return std::min(std::isnan(v) ? 0.0 : std::max(v, 0.0), size); }

// The texture window: the first scale whose grey deviation reaches 4, else the largest that fits.
struct Window {
  std::size_t x0, y0, x1, y1;
};

std::optional<Window> texture_window(const GrayImage& gray, const TrackBox& box) {
  const std::size_t W = gray.width, H = gray.height;
  if (W < 4 || H < 4 || gray.data.size() < W * H) return std::nullopt;
  if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) || !std::isfinite(box.h))
    return std::nullopt;
  const double cx = box.x + box.w / 2, cy = box.y + box.h / 2;
  const double hw = std::abs(box.w) * 1.25 * 0.5 + 16, hh = std::abs(box.h) * 1.25 * 0.5 + 16;
  const auto edge = [](double v, std::size_t size) {
    return std::size_t(std::min(std::isnan(v) ? 0.0 : std::max(v, 0.0), double(size)));
  };
  std::optional<Window> candidate;
  for (double k : {1.0, 1.5, 2.0, 2.5, 3.0}) {
    const Window r{edge(std::floor((cx - k * hw) / 2), W), edge(std::floor((cy - k * hh) / 2), H),
                   edge(std::ceil((cx + k * hw) / 2), W), edge(std::ceil((cy + k * hh) / 2), H)};
    if (r.x1 < r.x0 + 4 || r.y1 < r.y0 + 4) continue;
    candidate = r;
    double sum = 0, squares = 0;
    for (std::size_t y = r.y0; y < r.y1; ++y)
      for (std::size_t x = r.x0; x < r.x1; ++x) {
        const double v = gray.data[y * W + x];
        sum += v;
        squares += v * v;
      }
    const double n = double((r.x1 - r.x0) * (r.y1 - r.y0)), m = sum / n;
    if (std::sqrt(std::max(squares / n - m * m, 0.0)) >= 4.0) break;
  }
  return candidate;
}

}  // namespace

// ---- pure parts of the step ----

FlowFit fit_flow(std::span<const Point> p, std::span<const Point> q, std::size_t points, double flow_scale,
                 BoxSize flow_size, Point flow_center) {
  FlowFit fit;
  const std::size_t need = std::max<std::size_t>(5, (points + 2) / 3), kept = std::min(p.size(), q.size());
  if (kept < need) return fit;
  const double m = flow_size.h < flow_size.w ? flow_size.h : flow_size.w;
  const double tol = std::min(4.0, std::max(1.5, 0.06 * flow_scale * m));

  std::vector<Point> moved(kept);
  for (std::size_t i = 0; i < kept; ++i) moved[i] = q[i] - p[i];
  std::size_t best = 0, best_count = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < kept; ++j) count += distance(moved[j], moved[i]) < tol;
    if (count > best_count) best = i, best_count = count;
  }
  if (best_count < need || 2 * best_count < kept) return fit;

  std::vector<std::size_t> set;
  for (std::size_t j = 0; j < kept; ++j)
    if (distance(moved[j], moved[best]) < tol) set.push_back(j);
  const double n = double(set.size());
  Point mp, mq;
  for (std::size_t j : set) mp = mp + p[j], mq = mq + q[j];
  mp = Point{mp.x / n, mp.y / n};
  mq = Point{mq.x / n, mq.y / n};
  double S = 0, dot = 0, cross = 0;
  for (std::size_t j : set) {
    const Point a = p[j] - mp, b = q[j] - mq;
    S += a.x * a.x + a.y * a.y;
    dot += a.x * b.x + a.y * b.y;
    cross += a.x * b.y - b.x * a.y;
  }
  // Points bunched together say nothing of rotation or scale.
  double a = 1, b = 0;
  if (S > 25 * n) a = dot / S, b = cross / S;
  const double s = std::sqrt(a * a + b * b);
  if (!(s >= 0.9 && s <= 1.1)) return fit;
  const Point u = flow_center - mp;
  fit.ok = true;
  fit.scale = s;
  fit.center = {mq.x + a * u.x - b * u.y, mq.y + b * u.x + a * u.y};
  for (std::size_t j : set) fit.inliers.push_back(q[j]);
  return fit;
}

ScreenFollow screen_follow(bool found, bool flow_ok, double flow_scale, Point t, Point flow_displacement) {
  if (found) {
    const double apart = distance(0.5 * t, flow_displacement);
    if (flow_ok && (std::abs(flow_scale - 1) >= 0.05 || !(apart < 8))) return ScreenFollow::flow;
    return ScreenFollow::texture;
  }
  return flow_ok ? ScreenFollow::flow : ScreenFollow::hidden;
}

fw::Result<Detection> decode_detection(const neural::Tensor& classification, const neural::Tensor& boxes,
                                       const DetectionContext& context) {
  const auto logits = neural::f32_values(classification), values = neural::f32_values(boxes);
  if (!logits || !values) return fw::fail("Unexpected NanoTrack output type");
  if (logits->size() != 450 || values->size() != 900) return fw::fail("Unexpected NanoTrack output shape");

  const double nw = context.net_size.w, nh = context.net_size.h, p = (nw + nh) / 2;
  const double s_z = std::sqrt((nw + p) * (nh + p)), scale_z = 127 / s_z, T = s_z * scale_z;
  const double ro = nw / nh;
  const double window_influence = 0.455, penalty_k = 138e-3;
  const Point sc = context.search_center;
  const auto hann = [](int k) { return (1 - std::cos(2 * M_PI * k / 14)) / 2; };

  std::optional<Detection> best;
  double best_final = 0;
  for (int i = 0; i < 225; ++i) {
    const int row = i / 15, col = i % 15;
    const float diff = (*logits)[i] - (*logits)[225 + i];
    const double score = 1 / (1 + std::exp(double(diff)));
    const double l = (*values)[i], t = (*values)[225 + i], r = (*values)[450 + i], b = (*values)[675 + i];
    const double w = l + r, h = t + b;
    if (!std::isfinite(score) || !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) continue;
    const double q = (w + h) / 2, sz = std::sqrt((w + q) * (h + q)), rn = w / h;
    const double rc = larger(rn / ro, ro / rn), zc = larger(sz / T, T / sz);
    const double penalty = std::exp(-penalty_k * (rc * zc - 1));
    const double ps = penalty * score;
    const double final = (1 - window_influence) * ps + window_influence * (hann(col) * hann(row));
    if (best && !(final > best_final)) continue;
    const double lr = 0.348 * ps;
    best_final = final;
    best = Detection{sc + Point{(16 * col - 112 + (r - l) / 2) / scale_z, (16 * row - 112 + (b - t) / 2) / scale_z},
                     {lr * (w / scale_z) + (1 - lr) * nw, lr * (h / scale_z) + (1 - lr) * nh},
                     score,
                     false};
  }
  if (!best) return fw::fail("No finite object prediction");

  const Point c = best->center;
  const double m = nh < nw ? nh : nw, reach = std::isnan(0.2 * m) ? 8 : std::max(0.2 * m, 8.0);
  best->trusted = c.x > 0 && c.y > 0 && c.x < double(context.width) && c.y < double(context.height) &&
                  context.net_misses < 4 && distance(c, sc) < reach &&
                  best->score >= (context.net_misses == 0 ? 0.8 : 0.95);
  return *best;
}

// ---- start ----

fw::Result<ObjectTracker> ObjectTracker::init(const TrackFrame& frame, const TrackBox& anchor, bool object,
                                              const neural::TrackerModelsCell& models) {
  ObjectTracker tracker;
  const double cx = anchor.x + anchor.w / 2, cy = anchor.y + anchor.h / 2;
  const GrayImage& gray2 = frame.gray2;

  if (object) {
    auto loaded = models.get();
    if (!loaded) return fw::fail(loaded.error());
    NetworkPart net;
    net.models = *loaded;
    const std::size_t pixels = gray2.width * gray2.height;
    if (frame.color && frame.color->size() >= pixels * 3) {
      float sums[3] = {0, 0, 0};
      const std::uint8_t* c = frame.color->data();
      for (std::size_t i = 0; i < pixels; ++i)
        for (int k = 0; k < 3; ++k) sums[k] += float(c[i * 3 + k]);
      for (int k = 0; k < 3; ++k) net.pad_color[k] = sums[k] / float(pixels);
    } else {
      float sum = 0;
      for (std::size_t i = 0; i < std::min(pixels, gray2.data.size()); ++i) sum += float(gray2.data[i]);
      net.pad_color.fill(sum / float(pixels));
    }
    const double w2 = anchor.w / 2, h2 = anchor.h / 2, p = (w2 + h2) / 2;
    auto features =
        neural::template_features(*net.models, frame, cx / 2, cy / 2, std::sqrt((w2 + p) * (h2 + p)), net.pad_color);
    if (!features) return fw::fail(init_failure + features.error());
    net.template_features = std::make_shared<const neural::Tensor>(std::move(*features));
    net.net_center = {cx / 2, cy / 2};
    net.net_size = {w2, h2};
    tracker.network_ = std::move(net);
  }

  TemplatePart& tp = tracker.texture_;
  tp.fine_patch = std::make_shared<const TemplatePatch>();
  tp.coarse_patch = tp.fine_patch;
  tp.no_template = true;
  if (const auto window = texture_window(gray2, anchor)) {
    tp.fine_patch = std::make_shared<const TemplatePatch>(crop_rows(gray2, window->x0, window->y0, window->x1, window->y1));
    const GrayImage& gray8 = frame.gray8;
    const std::int64_t x0 = std::int64_t(window->x0), y0 = std::int64_t(window->y0);
    const std::int64_t x1 = std::int64_t(window->x1), y1 = std::int64_t(window->y1);
    std::int64_t a = (x0 + 3) / 4, b = (y0 + 3) / 4, c = x1 / 4, d = y1 / 4;
    if (c - a < 2 || d - b < 2) {
      a = x0 / 4, b = y0 / 4;
      c = std::min<std::int64_t>((x1 + 3) / 4, std::int64_t(gray8.width));
      d = std::min<std::int64_t>((y1 + 3) / 4, std::int64_t(gray8.height));
    }
    if (c - a >= 2 && d - b >= 2) {
      tp.coarse_patch = std::make_shared<const TemplatePatch>(
          crop_rows(gray8, std::size_t(a), std::size_t(b), std::size_t(c), std::size_t(d)));
      // crop_rows clips to the level; a level shorter than its size gives nothing usable.
      tp.no_template = tp.coarse_patch->width < 2 || tp.coarse_patch->height < 2;
      if (!tp.no_template) tp.prev_coarse = gray8.data;
    }
  }

  FlowPart& fp = tracker.flow_;
  fp.flow_frame = frame.clone();
  fp.flow_center = fp.flow_origin = {cx / 2, cy / 2};
  fp.flow_size = {std::abs(anchor.w) / 2, std::abs(anchor.h) / 2};
  fp.points = flow::select_features(gray2, fp.flow_center.x, fp.flow_center.y, fp.flow_size.w, fp.flow_size.h, {});

  tracker.anchor_rect_ = anchor;
  return tracker;
}

ObjectTracker ObjectTracker::clone() const { return *this; }

void ObjectTracker::reanchor_here(Point center, BoxSize size, Point motion) {
  flow_.flow_center = center;
  flow_.flow_size = size;
  flow_.flow_scale = 1.0;
  flow_.flow_motion = motion;
  flow_.points = flow::select_features(flow_.flow_frame.gray2, center.x, center.y, size.w, size.h, {});
}

// ---- step ----

fw::Result<TrackStep> ObjectTracker::step(const TrackFrame& frame) {
  return step(frame, [this](const TrackFrame& f, Point center, double side) { return run_network(f, center, side); });
}

fw::Result<TrackStep> ObjectTracker::step(const TrackFrame& frame, const SearchRun& search) {
  // Nothing moved around the box: the last answer stands, and the flow keeps its frame.
  const GrayImage& now = frame.gray2;
  const GrayImage& before = flow_.flow_frame.gray2;
  const std::size_t W = now.width, H = now.height;
  if (last_.visible && !flow_.points.empty() && W == before.width && H == before.height &&
      now.data.size() >= W * H && before.data.size() >= W * H) {
    const double hx = flow_.flow_scale * flow_.flow_size.w * 0.5 + 6;
    const double hy = flow_.flow_scale * flow_.flow_size.h * 0.5 + 6;
    const double c = flow_.flow_center.x, r = flow_.flow_center.y;
    const auto x0 = std::size_t(std::floor(clip_edge(c - hx, double(W))));
    const auto x1 = std::size_t(std::ceil(clip_edge(c + hx, double(W))));
    const auto y0 = std::size_t(std::floor(clip_edge(r - hy, double(H))));
    const auto y1 = std::size_t(std::ceil(clip_edge(r + hy, double(H))));
    if (x0 < x1 && y0 < y1 && same_rows(now.data.data(), before.data.data(), W, x0, x1, y0, y1)) return last_;
  }

  const bool flow_ok = run_flow(frame);
  search_template(frame);
  const TemplateSample& sample = texture_.template_sample;
  const Point t{sample.dx, sample.dy};

  if (!network_) {
    const Point displacement = flow_.flow_center - flow_.flow_origin;
    switch (screen_follow(sample.found, flow_ok, flow_.flow_scale, t, displacement)) {
      case ScreenFollow::flow:
        texture_.template_offset = displacement;
        last_ = {to_output(displacement.x), to_output(displacement.y), 1, 1, true};
        break;
      case ScreenFollow::texture:
        reanchor_here(flow_.flow_origin + 0.5 * t, flow_.flow_size, {});
        last_ = {t.x, t.y, 1, 1, true};
        break;
      case ScreenFollow::hidden:
        last_ = {t.x, t.y, sample.sx, sample.sy, false};
        break;
    }
    return last_;
  }

  if (network_->net_misses < 4 || sample.found) {
    auto done = redetect(frame, flow_ok, search);
    if (!done) return fw::fail(step_failure + done.error());
  }
  return last_;
}

bool ObjectTracker::run_flow(const TrackFrame& frame) {
  FlowPart& fp = flow_;
  std::vector<Point> p, q;
  const auto track = [&](Point shift) {
    p.clear();
    q.clear();
    for (const Point& point : fp.points) {
      const auto there = flow::track_point_lk(fp.flow_frame, frame, point, point + shift);
      if (!there) continue;
      const auto back = flow::track_point_lk(frame, fp.flow_frame, *there, point);
      if (!back || !(distance(point, *back) <= 0.8)) continue;
      p.push_back(point);
      q.push_back(*there);
    }
  };
  track(fp.flow_motion);

  // Too few points followed: a whole-image shift may be what lost them.
  const std::size_t n = fp.points.size(), need = std::max<std::size_t>(5, (n + 2) / 3);
  const GrayImage &a = fp.flow_frame.gray8, &b = frame.gray8;
  if (n > 0 && p.size() < need && a.width == b.width && a.height == b.height &&
      a.width <= std::size_t(std::numeric_limits<std::int32_t>::max()) &&
      a.height <= std::size_t(std::numeric_limits<std::int32_t>::max())) {
    const GlobalShift g = estimate_global_shift(a.data, b.data, std::int32_t(a.width), std::int32_t(a.height));
    if (g.dx != 0 || g.dy != 0) track({4.0 * g.dx, 4.0 * g.dy});
  }

  const FlowFit fit = fit_flow(p, q, n, fp.flow_scale, fp.flow_size, fp.flow_center);
  fp.flow_frame = frame.clone();
  if (!fit.ok) {
    fp.points.clear();
    fp.flow_motion = {};
    return false;
  }
  fp.flow_scale = std::min(5.0, std::max(0.2, fit.scale * fp.flow_scale));
  fp.flow_motion = fit.center - fp.flow_center;
  fp.flow_center = fit.center;
  fp.points = flow::select_features(frame.gray2, fit.center.x, fit.center.y, fp.flow_size.w * fp.flow_scale,
                                    fp.flow_size.h * fp.flow_scale, fit.inliers);
  return true;
}

void ObjectTracker::search_template(const TrackFrame& frame) {
  TemplatePart& tp = texture_;
  const GrayImage& level = frame.gray8;
  if (tp.no_template || level.width == 0 || level.height == 0 || level.data.size() < level.width * level.height)
    return;
  const TemplatePatch& patch = *tp.coarse_patch;
  const std::int64_t W = std::int64_t(level.width), H = std::int64_t(level.height);
  const std::int64_t pw = std::int64_t(patch.width), ph = std::int64_t(patch.height);
  const std::int64_t x0 = patch.x, y0 = patch.y;

  // Prediction: the velocity while locked; once lost, the whole image's shift.
  Point pred;
  std::int64_t base = 4;
  if (tp.template_misses == 0) {
    pred = tp.template_offset + tp.template_velocity;
  } else {
    if (tp.prev_coarse.size() == level.data.size() && W <= std::numeric_limits<std::int32_t>::max() &&
        H <= std::numeric_limits<std::int32_t>::max()) {
      const GlobalShift g = estimate_global_shift(tp.prev_coarse, level.data, std::int32_t(W), std::int32_t(H));
      tp.template_offset = tp.template_offset + Point{4.0 * g.dx, 4.0 * g.dy};
    }
    pred = tp.template_offset;
    base = std::int64_t(tp.template_misses) + 4;
  }
  const std::int64_t ox8 = round_i32(pred.x / 4), oy8 = round_i32(pred.y / 4);
  const std::int64_t r = tp.template_misses == 0 ? 64 : std::min<std::int64_t>(64, std::max<std::int64_t>(1, std::max(pw, ph) / 2 + base));

  // The region the search can see did not change: neither does the answer.
  if (tp.prev_coarse.size() == level.data.size()) {
    const std::int64_t ax = std::clamp(x0 + ox8 - r, std::int64_t{0}, W), bx = std::clamp(x0 + ox8 + pw + r, std::int64_t{0}, W);
    const std::int64_t ay = std::clamp(y0 + oy8 - r, std::int64_t{0}, H), by = std::clamp(y0 + oy8 + ph + r, std::int64_t{0}, H);
    if (ax >= bx || ay >= by ||
        same_rows(tp.prev_coarse.data(), level.data.data(), level.width, std::size_t(ax), std::size_t(bx),
                  std::size_t(ay), std::size_t(by))) {
      tp.template_velocity = {};
      return;
    }
  }
  tp.prev_coarse = level.data;

  const auto overlap = [&](std::int64_t ox, std::int64_t oy) { return inside(x0 + ox, pw, W) * inside(y0 + oy, ph, H); };
  // Mean absolute difference at offset (ox, oy), or none when it exceeds the bound.
  const auto score = [&](const TemplatePatch& pt, const GrayImage& image, std::int64_t x, std::int64_t y,
                         std::uint64_t bound) -> std::optional<MatchScore> {
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max() ||
        y < std::numeric_limits<std::int32_t>::min() || y > std::numeric_limits<std::int32_t>::max())
      return MatchScore{};
    return template_match_score(pt, image, std::int32_t(x), std::int32_t(y), bound);
  };
  const std::int64_t min_overlap = std::max<std::int64_t>(1, std::int64_t(std::ceil(0.4 * double(pw) * double(ph))));
  const std::int64_t oy_from = std::max(oy8 - r, 1 - ph - y0), oy_to = std::min(oy8 + r, H - 1 - y0);
  const std::int64_t ox_from = std::max(ox8 - r, 1 - pw - x0), ox_to = std::min(ox8 + r, W - 1 - x0);

  bool found = false;
  std::int64_t bx = 0, by = 0;
  [&] {
    std::optional<double> best;
    bool seeded_exact = false;
    if (overlap(ox8, oy8) >= min_overlap) {
      const auto s = score(patch, level, x0 + ox8, y0 + oy8, no_bound);
      if (s && s->count > 0) {
        best = double(s->sum) / double(s->count);
        bx = ox8, by = oy8;
        seeded_exact = tp.template_misses == 0 && *best == 0;
      }
    }
    if (!seeded_exact) {
      for (std::int64_t oy = oy_from; oy <= oy_to; ++oy)
        for (std::int64_t ox = ox_from; ox <= ox_to; ++ox) {
          const std::int64_t area = overlap(ox, oy);
          if (area < min_overlap) continue;
          const std::uint64_t bound = best ? std::uint64_t(std::floor(double(area) * *best)) : no_bound;
          const auto s = score(patch, level, x0 + ox, y0 + oy, bound);
          if (!s || s->count == 0) continue;
          const double value = double(s->sum) / double(s->count);
          if (!best || value < *best) best = value, bx = ox, by = oy;
        }
      if (!best) return;

      const std::int64_t hx = std::max<std::int64_t>(1, pw / 2), hy = std::max<std::int64_t>(1, ph / 2);
      const bool near = std::abs(bx - ox8) < hx && std::abs(by - oy8) < hy;
      if (tp.template_misses > 0 || !near) {
        if (tp.template_misses == 0 && double(overlap(ox8, oy8)) < 0.4 * double(pw * ph)) return;
        // A second placement half a patch away within 6 grey levels: the match is ambiguous.
        for (std::int64_t oy = oy_from; oy <= oy_to; ++oy)
          for (std::int64_t ox = ox_from; ox <= ox_to; ++ox) {
            if (std::abs(ox - bx) < hx && std::abs(oy - by) < hy) continue;
            const std::int64_t area = overlap(ox, oy);
            if (area < min_overlap) continue;
            const auto s = score(patch, level, x0 + ox, y0 + oy, std::uint64_t(std::floor(double(area) * (*best + 6))));
            if (s && s->count > 0) return;
          }
      }
    }

    // Refinement at half resolution over 7 × 7 offsets around the coarse match.
    const TemplatePatch& fine = *tp.fine_patch;
    double grid[7][7];
    std::uint64_t counts[7][7];
    int bi = -1, bj = -1;
    for (int j = 0; j < 7; ++j)
      for (int i = 0; i < 7; ++i) {
        grid[j][i] = inf;
        counts[j][i] = 0;
        const auto s = score(fine, frame.gray2, std::int64_t(fine.x) + 4 * bx - 3 + i,
                             std::int64_t(fine.y) + 4 * by - 3 + j, no_bound);
        if (!s || s->count == 0) continue;
        grid[j][i] = double(s->sum) / double(s->count);
        counts[j][i] = s->count;
        if (bi < 0 || grid[j][i] < grid[bj][bi]) bi = i, bj = j;
      }
    if (bi < 0) return;
    const double b = grid[bj][bi];
    if (b > 10.0 || double(counts[bj][bi]) < 0.4 * double(fine.width) * double(fine.height)) return;
    const auto vertex = [b](double l, double r) {
      const double curve = l - 2 * b + r;
      if (!(curve > 1e-9) || !std::isfinite(l) || !std::isfinite(r)) return 0.0;
      return std::clamp((l - r) / (2 * curve), -0.5, 0.5);
    };
    const double dx = vertex(bi > 0 ? grid[bj][bi - 1] : inf, bi < 6 ? grid[bj][bi + 1] : inf);
    const double dy = vertex(bj > 0 ? grid[bj - 1][bi] : inf, bj < 6 ? grid[bj + 1][bi] : inf);
    const Point offset{double(4 * bx - 3 + bi) + dx, double(4 * by - 3 + bj) + dy};
    tp.template_velocity = tp.template_misses == 0 ? offset - tp.template_offset : Point{};
    tp.template_offset = offset;
    tp.template_misses = 0;
    found = true;
  }();

  if (!found) {
    tp.template_misses += 1;
    tp.template_velocity = {};
  }
  tp.template_sample = {to_output(tp.template_offset.x), to_output(tp.template_offset.y), 1, 1, found};
}

// ---- the network's re-detection ----

fw::Result<std::vector<neural::Tensor>> ObjectTracker::run_network(const TrackFrame& frame, Point center,
                                                                   double side) const {
  const NetworkPart& net = *network_;
  return neural::search(*net.models, *net.template_features, frame, center.x, center.y, side, net.pad_color);
}

fw::Result<void> ObjectTracker::redetect(const TrackFrame& frame, bool flow_ok, const SearchRun& search) {
  NetworkPart& net = *network_;
  const TrackBox& a = anchor_rect_;
  const Point ac{(a.x + a.w / 2) / 2, (a.y + a.h / 2) / 2};
  const Point sc = flow_ok ? ac + (flow_.flow_center - flow_.flow_origin) : net.net_center + net.net_velocity;
  const double nw = net.net_size.w, nh = net.net_size.h, p = (nw + nh) / 2;
  const double scale_z = 127 / std::sqrt((nw + p) * (nh + p));

  auto outputs = search(frame, sc, 255 / scale_z);
  if (!outputs) return fw::fail(outputs.error());
  if (outputs->size() < 2) return fw::fail("Unexpected NanoTrack output shape");
  auto detection = decode_detection((*outputs)[0], (*outputs)[1],
                                    {sc, net.net_size, net.net_misses, frame.gray2.width, frame.gray2.height});
  if (!detection) return fw::fail(detection.error());

  if (detection->trusted) {
    net.net_misses = 0;
    net.net_size = detection->size;
    const Point center = flow_ok ? 0.5 * (sc + detection->center) : detection->center;
    net.net_velocity = center - net.net_center;
    net.net_center = center;
    reanchor_here(center, net.net_size, net.net_velocity);
    texture_.template_offset = center - ac;
    last_ = {to_output(texture_.template_offset.x), to_output(texture_.template_offset.y),
             clamp_scale(2 * net.net_size.w / a.w), clamp_scale(2 * net.net_size.h / a.h), true};
    return {};
  }

  net.net_misses += 1;
  const TemplateSample& sample = texture_.template_sample;
  if (sample.found) {
    // The texture template still sees it: snap back there at the anchor's size.
    const Point t{sample.dx, sample.dy};
    net.net_misses = 0;
    net.net_center = ac + 0.5 * t;
    net.net_size = {a.w / 2, a.h / 2};
    reanchor_here(net.net_center, net.net_size, {});
    net.net_velocity = {};
    last_ = {t.x, t.y, 1, 1, true};
  } else {
    net.net_center = sc;
    last_.visible = false;
  }
  return {};
}

}  // namespace kelvo::tracker
