// Semantic versions: what reads as one, their order, and which published version is offered.
#include "framework/semver.h"

#include <gtest/gtest.h>

namespace {

using fw::semver::compare;
using fw::semver::parse;

TEST(Semver, ReadsOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.4.0", true},         {"1.2.3", true},           {"10.20.30", true},
      {"1.0.0-alpha", true},   {"1.0.0-alpha.1", true},   {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true}, {"1.0.0+20130313144700", true}, {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},     {"18446744073709551615.0.0", true},
      {"", false},             {"1", false},              {"1.2", false},
      {"1.2.3.4", false},      {"v1.2.3", false},         {" 1.2.3", false},
      {"1.2.3 ", false},       {"01.2.3", false},         {"1.02.3", false},
      {"1.2.03", false},       {"1.2.3-", false},         {"1.2.3+", false},
      {"1.2.3-01", false},     {"1.2.3-a..b", false},     {"1.2.3-a_b", false},
      {"1.2.3+a..b", false},   {"-1.2.3", false},         {"1.-2.3", false},
      {"18446744073709551616.0.0", false}, {"1.2.x", false}, {"1..3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
  auto v = parse("1.0.0-beta.11+exp.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "11"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "5"}));
  EXPECT_EQ(v->text, "1.0.0-beta.11+exp.5");
}

TEST(Semver, PrecedenceFollowsTheStandardChain) {
  // Each one sorts strictly before the next.
  const char* chain[] = {"0.4.0-rc.1", "0.4.0",        "0.4.1",         "0.10.0",      "1.0.0-0",
                         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "2.0.0",       "2.1.0",
                         "2.1.1",      "10.0.0"};
  for (std::size_t i = 0; i < std::size(chain); ++i)
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      int expected = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(compare(*parse(chain[i]), *parse(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  EXPECT_EQ(compare(*parse("1.0.0+build.1"), *parse("1.0.0+build.2")), 0);
  EXPECT_EQ(compare(*parse("1.0.0-a+x"), *parse("1.0.0-a")), 0);
}

TEST(Semver, OfferRule) {
  struct Case {
    const char* published;
    const char* running;
    bool allow_downgrades;
    bool offered;
  } cases[] = {
      {"0.5.0", "0.4.0", false, true},         {"0.4.1", "0.4.0", false, true},
      {"0.4.0", "0.4.0", false, false},        {"0.3.9", "0.4.0", false, false},
      {"0.4.0-rc.1", "0.4.0", false, false},   {"0.5.0-beta.1", "0.4.0", false, true},
      {"0.4.0+rebuild", "0.4.0", false, false}, {"1.0.0", "0.4.0", false, true},
      {"0.3.9", "0.4.0", true, true},          {"0.4.0", "0.4.0", true, false},
      {"0.5.0", "0.4.0", true, true},          {"0.4.0-rc.1", "0.4.0", true, true},
      {"0.4.0+rebuild", "0.4.0", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::semver::offered(*parse(c.published), *parse(c.running), c.allow_downgrades), c.offered)
        << c.published << " over " << c.running << (c.allow_downgrades ? " with downgrades" : "");
}

}  // namespace
