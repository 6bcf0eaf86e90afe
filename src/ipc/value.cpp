/*
 * Turns JSON values into C++ values without any coercion, and words the errors when that fails.
 * The readers check the stored JSON type first and the range second: a wrong type gives an invalid
 * type text, a number out of range an invalid value text. Both texts describe the offending value
 * through describe_value, which prints floats with float_text.
 */
#include "ipc/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/debug_quoted.hpp"

namespace vorn::ipc {

using nlohmann::json;

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double; 64
  // bytes are ample for that form.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": expand it into plain decimal notation.
  bool negative = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    negative = true;
    pos = 1;
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(pos, e - pos);
  // stoi accepts the sign, so "+21" gives 21 and "-04" gives -4.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // digits = d1 d2 ... dn, value = 0.d1d2...dn * 10^(exponent+1)
  int point = exponent + 1;  // position of the decimal point within digits
  std::string out;
  if (point <= 0) {
    // All digits lie after the point: 1.2e-04 has digits 12 and point -3, so three zeros go
    // between "0." and 12, giving 0.00012.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number: 1e+21 has one digit and point 22, so 21 zeros are appended. Zero itself has
    // point 1 and comes out as "0.0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 1.2345e+02 has point 3, which splits 12345 into 123.45.
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + debug_quoted(excerpt(value.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

std::string invalid_type_text(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value_text(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

// `max` is inclusive and `word` is the type name shown in the error. A float is refused as a wrong
// type even when it is whole, such as 2.0.
Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view word) {
  // Tested first because is_number_integer also holds for unsigned values. The parser stores
  // non-negative integers as unsigned; the signed branch serves negative ones and values built
  // from signed C++ integers.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return err(invalid_value_text(value, word));
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass a
    // 64-bit maximum.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return err(invalid_value_text(value, word));
    return static_cast<std::uint64_t>(v);
  }
  return err(invalid_type_text(value, word));
}

Result<std::uint16_t> read_u16(const json& value) {
  auto r = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!r) return err(r.error());
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t> read_u32(const json& value) {
  auto r = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return err(r.error());
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> read_u64(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Takes the full 64-bit range whatever the width of size_t; only the word in the error differs
// from read_u64.
Result<std::uint64_t> read_usize(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<std::int64_t> read_i64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared as unsigned so that the cast below cannot overflow: 9223372036854775807 passes,
    // 9223372036854775808 is an invalid value.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return err(invalid_value_text(value, "i64"));
    return static_cast<std::int64_t>(v);
  }
  return err(invalid_type_text(value, "i64"));
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return err(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return err(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

// The first item that is not a string ends the read with that item's error, which does not give
// its position. An empty array gives an empty list.
Result<std::vector<std::string>> read_string_list(const json& value) {
  if (!value.is_array()) return err(invalid_type_text(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto s = read_string(item);
    if (!s) return err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Fails like read_string_list on the first value that is not a string; the error describes the
// value, not its key.
Result<std::map<std::string, std::string>> read_string_map(const json& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto s = read_string(it.value());
    if (!s) return err(s.error());
    out.emplace(it.key(), std::move(*s));
  }
  return out;
}

}  // namespace vorn::ipc
