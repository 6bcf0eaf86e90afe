#pragma once
// Clearing secrets from an event payload before it is stored.
#include <string>
#include <string_view>

namespace vorn::commands::journal {

// Applies, in order: bearer tokens, "sk-" keys, string values of secret JSON
// fields, JSON web tokens. Each match becomes "[REDACTED]" (a bearer keeps its
// word and blank, a JSON field its key and quotes).
std::string redact_journal_payload(std::string_view payload);

}  // namespace vorn::commands::journal
