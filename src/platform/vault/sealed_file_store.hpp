#pragma once
// The fallback backend for machines without a Secret Service: every entry in
// one file, "vault.sealed", in the profile folder, sealed with libsodium's
// XChaCha20-Poly1305 (the format header is the associated data). Its 32-byte
// random key lives beside it in "vault.key" (mode 0600). Both files are
// written atomically (temporary sibling, fsync, rename or link). A sealed
// file whose key is missing is refused: nothing is read from it and nothing
// overwrites it. A sealed file that fails authentication is refused to the
// call that finds it and moved aside, kept as "vault.sealed.damaged-<UTC
// time>" (a warning in the log names it); later calls start a fresh store.
#include <filesystem>
#include <memory>

#include "platform/vault/credential_store.hpp"

namespace vorn::platform::vault {

inline constexpr std::string_view SEALED_FILE_NAME = "vault.sealed";
inline constexpr std::string_view SEALED_KEY_FILE_NAME = "vault.key";

std::shared_ptr<CredentialStore> make_sealed_file_store(std::filesystem::path folder);

}  // namespace vorn::platform::vault
