// A screen in memory for platform/screen_recording.h's RecordingScreen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/screen_recording.h"

namespace platform {

// A screen in memory.
class FakeRecordingScreen final : public RecordingScreen {
 public:
  FakeRecordingScreen(std::uint32_t w, std::uint32_t h, std::size_t stride);
  bool refresh() override;
  const std::uint8_t* pixels() const override { return image.data(); }
  std::size_t stride() const override { return stride_; }
  std::optional<CursorReading> cursor(const std::function<bool(unsigned long)>& known) override;

  std::vector<std::uint8_t> image;     // what pixels() shows
  std::vector<std::uint8_t> next;      // what the next successful refresh() puts there (when not empty)
  bool refresh_fails = false;
  std::optional<CursorReading> reading;  // the cursor; its image is left out when known
  int refreshes = 0;
  int images_given = 0;

 private:
  std::size_t stride_;
};

}  // namespace platform
