// Basic value types shared by the framework and the program: results, JSON, byte buffers, geometry.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace fw {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A command's value or its error text.
template <typename T>
using Result = tl::expected<T, std::string>;
using Error = tl::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

// A failed system call as the program reports it: the system's message, then " (os error N)".
inline std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// 8-bit RGBA, rows top-down, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
};

}  // namespace fw
