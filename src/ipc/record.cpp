/*
 * Reads records out of parsed JSON values and writes JSON text. read_record matches object keys or
 * array positions to the field descriptions and passes each value to the caller's setter;
 * RepeatedKeysScope lends it, per thread, the document that still knows which keys were repeated.
 * JsonWriter appends to a single string: has_items_ holds one flag per open container and
 * after_key_ tells a value that its separator is already written. The caller must therefore close
 * what it opens and follow each key with one value. Numbers with a fraction go through
 * layout_float, strings and keys through append_escaped.
 */
#include "ipc/record.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"
#include "ipc/value.hpp"
#include "base/text/utf8.hpp"

namespace vorn::ipc {

using nlohmann::json;

std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_text(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string untagged_mismatch_text(std::string_view enum_name) {
  return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}

namespace {
// Borrowed, not owned: the document has to outlive the scope that set it. Being per thread, it has
// no effect on records read on other threads.
thread_local const JsonDocument* t_document = nullptr;
}  // namespace

// Keeps the earlier pointer so that scopes can nest; they must end in reverse order, on the thread
// that began them.
RepeatedKeysScope::RepeatedKeysScope(const JsonDocument* document) : previous_(t_document) { t_document = document; }
RepeatedKeysScope::~RepeatedKeysScope() { t_document = previous_; }

// A setter's error ends the reading at once, and fields set before it stay set. Missing fields are
// looked for only after all the values, so a bad value is reported ahead of a missing field.
Result<void> read_record(const json& value, std::string_view description, std::span<const FieldDesc> fields,
                         const FieldSetter& set) {
  const std::size_t n = fields.size();
  if (value.is_object()) {
    // Left null when nothing in the document repeats, which spares a lookup for each key.
    const JsonDocument* document = t_document != nullptr && t_document->repeats_any() ? t_document : nullptr;
    std::vector<bool> seen(n, false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        // An empty alias means there is none; without that test the key "" would match the first
        // field lacking an alias.
        if (fields[i].name == k || (!fields[i].alias.empty() && fields[i].alias == k)) {
          index = i;
          break;
        }
      }
      if (index == n) continue;  // unknown key: skipped with its value
      // `seen` catches a field given under both its name and its alias. The same key written twice
      // is a single entry in the parsed object, so only the document can tell.
      if (seen[index] || (document != nullptr && document->repeats(value, k))) {
        return err(duplicate_field_text(fields[index].name));
      }
      seen[index] = true;
      // The field counts as seen but the setter is not called, so the caller's initial value
      // stands. Null for a required field does reach the setter.
      if (fields[index].optional && it.value().is_null()) continue;
      auto r = set(index, it.value());
      if (!r) return r;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && !fields[i].optional) return err(missing_field_text(fields[i].name));
    }
    return {};
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      // In an array even an optional field needs its place, with null for none. Three fields and
      // two items give "invalid length 2, ... with 3 elements", after the first two items have
      // been handled.
      if (i >= value.size()) {
        return err(fmt::format("invalid length {}, expected {} with {} element{}", i, description, n,
                               n == 1 ? "" : "s"));
      }
      const json& item = value[i];
      if (fields[i].optional && item.is_null()) continue;
      auto r = set(i, item);
      if (!r) return r;
    }
    // Surplus items are noticed only here, when the setter has already run for the fields.
    if (value.size() > n) {
      return err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return {};
  }
  return err(invalid_type_text(value, description));
}

// Stops at the first item that fails; the effects of the items before it remain.
Result<void> read_sequence(const json& value, const std::function<Result<void>(const json&)>& each) {
  if (!value.is_array()) return err(invalid_type_text(value, "a sequence"));
  for (const auto& item : value) {
    auto r = each(item);
    if (!r) return r;
  }
  return {};
}

// ---- float text ------------------------------------------------------------

