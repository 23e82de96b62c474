// The UTF-8 check and its lossy repair.
#include "src/shell/files.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::files {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, CheckAndLossyFormAgreeOnEverySequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "/home/a b/x.mp4", "/home/a b/x.mp4"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a stray byte", "a\xFF" "b", "a" + fffd + "b"},
      {"a lone continuation byte", "\x80", fffd},
      {"a two-byte start at the end", "a\xC3", "a" + fffd},
      {"three-byte start cut short, then ASCII", "\xE2\x82" "A", fffd + "A"},
      {"four-byte start cut short at the end", "x\xF0\x9F\x98", "x" + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a start followed by a start", "\xC3\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy) << c.name;
    EXPECT_TRUE(is_valid_utf8(c.lossy)) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::files
