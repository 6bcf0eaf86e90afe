#pragma once
// Reading JSON *text* strictly, with the place of a failure in the error:
// "missing field `interval` at line 1 column 61", "expected value at line 1
// column 1", "duplicate field `token` at line 1 column 30".
//
// The command surface reads arguments from values that are parsed already
// (record.hpp); this reader is for text that arrives whole from elsewhere (a
// server's reply, a stored secret, a file) and keeps the same wording for the
// value errors ("invalid type: {}, expected {}", "invalid value: ...") while
// adding the syntax errors of a JSON parser ("EOF while parsing a value",
// "trailing characters", "key must be a string", "invalid escape",
// "control character (\u0000-\u001F) found while parsing a string",
// "recursion limit exceeded", ...). A place is " at line {} column {}": the
// line counted from 1, the column the number of bytes of that line read when
// the reader stopped (0 right after a line feed).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn::ipc {

// Any JSON value (objects keep the last of a repeated key, numbers keep
// their kind: unsigned, negative integer or float). The text must hold one
// value and nothing but white space around it; containers nest at most 127
// deep.
Result<nlohmann::json> parse_json_text(std::string_view text);

// The kinds of field a record read from text can have.
enum class TextFieldKind {
  String,          // required string
  OptionalString,  // string, or none when missing or null
  U64,             // required unsigned 64-bit integer
  OptionalU64,     // unsigned 64-bit integer, or none when missing or null
  OptionalBool,    // true or false, or none when missing or null
  I64,             // required signed 64-bit integer
};

struct TextFieldSpec {
  std::string_view name;
  TextFieldKind kind;
};

// One field's value: none (an optional field that is absent), the string,
// the integer or the boolean.
using TextFieldValue = std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, bool>;

// Reads a record described as `description` ("struct PollRaw") from text:
// an object whose keys are matched exactly (unknown keys are skipped, their
// values still checked as JSON; a repeated known key is "duplicate field"),
// or an array holding one value per field in field order. Answers the
// values in field order. Missing required fields are reported in field
// order ("missing field `{}`").
Result<std::vector<TextFieldValue>> read_record_text(std::string_view text, std::string_view description,
                                                     std::span<const TextFieldSpec> fields);

}  // namespace vorn::ipc
