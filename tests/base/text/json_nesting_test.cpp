// test-labels: unit
#include "base/text/json_nesting.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"", 0, false},
      {"5", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      // Siblings do not add up.
      {"[[],[],[[]]]", 3, false},
      {"[[],[],[[]]]", 2, true},
      // Brackets inside strings, escaped quotes and backslashes.
      {R"(["[[[[{{{{"])", 1, false},
      {R"(["\"[[[[", "]"])", 1, false},
      {R"(["\\", [[]]])", 2, true},
      {R"(["\\\"[[", []])", 2, false},
      // Closing brackets without opening ones do not lower the count below zero.
      {"]]]][[", 1, true},
      // An unterminated string hides the rest.
      {R"(["[[[[)", 1, false},
      {R"(["\)", 1, false},
      {arrays(512), 512, false},
      {arrays(513), 512, true},
      {"[" + arrays(100000), 512, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::json_nests_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " limit " << c.limit;
  }
  EXPECT_EQ(vorn::MAX_MESSAGE_NESTING, 512u);
  EXPECT_FALSE(vorn::json_nests_deeper_than(arrays(512)));
  EXPECT_TRUE(vorn::json_nests_deeper_than(arrays(513)));
}

TEST(JsonNesting, AgreesWithTheParsedDepthOfValidJson) {
  // The depth a parser sees, computed on the value.
  std::function<std::size_t(const nlohmann::json&)> depth = [&](const nlohmann::json& v) -> std::size_t {
    if (!v.is_structured()) return 0;
    std::size_t inner = 0;
    for (const auto& e : v) inner = std::max(inner, depth(e));
    return inner + 1;
  };
  for (const char* text : {R"({"k":"[{","l":[1,{"m":["]"]}],"n":{}})", R"([[["\\"],"\"]"],{"a":{"b":{}}}])",
                           R"("}}}}")", R"({"a\"[":[[[]]]})"}) {
    auto v = nlohmann::json::parse(text);
    std::size_t d = depth(v);
    EXPECT_FALSE(vorn::json_nests_deeper_than(text, d)) << text;
    if (d > 0) {
      EXPECT_TRUE(vorn::json_nests_deeper_than(text, d - 1)) << text;
    }
  }
}

}  // namespace
