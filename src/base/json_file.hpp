#pragma once
// Reading a JSON value from a text or a small file without exceptions: what
// fails to read or parse is simply none.
#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

// The one JSON value of `text` (white space around it allowed, a leading
// byte-order mark skipped as the parser does); none for anything else.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

// The parser's message of `error` without the library's
// "[json.exception.parse_error.101] " tag.
std::string json_error_text(const std::exception& error);

// The JSON value of the file at `path` (links followed); none when the file
// cannot be read or does not hold one JSON value.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

}  // namespace vorn
