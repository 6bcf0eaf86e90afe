// test-labels: unit
#include <gtest/gtest.h>

#include "commands/journal/db.hpp"
#include "commands/journal/text.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

using namespace vorn::commands::journal;

TEST(JournalText, Utf8Validation) {
  const std::string ascii(37, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {ascii, true},
      {ascii + "\u00e9\u20ac\U0001F600" + ascii, true},
      {ascii + "\xC3", false},              // cut two-byte character at the end
      {ascii + "\xC3(" + ascii, false},     // bad continuation after a long ASCII run
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // beyond U+10FFFF
      {std::string(8, 'x') + "\xFF", false},
      {std::string(15, 'x') + "\x80" + std::string(8, 'y'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::utf8_valid(c.text), c.valid) << c.text.size();
}

TEST(JournalText, BlankTruncateAndPreview) {
  EXPECT_TRUE(vorn::is_blank(""));
  EXPECT_TRUE(vorn::is_blank(" \t\n\u00a0\u3000\u2028"));
  EXPECT_FALSE(vorn::is_blank(" x "));
  EXPECT_FALSE(vorn::is_blank("\u200b"));  // zero-width space is no white space

  EXPECT_EQ(truncate_utf8("abc", 3), "abc");
  EXPECT_EQ(truncate_utf8("ab\u00e9", 3), "ab");
  EXPECT_EQ(truncate_utf8("a\u20ac", 3), "a");
  EXPECT_EQ(truncate_utf8("a\u20ac", 4), "a\u20ac");

  EXPECT_EQ(first_chars("\u20ac\u20acx", 2), "\u20ac\u20ac");
  EXPECT_EQ(first_chars("short", 200), "short");
  EXPECT_EQ(first_chars("\U0001F600ab", 1), "\U0001F600");
}

TEST(JournalText, FirstCharsCountsCharactersNotBytes) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(500, 'a'), 200, std::string(200, 'a')},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {"abc", 0, ""},
      // More bytes than the limit, fewer characters: all of it.
      {repeat("\u20ac", 150), 200, repeat("\u20ac", 150)},
      {repeat("\u00e9", 300), 200, repeat("\u00e9", 200)},
      // The last character taken is a four-byte one right after an ASCII run.
      {std::string(199, 'x') + "\U0001F600" + std::string(50, 'y'), 200, std::string(199, 'x') + "\U0001F600"},
      // An ASCII run that ends inside a block of sixteen bytes.
      {std::string(17, 'x') + repeat("\u20ac", 300), 200, std::string(17, 'x') + repeat("\u20ac", 183)},
      {repeat("a\u00e9\u20ac\U0001F600", 100), 7, "a\u00e9\u20ac\U0001F600a\u00e9\u20ac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.max_chars), c.expected) << c.text.size() << " bytes, " << c.max_chars;
  }
}

TEST(JournalText, AsciiPrefixLength) {
  for (std::size_t at : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    std::string text = std::string(at, 'a') + "\xC3\xA9" + std::string(40, 'b');
    EXPECT_EQ(ascii_prefix_length(text), at);
    EXPECT_EQ(ascii_prefix_length(std::string(at, 'a')), at);
  }
  EXPECT_EQ(ascii_prefix_length(std::string(20, '\x7f') + "\x80"), 20u);
}
