#pragma once
// Message digests as text.
#include <string>
#include <string_view>

namespace vorn {

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Keeps the crypto library's shared state until the process is gone. By
// default the library frees it from an exit handler, while threads that run
// to the end (a listener, a reader) may still draw random bytes or take a
// digest: they would then crash the orderly exit. Called first thing in a
// program's main, before anything else sets the library up.
void keep_crypto_state_until_exit();

}  // namespace vorn
