#pragma once
// Small text helpers of the journal.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::commands::journal {

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// The first `max_chars` code points of UTF-8 text. Only the bytes of those
// characters are read.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// How many bytes at the start of `text` are ASCII (below 0x80). Inline: it
// runs on every text column the journal reads.
inline std::size_t ascii_prefix_length(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (const std::uint64_t high = word & 0x8080808080808080ULL; high != 0)
        return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
    }
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace vorn::commands::journal
