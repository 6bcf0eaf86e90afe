/*
 * Carries out the secret commands: each refuses a blank key, then hands the key unchanged to the
 * vault and passes its errors through. The _command variants wrap get and set to wipe the plain
 * text after use, and presence turns the stored value into a masked hint.
 */
#include "commands/secret/secret_commands.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "commands/secret/vault.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace vorn::commands::secret {

std::string mask_hint(std::string_view value) {
  std::vector<std::size_t> starts;  // byte offset of every character; a malformed byte counts as one
  for (std::size_t i = 0; i < value.size(); i += std::max<std::size_t>(utf8_sequence_length(value, i), 1)) {
    starts.push_back(i);
  }
  // For "abcdefgh" the tail begins at starts[4], giving "****…efgh"; "abcd" has only four
  // characters and gives "****".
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
  // sodium_memzero is not optimised away, as a memset just before destruction may be.
  if (!(*value)->empty()) sodium_memzero((*value)->data(), (*value)->size());
  return out;
}

ipc::Answer secret_get_command(std::string key) {
  auto r = secret_get(key);
  if (!r) return err(r.error());
  auto answer = *r ? ipc::answer_string(**r) : ipc::answer_null();
  // The answer is written from these bytes, so the wipe has to come after it.
  if (*r && !(*r)->empty()) sodium_memzero((*r)->data(), (*r)->size());
  return answer;
}

ipc::Answer secret_set_command(std::string key, std::string value) {
  auto r = secret_set(key, value);
  // Wiped whether or not the write succeeded.
  if (!value.empty()) sodium_memzero(value.data(), value.size());
  return ipc::null_or_error(r);
}

}  // namespace vorn::commands::secret
