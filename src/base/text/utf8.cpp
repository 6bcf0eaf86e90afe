/*
 * Validates, repairs, measures and decodes UTF-8. One sequence check, valid_sequence, decides what
 * is well formed for all but utf8_next_code_point, which trusts its caller and only combines bits.
 * The callers step by the length it returns, or by `bad` where they replace an invalid prefix.
 */
#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid prefix to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only; later bytes take the full range 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // A lower second byte would be an overlong form of a character that fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    // F4 90 and above would lie beyond U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A lone continuation byte, C0 or C1 (overlong only), or F5 and above: one bad byte.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // The byte that does not fit is left for the next step. E2 82 41 fails at k = 2, so two
      // bytes become one U+FFFD and "A" is kept.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Most text is well formed: one quick pass, one copy.
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// `i` must be less than the size of `bytes`: the lead byte is read without a check.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  size_t bad = 1;
  return valid_sequence(bytes, i, bad);
}

bool utf8_valid(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // A set high bit in any of the eight bytes means non-ASCII; the sequence check then takes
      // over for one character.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop may have ended exactly at the end, where no lead byte is left to read.
    if (i >= n) break;
    size_t bad = 1;
    size_t len = valid_sequence(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 1;
    size_t len = valid_sequence(text, i, bad);
    if (len == 0) return std::nullopt;
    // Four-byte sequences are exactly the characters from U+10000 up, which take a surrogate pair.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

char32_t utf8_next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  for (int k = 1; k < len && i + k < text.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace vorn
