// The command channel's argument readers: the types, ranges and error texts commands rely on.
#include "framework/args.h"

#include <gtest/gtest.h>

namespace {

using fw::Json;

fw::Invoke call_with(const char* json) {
  fw::Invoke call;
  call.command = "overlay_info";
  call.payload = Json::parse(json);
  return call;
}

TEST(Args, WholeNumbersKeepToTheirRange) {
  struct Case {
    const char* body;
    bool u64, i32, u32;
  } cases[] = {
      {R"({"v": 0})", true, true, true},
      {R"({"v": -1})", false, true, false},
      {R"({"v": 1.5})", false, false, false},
      {R"({"v": "0"})", false, false, false},
      {R"({"v": null})", false, false, false},
      {R"({"v": 2147483647})", true, true, true},
      {R"({"v": 2147483648})", true, false, true},
      {R"({"v": -2147483648})", false, true, false},
      {R"({"v": 4294967295})", true, false, true},
      {R"({"v": 4294967296})", true, false, false},
      {R"({"v": 18446744073709551615})", true, false, false},
  };
  for (const auto& c : cases) {
    auto call = call_with(c.body);
    EXPECT_EQ(fw::arg<std::uint64_t>(call, "v").has_value(), c.u64) << c.body;
    EXPECT_EQ(fw::arg<std::int32_t>(call, "v").has_value(), c.i32) << c.body;
    EXPECT_EQ(fw::arg<std::uint32_t>(call, "v").has_value(), c.u32) << c.body;
  }
  EXPECT_EQ(*fw::arg<std::int32_t>(call_with(R"({"v": -5})"), "v"), -5);
}

TEST(Args, ErrorsNameTheCommandAndTheKey) {
  auto missing = fw::arg<std::uint64_t>(call_with("{}"), "index");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("invalid args `index` for command `overlay_info`: ", 0), 0u) << missing.error();

  auto wrong = fw::arg<std::string>(call_with(R"({"id": 3})"), "id");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected a string"), std::string::npos);

  fw::Invoke raw;
  raw.command = "store_load";
  raw.payload = fw::Bytes{1, 2, 3};
  auto from_raw = fw::arg<std::string>(raw, "id");
  ASSERT_FALSE(from_raw);
  EXPECT_EQ(from_raw.error().rfind("invalid args `id` for command `store_load`", 0), 0u);
}

TEST(Args, OptionalBooleanTreatsNullAndMissingAsFalse) {
  EXPECT_EQ(*fw::arg_optional_bool(call_with("{}"), "object"), false);
  EXPECT_EQ(*fw::arg_optional_bool(call_with(R"({"object": null})"), "object"), false);
  EXPECT_EQ(*fw::arg_optional_bool(call_with(R"({"object": true})"), "object"), true);
  EXPECT_FALSE(fw::arg_optional_bool(call_with(R"({"object": 1})"), "object"));
  // Other keys are ignored; floats accept integers too.
  EXPECT_EQ(*fw::arg<double>(call_with(R"({"anchorMs": 12, "extra": "x"})"), "anchorMs"), 12.0);
}

}  // namespace
