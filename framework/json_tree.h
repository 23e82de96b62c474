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

// The parser's error text when the text is not JSON.
Result<JsonTree> parse_json_tree(std::string_view text);

}  // namespace fw
