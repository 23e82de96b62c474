// Conversions of window-system numbers: truncation that saturates instead of overflowing, and
// 32-bit arithmetic that wraps as the placement rules count it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvo::numbers {

// Truncated toward zero and held to the 32-bit signed range; not a number gives 0.
inline std::int32_t truncate_i32(double value) {
  using limits = std::numeric_limits<std::int32_t>;
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(limits::max())) return limits::max();
  if (value <= static_cast<double>(limits::min())) return limits::min();
  return static_cast<std::int32_t>(value);
}

// Truncated toward zero and held to 0 … 4294967295; not a number gives 0.
inline std::uint32_t truncate_u32(double value) {
  using limits = std::numeric_limits<std::uint32_t>;
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(limits::max())) return limits::max();
  return static_cast<std::uint32_t>(value);
}

// The low 32 bits as a signed number, as 32-bit arithmetic that wraps gives them.
inline std::int32_t wrap_i32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}  // namespace kelvo::numbers
