// The NanoTrack network on OpenCV dnn: the two embedded models, their one-time load into runnable
// plans, and the crop that turns a square of a frame into the network's input tensor.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "framework/types.h"

namespace kelvo::tracker {

struct TrackFrame;

namespace neural {

// An f32 tensor: a continuous n-dimensional CV_32F Mat, its values row-major over its shape.
// Copies share the values, so a tensor handed on is treated as read-only.
using Tensor = cv::Mat;

// Crop sizes of the two backbone plans.
inline constexpr unsigned template_size = 127;
inline constexpr unsigned search_size = 255;

// The tensor's shape, one entry per dimension.
std::vector<int> shape(const Tensor& tensor);
// Its values in logical order, or none unless it holds continuous 32-bit floats.
std::optional<std::span<const float>> f32_values(const Tensor& tensor);

// A runnable inference plan. A run of an OpenCV net keeps its working state in the net, so runs of
// one plan take turns; different plans run in parallel.
class Plan {
 public:
  struct Impl;
  explicit Plan(std::unique_ptr<Impl> impl);
  ~Plan();

  // Inputs in the model's input order; outputs in its output order, each a copy of its own.
  // The engine's text on failure.
  fw::Result<std::vector<Tensor>> run(const std::vector<Tensor>& inputs) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The serialized ONNX models; the bytes outlive whatever is loaded from them.
struct ModelBytes {
  std::string_view backbone;
  std::string_view head;
};

// The models built into the program.
ModelBytes embedded_models();

// The three plans, shared read-only by every tracker of the process.
struct TrackerModels {
  std::shared_ptr<const Plan> template_backbone;  // "input" [1, 3, 127, 127] → "output" [1, 96, 8, 8]
  std::shared_ptr<const Plan> search_backbone;    // "input" [1, 3, 255, 255] → "output" [1, 96, 16, 16]
  std::shared_ptr<const Plan> head;  // "input1" template, "input2" search → "output1" logits, "output2" boxes
};

using SharedModels = std::shared_ptr<const TrackerModels>;

// A plan of the backbone with its input fixed to [1, 3, n, n], run once on zeros so that a graph the
// engine cannot run fails here. The engine's text on failure.
fw::Result<std::shared_ptr<const Plan>> load_backbone(std::string_view model, unsigned n);

// Head, template backbone, search backbone; "Could not load the object tracker: " and the
// engine's text at the first failure.
fw::Result<SharedModels> load_models(const ModelBytes& models);

// Loads its models once, on the first call; calls made while the load runs wait for it, and every
// call returns the same models or a copy of the same failure text. A failed load is never retried.
class TrackerModelsCell {
 public:
  explicit TrackerModelsCell(ModelBytes models) : models_(models) {}
  TrackerModelsCell(const TrackerModelsCell&) = delete;
  TrackerModelsCell& operator=(const TrackerModelsCell&) = delete;

  fw::Result<SharedModels> get() const;

 private:
  ModelBytes models_;
  mutable std::once_flag once_;
  mutable fw::Result<SharedModels> value_;
};

// The program's cell over the embedded models. It is never destroyed: a tracking job may still be
// running a plan while the process exits.
const TrackerModelsCell& TRACKER_MODELS();

// The square of side `side` (rounded, at least 2) centred on (cx, cy) in pixels of gray2, sampled
// bilinearly onto [1, 3, n, n]: plane k holds colour byte k (B, G, R), or the grey value in all three
// planes when the frame has no colour; pixels outside the frame take pad[k]. Values are the bytes as
// floats, unscaled. The engine's text when it cannot make the tensor.
fw::Result<Tensor> crop_resized(const TrackFrame& frame, double cx, double cy, double side, unsigned n,
                                const std::array<float, 3>& pad);

// Output 0 of the template backbone on the 127 × 127 crop of side `side` centred on (cx, cy).
fw::Result<Tensor> template_features(const TrackerModels& models, const TrackFrame& frame, double cx, double cy,
                                     double side, const std::array<float, 3>& pad);

// The head's outputs (classification, boxes) for the 255 × 255 search crop of side `side` centred on
// (cx, cy), against `template_features`.
fw::Result<std::vector<Tensor>> search(const TrackerModels& models, const Tensor& template_features,
                                       const TrackFrame& frame, double cx, double cy, double side,
                                       const std::array<float, 3>& pad);

}  // namespace neural
}  // namespace kelvo::tracker
