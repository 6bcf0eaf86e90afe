#pragma once
// Reading plain JSON values with the texts of the command surface:
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}", where
// the first blank describes the offending value (null, boolean `true`,
// integer `5`, floating point `2.0`, string "x", sequence, map).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn::ipc {

// Description of a JSON value as it appears inside the error texts.
std::string describe_value(const nlohmann::json& value);

// Shortest decimal text of a double that reads back to the same value, with
// ".0" added when it has no fraction ("2.0", "0.1", "1e21" -> "1000000000000000000000.0").
std::string float_text(double value);

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);
std::string invalid_value_text(const nlohmann::json& value, std::string_view expected);

// Unsigned integer types: "u16" (max 65535), "u32", "u64", "usize".
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view word);
Result<std::uint16_t> read_u16(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::uint64_t> read_usize(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::vector<std::string>> read_string_list(const nlohmann::json& value);
Result<std::map<std::string, std::string>> read_string_map(const nlohmann::json& value);

}  // namespace vorn::ipc
