// The tracker's optical-flow toolkit: trackable points in a box, pyramidal Lucas-Kanade for one
// point, a coarse whole-image shift, grey template patches and their match score. Stateless;
// every coordinate is in level-0 pixels of a TrackFrame unless an image is named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "src/tracker/tracker.h"

namespace kelvo::tracker {

namespace flow {

// The bilinear sample at (x, y). Its four pixels must lie inside the image: NaN otherwise.
double bilinear_sample(const GrayImage& image, double x, double y);

// Follows `point` of `reference` into `next`, starting from `guess`, coarse level to fine;
// none when the point is lost (window off the image, no texture, a step over 8 px, or a final
// residual deviation of 18 or more). A uniform change of brightness neither moves nor loses it.
std::optional<Point> track_point_lk(const TrackFrame& reference, const TrackFrame& next, Point point, Point guess);

// The seeds, then up to 60 points in all: corners of the box's ellipse (smaller structure-tensor
// eigenvalue above 100), strongest first, each at least min(w, h)/10 (within 4..10) from every
// point taken before. `image` is level 0.
std::vector<Point> select_features(const GrayImage& image, double cx, double cy, double w, double h,
                                   std::span<const Point> seeds);

}  // namespace flow

// A shift between two images, in their pixels.
struct GlobalShift {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const GlobalShift&) const = default;
};

// The shift within min(w/2, h/2, 32) that best maps `reference` onto `next` (mean absolute
// difference over every second pixel, at least half the image overlapping), or (0, 0) unless it
// brings the deviation below 0.7 of the unshifted one less 0.5. Images shorter than w × h bytes
// or without pixels give (0, 0).
GlobalShift estimate_global_shift(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> next,
                                  std::int32_t width, std::int32_t height);

// Rows y0 ≤ r < y1 and columns x0 ≤ c < x1 of the image as a patch at (x0, y0); the rectangle is
// clipped to the image first.
TemplatePatch crop_rows(const GrayImage& image, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1);

struct MatchScore {
  std::uint64_t sum = 0;    // of absolute differences
  std::uint64_t count = 0;  // pixels compared
  bool operator==(const MatchScore&) const = default;
};

inline constexpr std::uint64_t no_bound = std::numeric_limits<std::uint64_t>::max();

// The patch's top-left at (x, y) of the image (either may lie outside), compared over the overlap
// row by row: none as soon as the running sum exceeds `bound` after a row, (0, 0) without overlap.
std::optional<MatchScore> template_match_score(const TemplatePatch& patch, const GrayImage& image, std::int32_t x,
                                               std::int32_t y, std::uint64_t bound);

}  // namespace kelvo::tracker
