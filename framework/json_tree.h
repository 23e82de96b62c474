// JSON text to a value that remembers which members repeated a key of their object: the parser
// keeps one value per key, and some readers must refuse a repeated one.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace fw {

struct JsonTree {
  Json value;
  // JSON pointers ("/rect/x") of the members whose key occurred more than once in their object;
  // the last value is the one kept.
  std::set<std::string> repeated;
};

// The JSON pointer of member `key` of the value at `parent`.
std::string json_member_path(const std::string& parent, std::string_view key);

// Deeper than any document the program writes, and shallow enough that nothing built from the
// value (paths, dumps, the page's own parse) runs away with memory or the stack.
inline constexpr std::size_t json_depth_limit = 128;

// The parser's error text when the text is not JSON; "recursion limit exceeded" when arrays and
// objects nest deeper than `max_depth`, found before anything deeper is built.
Result<JsonTree> parse_json_tree(std::string_view text, std::size_t max_depth = json_depth_limit);

// A plain value under the same depth limit, for readers that need no repeated-key check.
Result<Json> parse_json_limited(std::string_view text, std::size_t max_depth = json_depth_limit);

}  // namespace fw
