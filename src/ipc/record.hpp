#pragma once
// Named records on the command surface: the strict reader that takes a record
// from an argument value, and the writer that gives a result record its JSON
// text.
//
// Reading. A record is an object (keys in any order, unknown keys skipped with
// their values, a key may have a second spelling) or an array holding one value
// per field, in field order. The error texts are those the interface sees
// inside "invalid args `{}` for command `{}`: {}":
//   "missing field `{}`", "duplicate field `{}`",
//   "invalid length {}, expected struct X with N elements",
//   "invalid length {}, expected fewer elements in array",
//   "invalid type: {}, expected struct X".
// An optional field that is missing or null reads as absent, in both forms.
//
// Writing. `JsonWriter` writes compact JSON in the order the caller gives the
// keys. `field(key, optional)` writes null when the value is absent,
// `field_if(key, optional)` leaves the key out. 32-bit floats are written in
// the shortest form that reads back to the same float ("12.0", "0.1"), 64-bit
// floats likewise; NaN and the infinities are written as null.
//
// A record type `R` takes part by declaring
//   static Result<R> from_json(const nlohmann::json&);   // argument records
//   void write_json(JsonWriter&) const;                  // result records
// and then works with `read_as<R>` (record_fields.hpp), `to_json_text(r)` and
// `JsonWriter::field`.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace vorn {
class JsonDocument;
}

namespace vorn::ipc {

// ---- reading ---------------------------------------------------------------

struct FieldDesc {
  std::string_view name;        // the key, and the name used in the error texts
  std::string_view alias = {};  // a second spelling of the same key, or empty
  bool optional = false;        // missing or null reads as absent
};

// Called for every field whose value is present (not absent): the index into
// the field list and the value.
using FieldSetter = std::function<Result<void>(std::size_t index, const nlohmann::json& value)>;

// While one lives on a thread, a record read there from a value of
// `document` refuses a known key that its object repeats ("duplicate field
// `k`"); a value read elsewhere cannot show a repeated key (its parser kept
// one). The argument readers of a call set it around their reading.
class RepeatedKeysScope {
 public:
  explicit RepeatedKeysScope(const JsonDocument* document);
  ~RepeatedKeysScope();
  RepeatedKeysScope(const RepeatedKeysScope&) = delete;
  RepeatedKeysScope& operator=(const RepeatedKeysScope&) = delete;

 private:
  const JsonDocument* previous_;
};

// Reads a record described as `description` ("struct JournalEventIn") with the
// given fields.
Result<void> read_record(const nlohmann::json& value, std::string_view description,
                         std::span<const FieldDesc> fields, const FieldSetter& set);

// Reads an array, calling `each` on every element in order ("a sequence" is the
// expected word when the value is no array).
Result<void> read_sequence(const nlohmann::json& value,
                           const std::function<Result<void>(const nlohmann::json&)>& each);

std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);

// Texts of the untagged choice (an argument that may take one of several forms).
std::string untagged_mismatch_text(std::string_view enum_name);

template <class T>
concept ReadableRecord = requires(const nlohmann::json& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};

// ---- writing ---------------------------------------------------------------

class JsonWriter;

template <class T>
concept WritableRecord = requires(const T& r, JsonWriter& w) { r.write_json(w); };

// Text of a 32-bit or 64-bit float as the writer emits it; nullopt when the
// value is not finite (it is then written as null).
std::optional<std::string> json_float32_text(float value);
std::optional<std::string> json_float64_text(double value);

class JsonWriter {
 public:
  // Compact by default; the pretty form indents by two blanks a level, puts
  // every member on its own line and a blank after each colon ("[]" and "{}"
  // stay on one line when empty).
  JsonWriter() = default;
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& f32(float v);
  JsonWriter& f64(double v);
  JsonWriter& any(const nlohmann::json& v);  // any JSON value, as given
  // JSON text that is already written (one complete value), embedded as it
  // stands; an empty text is written as null.
  JsonWriter& raw(std::string_view json_text);

  // value(x): the overload set used by field(); records nest through write_json.
  JsonWriter& value(std::string_view s) { return string(s); }
  JsonWriter& value(const std::string& s) { return string(s); }
  JsonWriter& value(const char* s) { return string(s); }
  JsonWriter& value(bool b) { return boolean(b); }
  JsonWriter& value(float v) { return f32(v); }
  JsonWriter& value(double v) { return f64(v); }
  JsonWriter& value(const nlohmann::json& v) { return any(v); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>) {
      return i64(static_cast<std::int64_t>(v));
    } else {
      return u64(static_cast<std::uint64_t>(v));
    }
  }
  template <WritableRecord R>
  JsonWriter& value(const R& r) {
    r.write_json(*this);
    return *this;
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& item : list) value(item);
    return end_array();
  }
  template <class T>
  JsonWriter& value(const std::map<std::string, T>& map) {
    begin_object();
    for (const auto& [k, v] : map) {
      key(k);
      value(v);
    }
    return end_object();
  }
  // An absent value is null.
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    if (!v) return null();
    return value(*v);
  }

  // A key with its value (an absent optional is written as null).
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // A key that is left out when the value is absent.
  template <class T>
  JsonWriter& field_if(std::string_view k, const std::optional<T>& v) {
    if (!v) return *this;
    key(k);
    return value(*v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void new_item();
  std::string out_;
  bool pretty_ = false;
  // One entry per open container: whether something was written in it yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

template <class T>
std::string to_json_text(const T& value) {
  JsonWriter w;
  w.value(value);
  return w.take();
}

}  // namespace vorn::ipc
