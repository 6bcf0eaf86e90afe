#pragma once
// The vault operations: read, store and remove one text under a key in the
// credential store of the session (service "com.vorn.app", the key as the
// account, exactly as given; a key with a NUL in it is refused). They are
// the only code that talks to the credential store; other subsystems (the
// GitHub login, the chat's API key) call them directly. Synchronous on the
// caller's thread, bounded by the store's time-out; no lock of their own.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::commands::secret {

// Limits checked before the store is called.
inline constexpr std::size_t MAX_KEY_BYTES = 513;           // "user"
inline constexpr std::size_t MAX_TARGET_BYTES = 32767;      // "target": key + "." + service
inline constexpr std::size_t MAX_VALUE_UTF16_BYTES = 2560;  // "password encoded as UTF-16"

// The stored text, nothing when no entry exists, or
// "vault: could not open entry: {}" / "vault: read failed: {}".
// A key with a NUL in it fails every operation with "vault: could not open
// entry: Attribute user is invalid: cannot contain a NUL character".
Result<std::optional<std::string>> vault_read(std::string_view key);

// Creates the entry or replaces its value. Errors:
// "vault: could not open entry: {}" / "vault: write failed: {}".
Result<void> vault_write(std::string_view key, std::string_view value);

// Removes the entry; a missing one is a success. Errors:
// "vault: could not open entry: {}" / "vault: delete failed: {}".
Result<void> vault_delete(std::string_view key);

}  // namespace vorn::commands::secret
