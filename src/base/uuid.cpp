/*
 * Fills 16 bytes from the kernel's random source, sets the fixed bits and writes them as
 * hexadecimal.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace vorn {

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it continues where it
  // stopped.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("random source failed while making a UUID");
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Leaves 80 to BF, so this group starts with 8, 9, a or b: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes after bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[b[i] >> 4];
    out += HEX[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vorn
