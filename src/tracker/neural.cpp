// Loading the NanoTrack models into OpenCV dnn plans, running them, and the network's input crop.
#include "src/tracker/neural.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/dnn.hpp>

#include "src/tracker/tracker.h"

// The embedded models (embed_assets --raw of the generated or rewritten backbone.onnx and head.onnx).
std::string_view kelvo_tracker_model(std::string_view name);

namespace kelvo::tracker::neural {

struct Plan::Impl {
  cv::dnn::Net net;
  std::vector<cv::String> inputs;
  std::vector<cv::String> outputs;
  std::mutex run_lock;
};

namespace {

constexpr const char* load_failure = "Could not load the object tracker: ";

// f64 to i32 as a saturating cast: NaN gives 0, out-of-range values the nearest end.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Parses a model, fixes its first input's shape when asked, and runs it once on zeros of the given
// input shapes: a graph the engine parses but cannot run fails the load, not a tracking step.
fw::Result<std::shared_ptr<const Plan>> make_plan(std::string_view model, std::vector<cv::String> inputs,
                                                  std::vector<cv::String> outputs,
                                                  const std::vector<cv::dnn::MatShape>& shapes, bool fix_first) {
  auto impl = std::make_unique<Plan::Impl>();
  try {
    impl->net = cv::dnn::readNetFromONNX(model.data(), model.size());
    if (fix_first) impl->net.setInputShape(inputs[0], shapes[0]);
    impl->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      impl->net.setInput(cv::Mat(shapes[i], CV_32F, cv::Scalar(0)), inputs[i]);
    std::vector<cv::Mat> ignored;
    impl->net.forward(ignored, outputs);
  } catch (const cv::Exception& e) {
    return fw::fail(e.err);
  } catch (const std::exception& e) {
    return fw::fail(e.what());
  }
  impl->inputs = std::move(inputs);
  impl->outputs = std::move(outputs);
  return std::make_shared<const Plan>(std::move(impl));
}

}  // namespace

std::vector<int> shape(const Tensor& tensor) { return std::vector<int>(tensor.size.p, tensor.size.p + tensor.dims); }

std::optional<std::span<const float>> f32_values(const Tensor& tensor) {
  if (tensor.type() != CV_32F || !tensor.isContinuous()) return std::nullopt;
  return std::span<const float>(tensor.ptr<float>(), tensor.total());
}

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;

fw::Result<std::vector<Tensor>> Plan::run(const std::vector<Tensor>& inputs) const {
  if (inputs.size() != impl_->inputs.size())
    return fw::fail("the model takes " + std::to_string(impl_->inputs.size()) + " inputs, not " +
                    std::to_string(inputs.size()));
  std::vector<Tensor> copies;
  std::lock_guard lock(impl_->run_lock);
  try {
    for (std::size_t i = 0; i < inputs.size(); ++i) impl_->net.setInput(inputs[i], impl_->inputs[i]);
    std::vector<cv::Mat> outputs;
    impl_->net.forward(outputs, impl_->outputs);
    // The outputs are the net's own buffers, overwritten by the next run.
    for (const auto& output : outputs) copies.push_back(output.clone());
  } catch (const cv::Exception& e) {
    return fw::fail(e.err);
  } catch (const std::exception& e) {
    return fw::fail(e.what());
  }
  return copies;
}

ModelBytes embedded_models() {
  return {kelvo_tracker_model("backbone.onnx"), kelvo_tracker_model("head.onnx")};
}

fw::Result<std::shared_ptr<const Plan>> load_backbone(std::string_view model, unsigned n) {
  if (n > static_cast<unsigned>(std::numeric_limits<int>::max())) return fw::fail("crop size out of range");
  int side = static_cast<int>(n);
  return make_plan(model, {"input"}, {"output"}, {{1, 3, side, side}}, true);
}

fw::Result<SharedModels> load_models(const ModelBytes& models) {
  // The head keeps the input shapes stored in its file; these are the ones it is run with.
  auto head = make_plan(models.head, {"input1", "input2"}, {"output1", "output2"},
                        {{1, 96, 8, 8}, {1, 96, 16, 16}}, false);
  if (!head) return fw::fail(load_failure + head.error());
  auto template_backbone = load_backbone(models.backbone, template_size);
  if (!template_backbone) return fw::fail(load_failure + template_backbone.error());
  auto search_backbone = load_backbone(models.backbone, search_size);
  if (!search_backbone) return fw::fail(load_failure + search_backbone.error());
  return std::make_shared<const TrackerModels>(
      TrackerModels{std::move(*template_backbone), std::move(*search_backbone), std::move(*head)});
}

fw::Result<SharedModels> TrackerModelsCell::get() const {
  std::call_once(once_, [this] { value_ = load_models(models_); });
  return value_;
}

const TrackerModelsCell& TRACKER_MODELS() {
  static const TrackerModelsCell* cell = new TrackerModelsCell(embedded_models());
  return *cell;
}

fw::Result<Tensor> crop_resized(const TrackFrame& frame, double cx, double cy, double side, unsigned n,
                                const std::array<float, 3>& pad) {
  const GrayImage& gray = frame.gray2;
  const std::size_t width = gray.width, height = gray.height;
  if (gray.data.size() < width * height) return fw::fail("the frame's grey level is smaller than its size");
  const std::uint8_t* color = nullptr;
  if (frame.color) {
    if (frame.color->size() < width * height * 3) return fw::fail("the frame's colour image is smaller than its size");
    color = frame.color->data();
  }
  if (n > static_cast<unsigned>(std::numeric_limits<int>::max())) return fw::fail("crop size out of range");
  const int size = static_cast<int>(n);

  Tensor tensor;
  try {
    tensor = Tensor({1, 3, size, size}, CV_32F, cv::Scalar(0));
  } catch (const cv::Exception& e) {
    return fw::fail(e.err);
  } catch (const std::exception& e) {
    return fw::fail(e.what());
  }

  double rounded = std::round(side);  // halves away from zero
  const double s = rounded >= 2 ? rounded : 2;
  const double c = (s + 1) / 2;
  const double x0 = std::floor(cx - c + 0.5), y0 = std::floor(cy - c + 0.5);

  // Source positions of the output columns (and rows): the whole pixel and the fraction towards the next.
  struct Sample {
    std::int64_t i;
    float f;
  };
  auto samples = [&](double origin) {
    std::vector<Sample> out(n);
    for (unsigned q = 0; q < n; ++q) {
      double v = std::clamp((q + 0.5) * s / n - 0.5, 0.0, s - 1) + origin;
      std::int32_t i = saturate_i32(std::floor(v));
      out[q] = {i, static_cast<float>(v - i)};
    }
    return out;
  };
  const std::vector<Sample> xs = samples(x0), ys = samples(y0);

  float* planes = tensor.ptr<float>();
  const std::size_t plane_size = std::size_t{n} * n;
  auto pixel = [&](std::int64_t x, std::int64_t y, int k) -> float {
    if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= width || static_cast<std::uint64_t>(y) >= height)
      return pad[k];
    std::size_t at = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
    return color ? color[at * 3 + k] : gray.data[at];
  };
  for (int k = 0; k < 3; ++k) {
    float* plane = planes + k * plane_size;
    for (unsigned r = 0; r < n; ++r) {
      const Sample sy = ys[r];
      for (unsigned q = 0; q < n; ++q) {
        const Sample sx = xs[q];
        float top = pixel(sx.i, sy.i, k) * (1 - sx.f) + pixel(sx.i + 1, sy.i, k) * sx.f;
        float bottom = pixel(sx.i, sy.i + 1, k) * (1 - sx.f) + pixel(sx.i + 1, sy.i + 1, k) * sx.f;
        plane[std::size_t{r} * n + q] = top * (1 - sy.f) + bottom * sy.f;
      }
    }
  }
  return tensor;
}

fw::Result<Tensor> template_features(const TrackerModels& models, const TrackFrame& frame, double cx, double cy,
                                     double side, const std::array<float, 3>& pad) {
  auto crop = crop_resized(frame, cx, cy, side, template_size, pad);
  if (!crop) return fw::fail(crop.error());
  auto outputs = models.template_backbone->run({*crop});
  if (!outputs) return fw::fail(outputs.error());
  if (outputs->empty()) return fw::fail("the template backbone gave no output");
  return std::move(outputs->front());
}

fw::Result<std::vector<Tensor>> search(const TrackerModels& models, const Tensor& template_features,
                                       const TrackFrame& frame, double cx, double cy, double side,
                                       const std::array<float, 3>& pad) {
  auto crop = crop_resized(frame, cx, cy, side, search_size, pad);
  if (!crop) return fw::fail(crop.error());
  auto features = models.search_backbone->run({*crop});
  if (!features) return fw::fail(features.error());
  if (features->empty()) return fw::fail("the search backbone gave no output");
  return models.head->run({template_features, features->front()});
}

}  // namespace kelvo::tracker::neural
