// The Rect reader's two shapes, its number rules and its messages, and the writer's key order.
#include "src/shell/rect.h"

#include <gtest/gtest.h>

namespace {

using fw::Json;
using kelvo::Rect;

TEST(RectReader, ReadsBothShapesAndRefusesEverythingElse) {
  struct Case {
    const char* json;
    Rect rect;          // when accepted
    const char* error;  // nullptr when accepted
  } cases[] = {
      {R"({"x": 1, "y": -2, "w": 3, "h": 4})", {1, -2, 3, 4}, nullptr},
      {R"({"h": 4, "w": 3, "extra": null, "y": 2, "x": 1})", {1, 2, 3, 4}, nullptr},
      {"[1, 2, 3, 4]", {1, 2, 3, 4}, nullptr},
      {"[-2147483648, 2147483647, 4294967295, 0]", {INT32_MIN, INT32_MAX, UINT32_MAX, 0}, nullptr},
      {R"({"y": 2, "h": 4})", {}, "missing field `x`"},
      {R"({"x": 1, "y": 2, "h": 4})", {}, "missing field `w`"},
      {"[1, 2, 3]", {}, "invalid length 3, expected struct Rect with 4 elements"},
      {"[]", {}, "invalid length 0, expected struct Rect with 4 elements"},
      {"[1, 2, 3, 4, 5]", {}, "invalid length 5, expected fewer elements in array"},
      {R"({"x": 1.5, "y": 2, "w": 3, "h": 4})", {}, "invalid type: floating point `1.5`, expected i32"},
      {R"({"x": 1, "y": 2, "w": 1e2, "h": 4})", {}, "invalid type: floating point `100.0`, expected u32"},
      {R"({"x": 1, "y": 2, "w": 3.0, "h": 4})", {}, "invalid type: floating point `3.0`, expected u32"},
      {R"({"x": 1, "y": 2, "w": -1, "h": 4})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"x": 1, "y": 2, "w": 3, "h": -0})", {}, "invalid value: integer `-0`, expected u32"},
      {R"({"x": 1, "y": 2, "w": 4294967296, "h": 4})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"x": 2147483648, "y": 2, "w": 3, "h": 4})", {}, "invalid value: integer `2147483648`, expected i32"},
      {"[1, -2147483649, 3, 4]", {}, "invalid value: integer `-2147483649`, expected i32"},
      {R"({"x": "1", "y": 2, "w": 3, "h": 4})", {}, "invalid type: string \"1\", expected i32"},
      {"[1, 2, null, 4]", {}, "invalid type: null, expected u32"},
      {"null", {}, "invalid type: null, expected struct Rect"},
      {"true", {}, "invalid type: boolean `true`, expected struct Rect"},
      {"7", {}, "invalid type: integer `7`, expected struct Rect"},
      {R"("0,0,1,1")", {}, "invalid type: string \"0,0,1,1\", expected struct Rect"},
  };
  for (const auto& c : cases) {
    auto read = kelvo::deserialize_rect(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, c.rect) << c.json;
    }
  }
}

TEST(RectWriter, WritesTheFourKeysInOrder) {
  EXPECT_EQ(kelvo::to_json(Rect{-5, 6, 7, 4294967295u}).dump(), R"({"x":-5,"y":6,"w":7,"h":4294967295})");
  // What the writer gives, the reader takes back.
  Rect r{INT32_MIN, 0, 0, UINT32_MAX};
  EXPECT_EQ(*kelvo::deserialize_rect(Json::parse(kelvo::to_json(r).dump())), r);
}

}  // namespace
