// The object tracker: the frames it reads from the master (grey pyramid and half-size colour,
// made from the decoder's NV12 with integer arithmetic) and the tracker itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/types.h"
#include "src/recording/decoder.h"
#include "src/tracker/neural.h"

namespace kelvo::tracker {

// ==== Frame source ====

// 8-bit grey, rows top to bottom, each exactly `width` bytes.
struct GrayImage {
  std::size_t width = 0;
  std::size_t height = 0;
  fw::Bytes data;
};

// One decoded frame as the tracker keeps it: four grey levels, each half the size of the one
// before (level 0 is half the recording's size), and a colour image of level 0's size. A plain
// value: copies are deep.
struct TrackFrame {
  double t = 0;          // presentation time, ms
  GrayImage gray2;       // level 0: 2 × 2 box mean of the luma plane
  GrayImage gray4;       // level 1: 2 × 2 box mean of gray2
  GrayImage gray8;       // level 2: 4 × 4 box mean of gray2
  GrayImage gray16;      // level 3: 2 × 2 box mean of gray8
  std::optional<fw::Bytes> color;  // gray2's size, B, G, R per pixel; every master frame has it

  // An independent deep copy.
  TrackFrame clone() const { return *this; }
  // Level 0 to 3; higher numbers give level 3.
  const GrayImage& level(unsigned k) const {
    return k == 0 ? gray2 : k == 1 ? gray4 : k == 2 ? gray8 : gray16;
  }
};

// A point in level-0 pixels; pixel (c, r) has its sample at (c, r).
struct Point {
  double x = 0;
  double y = 0;
};

// A rectangle cut from a grey image, with its top-left corner in that image.
struct TemplatePatch {
  fw::Bytes pixels;  // row-major, stride = width
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  bool empty() const { return width == 0 || height == 0; }
};

// The opened master and its size (even, as the decoder gives it). Used by one thread.
struct TrackFrameSource {
  decoder::Decoder decoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// decoder::open's result as a source; its texts unchanged.
fw::Result<TrackFrameSource> open_frame_source(const std::string& path);
TrackFrameSource frame_source(decoder::Decoder decoder);

// The decoder position for a time in ms: in media time units, truncated, 0 for NaN and for anything at or
// below 0, the largest value from 2^63 up.
std::int64_t reader_position(double ms);

// Seeks back to the key frame at or before `ms` (decoder flushed, end cleared); "seek video: "
// and the media text on failure.
fw::Result<void> set_reader_position(TrackFrameSource& source, double ms);

// The next frame, none at the end of the stream, or the decoder's text.
fw::Result<std::optional<TrackFrame>> next_frame(TrackFrameSource& source);

// Positions the source at `ms` and returns the first frame there: one at or before `ms` whenever
// the recording has such a frame (a landing past `ms` starts again from the first frame).
fw::Result<std::optional<TrackFrame>> seek_frames(TrackFrameSource& source, double ms);

// ⌊W/f⌋ × ⌊H/f⌋ means of f × f blocks, halves rounded up; right and bottom leftovers ignored.
// Any factor from 1 works (2 and 4 are the ones used); factor 0 gives an empty image.
GrayImage box_downscale(const GrayImage& image, unsigned factor);

// The tracker's frame from packed NV12 of width × height (luma rows, then ⌊height/2⌋ rows of
// U, V pairs) and a 100-ns time. Fewer bytes than that: the decoder's "decode video: decoded
// frame smaller than expected" text.
fw::Result<TrackFrame> track_frame_from_nv12(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                             std::uint32_t height, std::int64_t time);

// ==== Object tracker ====

// The request's box at the anchor time, recording px.
struct TrackBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// What one step says of the box: displacement of its centre from the anchor box's centre and its
// size relative to the anchor box's, recording px, and whether it was found in the frame.
struct TrackStep {
  double dx = 0;
  double dy = 0;
  double sx = 1;
  double sy = 1;
  bool visible = true;
  bool operator==(const TrackStep&) const = default;
};

// A size in half-resolution px.
struct BoxSize {
  double w = 0;
  double h = 0;
};

// The point flow's consensus over forward-backward pairs: the largest set of pairs that moved
// alike, fitted with a similarity transform. `points` is how many points were tracked, `flow_scale`
// the accumulated scale, `flow_size` the box at scale 1 and `flow_center` its centre before the step.
struct FlowFit {
  bool ok = false;
  double scale = 1;              // this frame's scale, within [0.9, 1.1] when ok
  Point center;                  // the box centre in the next frame
  std::vector<Point> inliers;    // q of the winning set, in order
};
FlowFit fit_flow(std::span<const Point> p, std::span<const Point> q, std::size_t points, double flow_scale,
                 BoxSize flow_size, Point flow_center);

// Screen mode's choice between the texture template's displacement `t` (recording px) and the point
// flow's (half-resolution px).
enum class ScreenFollow { flow, texture, hidden };
ScreenFollow screen_follow(bool found, bool flow_ok, double flow_scale, Point t, Point flow_displacement);

// What the re-detection reads of the tracker besides the head's outputs; half-resolution px.
struct DetectionContext {
  Point search_center;
  BoxSize net_size;
  std::uint32_t net_misses = 0;
  std::size_t width = 0;   // of the new frame's gray2
  std::size_t height = 0;
};

// The network's best candidate in the search crop and whether it is trusted.
struct Detection {
  Point center;   // half-resolution px
  BoxSize size;   // smoothed towards the known size
  double score = 0;  // the raw object probability
  bool trusted = false;
};

// Decodes the head's classification [1, 2, 15, 15] and boxes [1, 4, 15, 15] around the search centre
// and judges the best cell. "Unexpected NanoTrack output shape" or "No finite object prediction".
fw::Result<Detection> decode_detection(const neural::Tensor& classification, const neural::Tensor& boxes,
                                       const DetectionContext& context);

// Follows one box through a recording, one decoded frame per step, in either direction. Screen
// mode follows texture and point flow as a translation; object mode re-detects the object with the
// network every frame. Used by one thread at a time; a clone may run on another.
class ObjectTracker {
 public:
  // The texture template's result: displacement in recording px (multiples of 0.5).
  struct TemplateSample {
    double dx = 0;
    double dy = 0;
    double sx = 1;
    double sy = 1;
    bool found = true;
  };
  // The texture template, cut from the anchor frame and searched for coarse to fine.
  struct TemplatePart {
    fw::Bytes prev_coarse;  // the previous frame's gray8; empty when no_template
    TemplateSample template_sample;
    std::shared_ptr<const TemplatePatch> fine_patch;    // from gray2
    std::shared_ptr<const TemplatePatch> coarse_patch;  // from gray8
    Point template_offset;    // half-resolution px from where the window was cut
    Point template_velocity;  // between the last two consecutive finds
    std::uint32_t template_misses = 0;
    bool no_template = true;
  };
  // The feature points, tracked from the previous frame.
  struct FlowPart {
    TrackFrame flow_frame;
    std::vector<Point> points;
    Point flow_center;
    BoxSize flow_size;  // at scale 1
    Point flow_origin;  // flow_center at start
    double flow_scale = 1;
    Point flow_motion;  // the last per-frame motion, the next frame's guess
  };
  // Object mode only.
  struct NetworkPart {
    neural::SharedModels models;
    std::shared_ptr<const neural::Tensor> template_features;
    Point net_center;
    BoxSize net_size;
    std::array<float, 3> pad_color{};  // B, G, R
    Point net_velocity;
    std::uint32_t net_misses = 0;
  };

