/*
 * Walks bytes from left to right with one shared sequence decoder. Validation stops at the first
 * invalid sequence, while lossy decoding replaces it and goes on.
 */
#include "commands/fs/utf8.hpp"

#include <cstddef>

namespace vorn::commands::fs {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 when it is invalid; in
// that case `consumed` tells how many bytes form the maximal invalid subpart.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  auto b = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only. Raising lo after E0 and F0 excludes overlong
  // forms; lowering hi after ED excludes surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so one byte is consumed.
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      consumed = j - i;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[j]);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) {
      // The offending byte is left for the next round, as it may start a sequence itself: E2 82 41
      // consumes two bytes, then 41 is read as "A".
      consumed = j - i;
      return 0;
    }
  }
  consumed = need + 1;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, i, consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, i, consumed) == 0) {
      out += REPLACEMENT;
    } else {
      out.append(bytes.substr(i, consumed));
    }
    i += consumed;
  }
  return out;
}

}  // namespace vorn::commands::fs
