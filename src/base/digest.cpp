/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the result as lower-case
 * hexadecimal, so the text is twice the digest's length.
 */
#include "base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vorn {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xa7 gives "a", then "7".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha1()); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

void keep_crypto_state_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace vorn
