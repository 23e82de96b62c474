// The JSON reader that notes repeated keys: where a repeat is reported, which value is kept, and
// the depth limit that stops a deep document before it is built.
#include "framework/json_tree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(JsonTree, RepeatedKeysAreNamedByTheirPointerAndTheLastValueIsKept) {
  struct Case {
    const char* text;
    std::set<std::string> repeated;
  } cases[] = {
      {R"({"a": 1, "b": 2})", {}},
      {R"({"a": 1, "a": 2})", {"/a"}},
      {R"({"rect": {"x": 1, "y": 2, "x": 3}})", {"/rect/x"}},
      {R"({"list": [{"k": 1}, {"k": 1, "k": 2}]})", {"/list/1/k"}},
      {R"([[], [{"deep": {"z": 0, "z": 0}}]])", {"/1/0/deep/z"}},
      // A key's own "~" and "/" are escaped as a pointer spells them.
      {R"({"a/b": 1, "a/b": 2, "m~n": 1, "m~n": 2})", {"/a~1b", "/m~0n"}},
      // The same key in two objects is no repeat; an empty key can be one.
      {R"({"p": {"k": 1}, "q": {"k": 1}, "": 1, "": 2})", {"/"}},
      {R"({"a": {"x": 1}, "a": {"y": 2}})", {"/a"}},
  };
  for (const auto& c : cases) {
    auto tree = fw::parse_json_tree(c.text);
    ASSERT_TRUE(tree) << c.text << ": " << tree.error();
    EXPECT_EQ(tree->repeated, c.repeated) << c.text;
  }
  auto kept = fw::parse_json_tree(R"({"rect": {"x": 1, "y": 2, "x": 3}, "a": {"x": 1}, "a": {"y": 2}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value["rect"]["x"], 3);
  EXPECT_EQ(kept->value["a"], fw::Json::parse(R"({"y": 2})"));
  // The value is the document as the plain parser reads it, members in their order.
  const char* text = R"({"z": [1, -2, 3.5, "s", true, null, {}], "a": {"b": []}})";
  EXPECT_EQ(fw::parse_json_tree(text)->value, fw::Json::parse(text));
  EXPECT_EQ(fw::parse_json_tree(text)->value.begin().key(), "z");
}

TEST(JsonTree, NestingBeyondTheLimitIsRefusedWhateverItsDepth) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(fw::parse_json_tree(nested(fw::json_depth_limit)));
  for (std::size_t depth : {fw::json_depth_limit + 1, std::size_t{1'000'000}}) {
    auto refused = fw::parse_json_tree(nested(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(), "recursion limit exceeded") << depth;
  }
  // Objects count as arrays do, and a limit of the caller's own holds.
  EXPECT_TRUE(fw::parse_json_limited(R"({"a": {"b": 1}})", 2));
  EXPECT_EQ(fw::parse_json_limited(R"({"a": {"b": {}}})", 2).error(), "recursion limit exceeded");
  EXPECT_EQ(fw::parse_json_limited("[[[]]]", 2).error(), "recursion limit exceeded");
  EXPECT_TRUE(fw::parse_json_limited("7", 0));
}

TEST(JsonTree, TextThatIsNotOneJsonValueIsRefusedWithTheParsersWords) {
  for (const char* text : {"", "{", R"({"a": 1,})", "[1] [2]", "{} x", "nul", "\"\xFF\""}) {
    auto refused = fw::parse_json_tree(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().find("parse error"), std::string::npos) << text << ": " << refused.error();
    EXPECT_FALSE(fw::parse_json_limited(text)) << text;
  }
  auto ok = fw::parse_json_limited(" \n[1, 2] \n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, fw::Json::parse("[1, 2]"));
}

}  // namespace
