#include "commands/secret/secret_commands.hpp"

#include <vector>

#include <sodium.h>

#include "commands/secret/vault.hpp"
#include "lib/text/white_space.hpp"

namespace vorn::commands::secret {
namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one character.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

std::string mask_hint(std::string_view value) {
  std::vector<std::size_t> starts;  // byte offset of every character
  std::size_t i = 0;
  while (i < value.size()) {
    starts.push_back(i);
    next_char(value, i);
  }
  if (starts.size() > 4) {
    return std::string("****\u2026") + std::string(value.substr(starts[starts.size() - 4]));
  }
  return std::string(starts.size(), '*');
}

Result<std::optional<std::string>> secret_get(const std::string& key) {
  if (is_blank(key)) return err("secret_get: key is empty");
  return vault_read(key);
}

Result<void> secret_set(const std::string& key, const std::string& value) {
  if (is_blank(key)) return err("secret_set: key is empty");
  return vault_write(key, value);
}

Result<void> secret_delete(const std::string& key) {
  if (is_blank(key)) return err("secret_delete: key is empty");
  return vault_delete(key);
}

Result<SecretPresence> secret_presence(const std::string& key) {
  if (is_blank(key)) return err("secret_presence: key is empty");
  auto value = vault_read(key);
  if (!value) return err(value.error());
  if (!*value) return SecretPresence{};
  SecretPresence out;
  out.present = true;
  out.hint = mask_hint(**value);
  if (!(*value)->empty()) sodium_memzero((*value)->data(), (*value)->size());
  return out;
}

ipc::Answer secret_get_command(std::string key) {
  auto r = secret_get(key);
  if (!r) return err(r.error());
  auto answer = *r ? ipc::answer_string(**r) : ipc::answer_null();
  if (*r && !(*r)->empty()) sodium_memzero((*r)->data(), (*r)->size());
  return answer;
}

ipc::Answer secret_set_command(std::string key, std::string value) {
  auto r = secret_set(key, value);
  if (!value.empty()) sodium_memzero(value.data(), value.size());
  return ipc::null_or_error(r);
}

ipc::Answer secret_delete_command(std::string key) { return ipc::null_or_error(secret_delete(key)); }

ipc::Answer secret_presence_command(std::string key) { return ipc::record_or_error(secret_presence(key)); }

}  // namespace vorn::commands::secret
