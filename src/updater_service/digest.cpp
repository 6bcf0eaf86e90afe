/*
 * Computes SHA-256 through OpenSSL in three ways: piece by piece with Sha256Stream, in one call
 * for bytes in memory, and from an open file descriptor. to_hex_lower turns a digest into text
 * that can be compared with a stored one.
 */
#include "updater_service/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace vorn::updater_service {

namespace {

constexpr std::size_t READ_BYTES = 65536;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xAF gives "a" (10) and then "f" (15).
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

// Ends the stream: OpenSSL allows no further update on the context after the final step.
Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256 sha256_of(std::string_view bytes) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Hashes the file from its first byte wherever the descriptor stands, and returns errno when a
// read fails. A context that cannot be set up is reported as ENOMEM.
std::expected<Sha256, int> sha256_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(ENOMEM);
  std::vector<unsigned char> buf(READ_BYTES);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position unchanged, so the caller can
    // go on using the file from where it stood.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Only a read of 0 bytes ends the loop; a short read does not. A file of 150,000 bytes may
    // come as 65,536, 65,536 and 18,928, then 0.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

}  // namespace vorn::updater_service
