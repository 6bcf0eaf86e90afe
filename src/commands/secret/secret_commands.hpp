#pragma once
// The secret commands of the web interface: get, set, delete, and presence
// (whether a value is stored, with a masked hint that never reveals it).
// A key that is empty or only white space is refused before the store is
// touched; otherwise the key is used exactly as received.
#include <optional>
#include <string>

#include "ipc/command.hpp"
#include "ipc/records/projects.hpp"
#include "base/result.hpp"

namespace vorn::commands::secret {

// {"present": bool, "hint": string or null}, both keys always written.
using SecretPresence = vorn::ipc::records::SecretPresence;

Result<std::optional<std::string>> secret_get(const std::string& key);
Result<void> secret_set(const std::string& key, const std::string& value);
Result<void> secret_delete(const std::string& key);
Result<SecretPresence> secret_presence(const std::string& key);

// The reading and writing commands: like secret_get and secret_set, and the
// secret's bytes in our memory are wiped once the answer is written.
ipc::Answer secret_get_command(std::string key);
ipc::Answer secret_set_command(std::string key, std::string value);

// The masked form of a value: more than four characters give "****…" and the
// last four characters; otherwise one "*" per character. Characters are
// Unicode scalar values.
std::string mask_hint(std::string_view value);


}  // namespace vorn::commands::secret
