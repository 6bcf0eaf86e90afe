#pragma once
// Parsing JSON text that comes from a file: one value, only white space after
// it, and no key twice in one object (nlohmann's own parser keeps the last
// one silently).
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn::ipc {

// The document, or the parser's text ("duplicate field `{}`", or the
// library's syntax error without its "[json.exception...]" tag).
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace vorn::ipc