  // The network's answer for the search crop centred on `center` with side `side` (gray2 px): the
  // head's outputs (classification, boxes) or the failure's text.
  using SearchRun = std::function<fw::Result<std::vector<neural::Tensor>>(const TrackFrame& frame, Point center,
                                                                          double side)>;

  // `frame` is the decoded frame at (or just before) the anchor time; the tracker keeps a copy.
  // Object mode takes its models from `models`, loading them on first use.
  static fw::Result<ObjectTracker> init(const TrackFrame& frame, const TrackBox& anchor, bool object,
                                        const neural::TrackerModelsCell& models = neural::TRACKER_MODELS());

  // An independent copy; patches, models and template features are shared read-only.
  ObjectTracker clone() const;

  // Advances by one frame; "Object tracking failed: " and the network's text on failure.
  fw::Result<TrackStep> step(const TrackFrame& frame);
  // The same with the network's run given (object mode), so that its answers can be chosen.
  fw::Result<TrackStep> step(const TrackFrame& frame, const SearchRun& search);

  // The texture template search of a step on its own.
  void search_template(const TrackFrame& frame);

  // Read-only views of the state.
  const TemplatePart& texture() const { return texture_; }
  const FlowPart& flow() const { return flow_; }
  const std::optional<NetworkPart>& network() const { return network_; }
  const TrackStep& last() const { return last_; }

 private:
  ObjectTracker() = default;

  // Re-anchors the flow at a new box in the frame it already holds.
  void reanchor_here(Point center, BoxSize size, Point motion);
  // The forward-backward flow; true when it succeeded.
  bool run_flow(const TrackFrame& frame);
  fw::Result<void> redetect(const TrackFrame& frame, bool flow_ok, const SearchRun& search);
  fw::Result<std::vector<neural::Tensor>> run_network(const TrackFrame& frame, Point center, double side) const;

  TemplatePart texture_;
  FlowPart flow_;
  std::optional<NetworkPart> network_;  // its absence marks screen mode
  TrackStep last_;
  TrackBox anchor_rect_;
};

}  // namespace kelvo::tracker
