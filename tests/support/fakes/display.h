// A desktop in memory for platform/display.h's Display.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace platform {

// A desktop in memory: the monitors it lists and the colour of each desktop pixel.
class FakeDisplay final : public Display {
 public:
  using Pixel = std::function<std::array<std::uint8_t, 4>(std::int32_t x, std::int32_t y)>;
  explicit FakeDisplay(std::vector<Monitor> monitors, Pixel pixel = nullptr);
  fw::Result<std::vector<Monitor>> monitors() override;
  fw::Result<std::vector<fw::RgbaImage>> grab(const std::vector<Monitor>& monitors) override;

  std::vector<Monitor> listed;
  Pixel pixel;                                // nullptr: opaque mid grey everywhere
  std::optional<std::string> monitors_error;  // returned as is by monitors()
  std::optional<std::string> grab_error;      // returned as is by grab()
  int grabs = 0;
};

}  // namespace platform
