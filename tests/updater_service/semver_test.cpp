// test-labels: unit
// Our semantic versions: what parses, the reasons for what does not, and the
// order the boot action and the check rely on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_service/semver.hpp"

using vorn::updater_service::compare;
using vorn::updater_service::parse_semver;

// Checks version parsing and ordering on plain strings, with no files or shared state.
// parse_semver gives either the separate parts or a text saying why it refused, and the ordering
// tests pass parsed values on to the operators and to compare.
TEST(SemVerParse, ValidVersionsKeepEveryPart) {
  auto v = parse_semver("1.22.333-beta.1+build.007");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.007");
  EXPECT_EQ(v->to_string(), "1.22.333-beta.1+build.007");
  // These sit at the edges of the rules: the largest 64-bit number, a lone 0 as pre-release, "0a",
  // which may start with zero because it is not a number, and a pre-release that is just "-".
  for (const char* ok : {"0.0.0", "0.1.19", "18446744073709551615.0.0", "1.0.0-0", "1.0.0-x-y.0a", "1.0.0+0.0",
                         "1.0.0-rc.1+exp.sha.5114f85", "1.0.0--"}) {
    EXPECT_TRUE(parse_semver(ok)) << ok;
  }
}

TEST(SemVerParse, RefusalsSayWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // 18446744073709551616 is one above the 64-bit maximum and must be refused, not wrapped to 0.
  // "-01" fails although "+build.007" parses above: the leading-zero rule covers pre-release
  // numbers, not build metadata.
  const std::vector<Case> cases = {
      {"", "empty string, expected a semver version"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1", "unexpected end of input while parsing major version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.3-", "empty identifier segment in pre-release"},
      {"1.2.3-a..b", "empty identifier segment in pre-release"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-a/b", "unexpected character '/' in pre-release"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.reason) << c.text;
  }
}

TEST(SemVerOrder, EachPairInAscendingOrder) {
  // Every version is lower than the one after it.
  const std::vector<const char*> ascending = {
      "0.1.18",        "0.1.19",        "0.1.20",     "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta",
      "0.2.0-beta",    "0.2.0-beta.1",  "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1", "0.2.0",
      "0.2.0+build.1", "0.2.0+build.2", "0.2.0+build.10", "0.2.0+x",   "0.10.0",        "1.0.0"};
  // Compares neighbours in both directions. Numeric parts compare as numbers, so beta.2 is below
  // beta.11, and build metadata counts too: 0.2.0 is below 0.2.0+build.1.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(*b > *a) << ascending[i + 1] << " > " << ascending[i];
  }
  // Both builds have the value 7, so the leading zeros break the tie and the longer text ranks
  // higher.
  EXPECT_TRUE(compare(*parse_semver("1.0.0+007"), *parse_semver("1.0.0+7")) > 0);
  EXPECT_TRUE(compare(*parse_semver("0.2.0"), *parse_semver("0.2.0")) == 0);
}
