#pragma once
// Parsing a JSON document whose objects must not repeat a key. nlohmann's own
// parser keeps the last of two equal keys without a word; files that the
// application reads strictly refuse them instead.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn::ipc {

// The document, or the reader's error: "duplicate field `k`" for a repeated
// key, the parser's message (without its "[json.exception...]" tag) for
// anything else, trailing text after the value included.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace vorn::ipc
