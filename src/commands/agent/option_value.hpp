#pragma once
// Values that an agent tool receives as the word after one of its options
// (a model, a session to resume, tool names). The tools read any word that
// begins with "-" as an option of its own, so such a value would turn into
// another switch of the tool ("--model --dangerously-skip-permissions"): it
// is refused before anything starts. No model, session id or tool name
// begins with "-".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::agent {

// "{command}: the {what} '{value}' begins with '-' and would be read as an option"
Result<void> refuse_option_like(std::string_view command, std::string_view what, std::string_view value);
Result<void> refuse_option_like(std::string_view command, std::string_view what,
                                const std::optional<std::vector<std::string>>& values);

}  // namespace vorn::commands::agent
