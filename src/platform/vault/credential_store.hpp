#pragma once
// The credential store behind the vault: one text per account under the
// service "com.vorn.app". Two backends exist:
//   - the Secret Service of the desktop session (gnome-keyring, KWallet, ...)
//     reached through libsecret, never with a call that can wait forever;
//   - a single file in the profile folder sealed with XChaCha20-Poly1305, used
//     only when no Secret Service answers on the session bus at all.
// The process picks one the first time a secret is needed and logs once, at
// warning level, which one it uses. No secret is ever logged or put into an
// error text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_identity.hpp"
#include "base/result.hpp"

namespace vorn::platform::vault {

inline constexpr std::string_view SERVICE_NAME = APP_IDENTIFIER;
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};
inline constexpr std::string_view LOG_TARGET = "app_lib::platform::vault";

// Texts of the storage layer; the vault embeds them in its own texts.
std::string failure_text(std::string_view detail);    // "Platform secure storage failure: {}"
std::string no_access_text(std::string_view detail);  // "Couldn't access platform secure storage: {}"
inline constexpr std::string_view BAD_DATA_TEXT = "Data is not UTF-8 encoded";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A short description for the log ("Secret Service", "sealed file <path>").
  virtual std::string describe() const = 0;
  // The stored text, nothing when no entry exists, or a storage-layer text.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Creates or replaces the entry. `label` is the entry's visible name.
  virtual Result<void> write(std::string_view account, std::string_view label, std::string_view value) = 0;
  // Removes the entry; a missing entry is a success.
  virtual Result<void> erase(std::string_view account) = 0;
};

struct StoreSettings {
  // Folder of the sealed-file fallback (the local profile folder). Without it
  // a machine with no Secret Service has no store at all.
  std::optional<std::filesystem::path> profile_dir;
  // Longest wait for any answer of the session bus or the Secret Service.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
};

// Sets the settings used when the store is chosen and forgets a store chosen
// earlier. The set-up hook calls it once with the local profile folder.
void configure(StoreSettings settings);

// The store of this process, chosen on first use: the Secret Service when
// the session bus has one (running or activatable), else the sealed file in
// the profile folder. A bus that does not answer in time is an error and the
// choice is tried again on the next call.
Result<std::shared_ptr<CredentialStore>> active_store();

// Sets the settings only when configure() was never called, and leaves a
// chosen store alone: the vault's default (the application's local data
// folder) for a process whose set-up did not configure the store.
void configure_if_unset(StoreSettings settings);

// Puts `store` in place of the chosen one (null forgets the choice).
void use_store(std::shared_ptr<CredentialStore> store);

}  // namespace vorn::platform::vault
