#pragma once
// Debian's `minisign` for tests: a key pair without a password, and
// signatures of files (prehashed, or the legacy form), as a release signs
// its installers.
#include <filesystem>
#include <string>

namespace vorn::test {

struct MinisignKeyPair {
  std::filesystem::path public_key;  // "<name>.pub"
  std::filesystem::path secret_key;  // "<name>.sec"
};

// `minisign -G -W` into `folder`. Fails the test when it cannot.
MinisignKeyPair minisign_generate(const std::filesystem::path& folder, const std::string& name);

// `minisign -S` of `file` with `trusted_comment` (`legacy`: -l, Ed25519 over
// the file itself); answers the signature file's text.
std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy = false);

// Standard Base64 of `bytes`, as the release settings carry the key and
// signature files.
std::string base64_of(const std::string& bytes);

}  // namespace vorn::test
