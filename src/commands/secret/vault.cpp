#include "commands/secret/vault.hpp"

#include <mutex>

#include <fmt/core.h>

#include "lib/app.hpp"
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

std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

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
