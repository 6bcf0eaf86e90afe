#pragma once
// Secret redaction and HTML escaping of free text. The redaction rules are the
// table the brain engine reads too (resources/vornbrain/redaction-rules.json,
// compiled into the program at build time): provider keys and tokens, JSON
// web tokens, and password, secret, API-key and access-token assignments,
// each match replaced by "[REDACTED]".
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

inline constexpr std::string_view REDACTION_MARKER = "[REDACTED]";

// Every match of every rule of the table, in table order (a later rule sees
// what the earlier ones left), becomes REDACTION_MARKER. A rule that does not
// compile is left out.
std::string redact_secrets(std::string_view text);

// The five HTML special characters as entities: & first, then < > " '.
std::string escape_html(std::string_view text);

// The table's rule names in order, with whether each compiled (for tests).
struct RedactionRuleInfo {
  std::string name;
  bool compiled = false;
};
std::vector<RedactionRuleInfo> redaction_rule_info();

}  // namespace vorn
