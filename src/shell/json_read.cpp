// Whole-number reads with messages naming what was found and what was expected.
#include "src/shell/json_read.h"

#include "framework/args.h"

namespace kelvo::json_read {

fw::Result<std::uint64_t> read_unsigned(const fw::Json& value, std::uint64_t max, const char* type) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return fw::fail("invalid value: integer `" + value.dump() + "`, expected " + type);
  }
  if (value.is_number_integer()) {
    std::string shown = value.get<std::int64_t>() == 0 ? "-0" : value.dump();
    return fw::fail("invalid value: integer `" + shown + "`, expected " + type);
  }
  return fw::fail("invalid type: " + fw::detail::type_name(value) + ", expected " + type);
}

fw::Result<std::int32_t> read_i32(const fw::Json& value) {
  auto n = fw::read_i64_in(value, INT32_MIN, INT32_MAX, "i32");
  if (!n) return fw::fail(n.error());
  return static_cast<std::int32_t>(*n);
}

}  // namespace kelvo::json_read
