// test-labels: unit
#include "base/text/debug_quoted.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

using vorn::excerpt;
using vorn::EXCERPT_MAX_BYTES;

TEST(Excerpt, TextUpToTheLimitStaysWhole) {
  // The limit is inclusive. The last text is 198 letters plus a two-byte character, exactly 200
  // bytes, so the count is of bytes and not of characters. The quotes and the newline must come
  // back unescaped.
  for (const std::string text : {std::string(), std::string("/home/a b/\"q\"\n"), std::string(EXCERPT_MAX_BYTES, 'a'),
                                 std::string(EXCERPT_MAX_BYTES - 2, 'a') + "\u00e9"}) {
    EXPECT_EQ(excerpt(text), text);
  }
}

TEST(Excerpt, LongerTextKeepsItsStartAndGivesItsLength) {
  // The ellipsis and the length come on top of the limit, so a text one byte over it yields a
  // longer result than the input.
  EXPECT_EQ(excerpt(std::string(EXCERPT_MAX_BYTES + 1, 'a')),
            std::string(EXCERPT_MAX_BYTES, 'a') + "\u2026 (201 bytes)");
  const std::string huge = std::string(50 << 20, 'x');
  EXPECT_EQ(excerpt(huge), std::string(EXCERPT_MAX_BYTES, 'x') + "\u2026 (52428800 bytes)");
}

TEST(Excerpt, NoCharacterIsSplitAtTheCut) {
  struct Case {
    const char* name;
    std::string character;
  };
  // For the three-byte character `before` runs over 198 and 199. At 198 it fills bytes 198 to 200,
  // one past the cut, so the excerpt drops it whole and keeps 198 letters. The length is still
  // that of the full text, 198 + 3 + 50 = 251.
  for (const Case& c : {Case{"two bytes", "\u00e9"}, Case{"three bytes", "\u20ac"}, Case{"four bytes", "\U0001F511"}}) {
    // The character starts at every position that makes it straddle the cut.
    for (std::size_t before = EXCERPT_MAX_BYTES - c.character.size() + 1; before < EXCERPT_MAX_BYTES; ++before) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(before));
      const std::string text = std::string(before, 'a') + c.character + std::string(50, 'z');
      const std::string out = excerpt(text);
      EXPECT_EQ(out, std::string(before, 'a') + "\u2026 (" + std::to_string(text.size()) + " bytes)");
      EXPECT_TRUE(vorn::utf8_valid(out));
    }
    // Ending right at the cut, the character is kept.
    const std::string text = std::string(EXCERPT_MAX_BYTES - c.character.size(), 'a') + c.character + "z";
    EXPECT_TRUE(excerpt(text).starts_with(text.substr(0, EXCERPT_MAX_BYTES) + "\u2026 (")) << c.name;
  }
}

TEST(Excerpt, BytesThatAreNoUtf8AreCutAtMostThreeBytesEarly) {
  // No byte here starts a character, so stepping back to a boundary must stop by itself, after
  // three bytes: 200 - 3 = 197 are kept.
  const std::string stray(EXCERPT_MAX_BYTES + 10, '\x80');  // continuation bytes only
  EXPECT_EQ(excerpt(stray), std::string(EXCERPT_MAX_BYTES - 3, '\x80') + "\u2026 (210 bytes)");
}
