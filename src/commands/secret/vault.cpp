#include "commands/secret/vault.hpp"

#include <mutex>

#include <fmt/core.h>

#include "ipc/app.hpp"
#include "base/text/utf8.hpp"
#include "platform/vault/credential_store.hpp"

namespace vorn::commands::secret {
namespace {

namespace store = vorn::platform::vault;

std::string limit_text(std::string_view name, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", name, limit);
}

// The entry's description: its target name, checked against the limits.
struct Entry {
  std::string target;
};

Result<Entry> open_entry(std::string_view key) {
  Entry entry{fmt::format("{}.{}", key, store::SERVICE_NAME)};
  if (key.size() > MAX_KEY_BYTES) {
    return errf("vault: could not open entry: {}", limit_text("user", MAX_KEY_BYTES));
  }
  // Refused here, the same for every store: a key that crosses a C string
  // boundary (the keyring's attributes) would end at its NUL.
  if (key.find('\0') != std::string_view::npos) {
    return errf("vault: could not open entry: Attribute {} is invalid: {}", "user", "cannot contain a NUL character");
  }
  if (entry.target.empty()) {
    return errf("vault: could not open entry: Attribute {} is invalid: {}", "target", "cannot be empty");
  }
  if (entry.target.size() > MAX_TARGET_BYTES) {
    return errf("vault: could not open entry: {}", limit_text("target", MAX_TARGET_BYTES));
  }
  return entry;
}

// The credential store of the process. Unless the set-up configured it, the
// sealed-file fallback lives in the application's local data folder.
Result<std::shared_ptr<store::CredentialStore>> active_store() {
  static std::once_flag defaults;
  std::call_once(defaults, [] {
    store::configure_if_unset({app_paths_from_env().local_data, store::DEFAULT_TIMEOUT});
  });
  return store::active_store();
}

}  // namespace

Result<std::optional<std::string>> vault_read(std::string_view key) {
  auto entry = open_entry(key);
  if (!entry) return err(entry.error());
  auto active = active_store();
  if (!active) return errf("vault: read failed: {}", active.error());
  auto value = (*active)->read(key);
  if (!value) return errf("vault: read failed: {}", value.error());
  return value;
}

Result<void> vault_write(std::string_view key, std::string_view value) {
  auto entry = open_entry(key);
  if (!entry) return err(entry.error());
  auto units = utf16_units(value);
  if (!units) return errf("vault: write failed: {}", store::BAD_DATA_TEXT);
  if (*units * 2 > MAX_VALUE_UTF16_BYTES) {
    return errf("vault: write failed: {}", limit_text("password encoded as UTF-16", MAX_VALUE_UTF16_BYTES));
  }
  auto active = active_store();
  if (!active) return errf("vault: write failed: {}", active.error());
  auto done = (*active)->write(key, entry->target, value);
  if (!done) return errf("vault: write failed: {}", done.error());
  return {};
}

Result<void> vault_delete(std::string_view key) {
  auto entry = open_entry(key);
  if (!entry) return err(entry.error());
  auto active = active_store();
  if (!active) return errf("vault: delete failed: {}", active.error());
  auto done = (*active)->erase(key);
  if (!done) return errf("vault: delete failed: {}", done.error());
  return {};
}

}  // namespace vorn::commands::secret
