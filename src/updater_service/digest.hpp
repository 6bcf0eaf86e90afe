#pragma once
// SHA-256 of installer bytes, in memory or read from an open file.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::updater_service {

using Sha256 = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal text, two digits per byte in byte order.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

Sha256 sha256_of(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view piece);
  Sha256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Reads the open file `fd` from its start to its end in 64 KiB reads with one
// buffer (never the whole file in memory); the errno of a failed read.
std::expected<Sha256, int> sha256_of_fd(int fd);

}  // namespace vorn::updater_service
