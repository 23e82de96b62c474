// Strict whole-number reads of parsed JSON values, shared by the settings and Rect readers.
#pragma once

#include <cstdint>

#include "framework/types.h"

namespace kelvo::json_read {

// A number written as decimal digits alone, at most `max`. The parser stores a literal with a
// minus sign as a signed integer and one without as an unsigned integer, so every signed integer,
// a signed zero included (that is "-0"), counts as negative. `type` names the field's width in
// the message ("u8", "u32", "u64").
fw::Result<std::uint64_t> read_unsigned(const fw::Json& value, std::uint64_t max, const char* type);

// An integer number within the signed 32-bit range.
fw::Result<std::int32_t> read_i32(const fw::Json& value);

}  // namespace kelvo::json_read