namespace {

// Lays out the shortest digits of a finite value: decimal notation while the
// decimal exponent stays within `max_int_digits` (and above `min_exp` for
// small values), scientific "1.5e30" / "1e-7" otherwise; ".0" is added to
// whole numbers.
template <class F>
std::string layout_float(F value, int max_int_digits, int min_exp) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value, such
  // as "1.25e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = std::stoi(sci.substr(e + 1));
  // value = 0.d1d2...dn * 10^kk, i.e. 10^(kk-1) <= |value| < 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  // Zeros to append when the value is whole, negative when digits fall after the point. 1500 has
  // digits "15" and kk 4, so k is 2 and the text is "1500.0"; 12.5 has digits "125" and kk 2, so k
  // is -1 and the point goes after two digits.
  const int k = kk - length;
  // The sign is already written, so negative zero comes out as "-0.0".
  if (value == 0) {
    out += "0.0";
    return out;
  }
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    // For 0.0015 the digits are "15" and kk is -2, so two zeros follow the point.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    // kk - 1 is the exponent to_chars gave, now without its plus sign and padding: "1.5e+30"
    // becomes "1.5e30".
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters that stand for themselves goes in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up end the run as well, because they must pass the UTF-8 test further
      // down.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence is copied when it is well formed; a broken
    // one becomes U+FFFD, byte by byte, so the output stays valid JSON text.
    if (std::size_t len = utf8_sequence_length(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  out += '"';
}

}  // namespace

// None for NaN and the infinities, which JSON cannot express; the writer puts null in their place.
// 1e12 is still written out in full, while 1e13 stays "1e13"; 1e-6 gives "0.000001" and 1e-7 stays
// "1e-7".
std::optional<std::string> json_float32_text(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return layout_float(value, 13, -6);
}

// The limits differ from the 32-bit ones: 1e15 is written out in full and 1e16 stays "1e16"; 1e-5
// gives "0.00001" and 1e-6 stays "1e-6".
std::optional<std::string> json_float64_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return layout_float(value, 16, -5);
}

// ---- writer ----------------------------------------------------------------

void JsonWriter::new_item() {
  // No open container means a value at the top level, which takes neither comma nor indent.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
}

void JsonWriter::before_value() {
  // The key has already written the comma and the indent, so its value adds none; clearing the
  // flag makes the next item separate itself again.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  new_item();
}

JsonWriter& JsonWriter::begin_object() {
  // Comes before the push, so that the comma and the indent are counted against the enclosing
  // container.
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs a matching begin call, since back() on an empty vector is undefined. The flag is popped
  // before the indent is written, which puts the brace at the parent's depth; an empty object
  // stays "{}" even in pretty form.
  bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  // Calls new_item directly, because a key starts an item of its own and after_key_ concerns only
  // the value that follows.
  new_item();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  // The text goes in unchecked and keeps its own layout, so it must be one complete JSON value.
  // Empty text becomes null, as a key would otherwise be left without a value.
  out_ += json_text.empty() ? std::string_view("null") : json_text;
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  // Kept apart from f64 so that the digits are the shortest for a float: 0.1f gives "0.1", whereas
  // widened to double it would give "0.10000000149011612".
  auto t = json_float32_text(v);
  out_ += t ? *t : "null";
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  auto t = json_float64_text(v);
  out_ += t ? *t : "null";
  return *this;
}

// Calls itself for each nested value, so stack use grows with the depth of the JSON.
JsonWriter& JsonWriter::any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return null();
    case nlohmann::json::value_t::boolean: return boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return i64(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return u64(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return f64(v.get<double>());
    case nlohmann::json::value_t::string: return string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) any(item);
      return end_array();
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        any(it.value());
      }
      return end_object();
    // JSON text has no binary kind, so the bytes are written as an array of numbers from 0 to 255.
    case nlohmann::json::value_t::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      return end_array();
  }
  return null();
}

}  // namespace vorn::ipc
