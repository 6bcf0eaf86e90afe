#pragma once
// The two filters a note's free text passes before it reaches the brain:
// secret redaction (the table shared with the engine and the journal) and
// HTML escaping. They live in base/text so the journal can run the same table.
#include <string>
#include <string_view>

#include "base/text/secret_redaction.hpp"

namespace vorn::commands::brain::knowledge {

using vorn::escape_html;
using vorn::redact_secrets;

}  // namespace vorn::commands::brain::knowledge
