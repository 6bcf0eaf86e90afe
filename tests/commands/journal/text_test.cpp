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
