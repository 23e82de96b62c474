// The Rect reader and writer.
#include "src/shell/rect.h"

#include <array>
#include <string>

#include "framework/args.h"
#include "src/shell/json_read.h"

namespace kelvo {

namespace {

constexpr std::array<const char*, 4> keys{"x", "y", "w", "h"};

// Reads the field at position i (x, y, w, h) into the rectangle.
fw::Result<void> read_field(Rect& r, std::size_t i, const fw::Json& v) {
  if (i < 2) {
    auto n = json_read::read_i32(v);
    if (!n) return fw::fail(n.error());
    (i == 0 ? r.x : r.y) = *n;
  } else {
    auto n = json_read::read_unsigned(v, UINT32_MAX, "u32");
    if (!n) return fw::fail(n.error());
    (i == 2 ? r.w : r.h) = static_cast<std::uint32_t>(*n);
  }
  return {};
}

}  // namespace

fw::Result<Rect> deserialize_rect(const fw::Json& value, const std::set<std::string>& repeated) {
  Rect r;
  if (value.is_object()) {
    for (const char* key : keys)
      if (repeated.contains(key)) return fw::fail(std::string("duplicate field `") + key + "`");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = value.find(keys[i]);
      if (it == value.end()) return fw::fail(std::string("missing field `") + keys[i] + "`");
      if (auto read = read_field(r, i, *it); !read) return fw::fail(read.error());
    }
    return r;
  }
  if (value.is_array()) {
    const std::string length = std::to_string(value.size());
    if (value.size() < keys.size()) return fw::fail("invalid length " + length + ", expected struct Rect with 4 elements");
    if (value.size() > keys.size()) return fw::fail("invalid length " + length + ", expected fewer elements in array");
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto read = read_field(r, i, value[i]); !read) return fw::fail(read.error());
    return r;
  }
  return fw::fail("invalid type: " + fw::detail::type_name(value) + ", expected struct Rect");
}

fw::Json to_json(const Rect& rect) {
  return fw::Json{{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}};
}

}  // namespace kelvo
