// The JSON reader that notes repeated keys, over the parser's SAX interface.
#include "framework/json_tree.h"

#include <utility>
#include <vector>

namespace fw {

namespace {

class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  JsonTree tree;

  bool null() { return add(Json()); }
  bool boolean(bool b) { return add(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return add(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return add(Json(n)); }
  bool number_float(Json::number_float_t n, const std::string&) { return add(Json(n)); }
  bool string(std::string& s) { return add(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Open& top = stack_.back();
    if (top.node->contains(k)) tree.repeated.insert(json_member_path(top.path, k));
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
  std::string error;

 private:
  struct Open {
    Json* node;
    std::string path;
    std::string key;
  };

  std::pair<Json*, std::string> place(Json value) {
    if (stack_.empty()) {
      tree.value = std::move(value);
      return {&tree.value, ""};
    }
    Open& top = stack_.back();
    if (top.node->is_array()) {
      std::string path = top.path + "/" + std::to_string(top.node->size());
      top.node->push_back(std::move(value));
      return {&top.node->back(), path};
    }
    Json& slot = (*top.node)[top.key];
    slot = std::move(value);
    return {&slot, json_member_path(top.path, top.key)};
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      error = "recursion limit exceeded";
      return false;
    }
    auto [node, path] = place(std::move(container));
    stack_.push_back({node, std::move(path), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Open> stack_;
};

}  // namespace

std::string json_member_path(const std::string& parent, std::string_view key) {
  std::string path = parent + "/";
  for (char c : key) {
    if (c == '~') path += "~0";
    else if (c == '/') path += "~1";
    else path += c;
  }
  return path;
}

Result<JsonTree> parse_json_tree(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder(max_depth);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
      return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return std::move(builder.tree);
}

Result<Json> parse_json_limited(std::string_view text, std::size_t max_depth) {
  auto tree = parse_json_tree(text, max_depth);
  if (!tree) return fail(tree.error());
  return std::move(tree->value);
}

}  // namespace fw
