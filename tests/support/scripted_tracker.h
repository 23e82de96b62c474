// A tracker for the tracking tests whose every sample names its frame, and tasks started by hand:
// what the tracking job and the editor's tracking requests are tested with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/tracker/tracking_job.h"
#include "tests/support/track_master.h"

namespace trackscript {

using kelvo::tracker::CancelFlag;
using kelvo::tracker::frame_cache_budget;
using kelvo::tracker::PassTracker;
using kelvo::tracker::StartTask;
using kelvo::tracker::TrackBox;
using kelvo::tracker::TrackFrame;
using kelvo::tracker::TrackingSetup;
using kelvo::tracker::TrackStep;
using trackmaster::time_of;

struct Step {
  bool forward = false;
  double t = 0;
};

// What the scripted tracker logs and does on request.
struct Script {
  std::vector<Step> steps;
  std::optional<std::string> init_error;
  std::function<void()> init_throws;
  // Called before each step; a text fails that step.
  std::function<std::optional<std::string>(const Step&)> on_step;
};

// dx is the frame's time less the anchor's, so each frame tracked leaves a sample of its own.
class ScriptedTracker final : public PassTracker {
 public:
  ScriptedTracker(std::shared_ptr<Script> script, double anchor_t, bool forward)
      : script_(std::move(script)), anchor_t_(anchor_t), forward_(forward) {}
  std::unique_ptr<PassTracker> clone() const override {
    return std::make_unique<ScriptedTracker>(script_, anchor_t_, true);
  }
  fw::Result<TrackStep> step(const TrackFrame& frame) override {
    const Step step{forward_, frame.t};
    script_->steps.push_back(step);
    if (script_->on_step)
      if (auto error = script_->on_step(step)) return fw::fail(*error);
    return TrackStep{frame.t - anchor_t_, 0, 1, 1, true};
  }

 private:
  std::shared_ptr<Script> script_;
  double anchor_t_;
  bool forward_;
};

inline TrackingSetup scripted(const std::shared_ptr<Script>& script, std::uint64_t budget = frame_cache_budget) {
  return {[script](const TrackFrame& frame, const TrackBox&, bool) -> fw::Result<std::unique_ptr<PassTracker>> {
            if (script->init_throws) script->init_throws();
            if (script->init_error) return fw::fail(*script->init_error);
            return std::make_unique<ScriptedTracker>(script, frame.t, false);
          },
          budget};
}

// The wire form of the scripted tracker's samples for frames first..last around `anchor`.
inline std::vector<double> scripted_wire(int first, int last, int anchor) {
  std::vector<double> out;
  for (int i = first; i <= last; ++i)
    out.insert(out.end(), {std::round(time_of(i) * 10) / 10, time_of(i) - time_of(anchor), 0, 1, 1, 1});
  return out;
}

inline CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Tasks started by hand, one at a time, as a test says.
struct HandStarted {
  std::deque<std::function<void()>> tasks;
  StartTask starter() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_next() {
    ASSERT_FALSE(tasks.empty());
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
  }
  void drain() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      try {
        task();
      } catch (...) {
      }
    }
  }
};

}  // namespace trackscript
