/*
 * Reads JSON text byte by byte, either into a nlohmann::json value or straight into a list of
 * typed fields described by the caller, and reports the first failure with its line and column.
 * One cursor moves forward over the text: each step looks at the next byte, picks a branch and
 * leaves the cursor just past what it accepted. Arrays and objects recurse through the same cursor
 * and share one depth budget. Failures travel up unchanged, except those about a whole record,
 * which get their place once its closing bracket has been looked for. Both entry points read one
 * value, then require that only blanks follow.
 */
#include "ipc/json_text.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/value.hpp"

namespace vorn::ipc {

using nlohmann::json;

namespace {

// Containers may nest this deep minus one.
constexpr int DEPTH_BUDGET = 128;

// A failure of the record reader: one that already names its place, or one
// that takes the place where the reader stands once its container is closed
// (missing and duplicate fields, a short array).
struct Failure {
  std::string text;
  // False while the text still lacks its " at line … column …" ending; fix() adds it and turns
  // this true.
  bool placed = true;
};

// Internal outcome of a reading step. The entry points unwrap it to a plain Result, keeping the
// text alone, so a failure must be placed by then.
template <class T>
using Step = std::expected<T, Failure>;

Failure placed(std::string text) { return Failure{std::move(text), true}; }
Failure unplaced(std::string text) { return Failure{std::move(text), false}; }

// Takes an int so that the -1 which peek() gives at the end of the text can be passed in and
// simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four bytes. For example 0x20AC takes the three-byte branch and
// gives E2 82 AC. unicode_escape() hands over no surrogate and nothing above 0x10FFFF, so four
// bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // ---- places ----

  std::string place(std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fmt::format(" at line {} column {}", line, index - line_start);
  }
  // Placed where the reader stands (after the last byte read).
  Failure here(std::string_view code) const { return placed(std::string(code) + place(i_)); }
  // Placed on the byte the reader looks at (not read yet).
  Failure ahead(std::string_view code) const {
    // Counts the byte in view as if it had been read, but stops at the text's length, so that a
    // failure at the end points to the last byte and not past it. In "[1,]" the cursor is at 3
    // when the bracket is seen, which gives column 4.
    return placed(std::string(code) + place(std::min(s_.size(), i_ + 1)));
  }
  // Must be called after the container's end was checked, because it uses the cursor as it stands
  // then. A failure that already has a place passes through unchanged.
  Failure fix(Failure f) const {
    if (!f.placed) f = placed(f.text + place(i_));
    return f;
  }

  // ---- bytes ----

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_skipping_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }
  // Does not check for the end: callers have peeked at a real byte first. This keeps i_ at or
  // below the text's length, which the subtraction in hex_escape() relies on.
  void eat() { ++i_; }
  // At the end it answers -1 and leaves the cursor where it is.
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

  // ---- scalars ----

  Step<void> ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c == -1) return std::unexpected(here("EOF while parsing a value"));
      if (c != static_cast<unsigned char>(expected)) return std::unexpected(here("expected ident"));
    }
    return {};
  }

  // A number whose sign (if any) was read; `positive` tells which.
  Step<json> number(bool positive) {
    // Starts after the sign, so the text given to strtod below has no minus; the sign is applied
    // to the result.
    const std::size_t digits_start = i_;
    int c = next();
    if (c == -1) return std::unexpected(here("EOF while parsing a value"));
    std::uint64_t sig = 0;
    bool as_float = false;
    if (c == '0') {
      // A leading zero must stand alone before the fraction or exponent: "0.5" passes and "01" is
      // refused at the 1.
      if (is_digit(peek())) return std::unexpected(ahead("invalid number"));
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (is_digit(peek())) {
        const auto d = static_cast<std::uint64_t>(peek() - '0');
        // Tests for overflow before multiplying. With sig at 1844674407370955161 a next digit 5
        // still fits and gives exactly UINT64_MAX, while a 6 makes the limit 1844674407370955160
        // and switches to a float.
        if (sig > (UINT64_MAX - d) / 10) {
          // Too large for an integer: the rest is read as a float.
          as_float = true;
          while (is_digit(peek())) eat();
          break;
        }
        eat();
        sig = sig * 10 + d;
      }
    } else {
      return std::unexpected(here("invalid number"));
    }
    if (peek() == '.') {
      as_float = true;
      eat();
      // At least one digit must follow the point, so "1." and "1.e5" are refused.
      if (!is_digit(peek())) {
        if (peek() == -1) return std::unexpected(ahead("EOF while parsing a value"));
        return std::unexpected(ahead("invalid number"));
      }
      while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      as_float = true;
      eat();
      if (peek() == '+' || peek() == '-') eat();
      // Reads the first exponent digit instead of peeking, so a wrong byte here is included in the
      // reported column, unlike the one after a decimal point.
      int d = next();
      if (d == -1) return std::unexpected(here("EOF while parsing a value"));
      if (!is_digit(d)) return std::unexpected(here("invalid number"));
      while (is_digit(peek())) eat();
    }
    if (!as_float) {
      if (positive) return json(sig);
      // Negates in unsigned arithmetic, where wrapping is defined. 5 gives -5, and 2^63 gives the
      // smallest int64 and stays an integer. 0 stays 0, and 2^63 + 1 wraps to a positive number;
      // both are caught by the sign test that follows.
      const auto negated = static_cast<std::int64_t>(~sig + 1);
      // -0 and values below the smallest integer become floats.
      if (negated >= 0) return json(-static_cast<double>(sig));
      return json(negated);
    }
    const std::string text(s_.substr(digits_start, i_ - digits_start));
    double v = std::strtod(text.c_str(), nullptr);
    // strtod answers infinity for a value such as 1e400, which JSON cannot express. A value too
    // small for a double still comes out finite and is accepted.
    if (!std::isfinite(v)) return std::unexpected(here("number out of range"));
    return json(positive ? v : -v);
  }

  Step<std::uint32_t> hex_escape() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(here("EOF while parsing a string"));
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return std::unexpected(here("invalid escape"));
    return n;
  }

  // Code points above 0xFFFF are written as two escapes, a high surrogate and then a low one.
  // Neither half has a valid UTF-8 form alone, so a low half that comes first, or a high half
  // without its partner, is refused.
  Step<void> unicode_escape(std::string& out) {
    auto n = hex_escape();
    if (!n) return std::unexpected(n.error());
    if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
    if (*n < 0xD800 || *n > 0xDBFF) {
      append_utf8(out, *n);
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      if (peek() == -1) return std::unexpected(here("EOF while parsing a string"));
      // The byte is eaten whether it matches or not, so the failure's column includes it.
      const bool match = peek() == expected;
      eat();
      if (!match) return std::unexpected(here("unexpected end of hex escape"));
    }
    auto n2 = hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
    append_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // The rest of a string whose opening quote was read.
  Step<std::string> string_rest() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(here("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        eat();
        return out;
      }
      if (c == '\\') {
        eat();
        int e = next();
        switch (e) {
          case -1: return std::unexpected(here("EOF while parsing a string"));
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto u = unicode_escape(out);
            if (!u) return std::unexpected(u.error());
            break;
          }
          default: return std::unexpected(here("invalid escape"));
        }
        continue;
      }
      if (c < 0x20) {
        // Eaten before failing so that the column points at the control character itself.
        eat();
        return std::unexpected(here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      out += static_cast<char>(c);
      eat();
    }
  }

  // ---- containers ----

  Step<void> enter() {
    if (--depth_ == 0) return std::unexpected(ahead("recursion limit exceeded"));
    eat();
    return {};
  }
  // Gives back the level taken by enter(), so that siblings do not add up: the budget limits
  // nesting, not the number of containers.
  void leave() { ++depth_; }

  // Before an element of an array: the separator handling. Answers the byte
  // the element starts with, or -2 at the closing bracket.
  Step<int> before_element(bool& first) {
    int p = peek_skipping_blanks();
    if (p == ']') return -2;
    if (p == ',' && !first) {
      eat();
      p = peek_skipping_blanks();
    } else if (p == -1) {
      return std::unexpected(ahead("EOF while parsing a list"));
    } else if (!first) {
      return std::unexpected(ahead("expected `,` or `]`"));
    } else {
      first = false;
    }
    // Reached with a bracket only after a comma was eaten, since an immediate bracket has already
    // returned.
    if (p == ']') return std::unexpected(ahead("trailing comma"));
    if (p == -1) return std::unexpected(ahead("EOF while parsing a value"));
    return p;
  }

  // After value() this finds the bracket its loop stopped at. After a record read from an array it
  // also refuses surplus elements: with two fields, "[1,2,3]" fails with "trailing characters" at
  // column 6.
  Step<void> end_array() {
    int p = peek_skipping_blanks();
    if (p == ']') {
      eat();
      return {};
    }
    if (p == ',') {
      eat();
      if (peek_skipping_blanks() == ']') return std::unexpected(ahead("trailing comma"));
      return std::unexpected(ahead("trailing characters"));
    }
    if (p == -1) return std::unexpected(ahead("EOF while parsing a list"));
    return std::unexpected(ahead("trailing characters"));
  }

  // Before a key of an object: answers the key, or none at the closing brace.
  Step<std::optional<std::string>> next_key(bool& first) {
    int p = peek_skipping_blanks();
    if (p == '}') return std::optional<std::string>{};
    if (p == ',' && !first) {
      eat();
      p = peek_skipping_blanks();
    } else if (p == -1) {
      return std::unexpected(ahead("EOF while parsing an object"));
    } else if (!first) {
      return std::unexpected(ahead("expected `,` or `}`"));
    } else {
      first = false;
    }
    if (p == '}') return std::unexpected(ahead("trailing comma"));
    if (p == -1) return std::unexpected(ahead("EOF while parsing a value"));
    if (p != '"') return std::unexpected(ahead("key must be a string"));
    eat();
    auto key = string_rest();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }

  Step<void> colon() {
    int p = peek_skipping_blanks();
    if (p == ':') {
      eat();
      return {};
    }
    if (p == -1) return std::unexpected(ahead("EOF while parsing an object"));
    return std::unexpected(ahead("expected `:`"));
  }

  Step<void> end_object() {
    int p = peek_skipping_blanks();
    if (p == '}') {
      eat();
      return {};
    }
    if (p == ',') return std::unexpected(ahead("trailing comma"));
    if (p == -1) return std::unexpected(ahead("EOF while parsing an object"));
    return std::unexpected(ahead("trailing characters"));
  }

  // ---- any value ----

  Step<json> value() {
    int p = peek_skipping_blanks();
    if (p == -1) return std::unexpected(ahead("EOF while parsing a value"));
    switch (p) {
      case 'n': {
        eat();
        if (auto r = ident("ull"); !r) return std::unexpected(r.error());
        return json(nullptr);
      }
      case 't': {
        eat();
        if (auto r = ident("rue"); !r) return std::unexpected(r.error());
        return json(true);
      }
      case 'f': {
        eat();
        if (auto r = ident("alse"); !r) return std::unexpected(r.error());
        return json(false);
      }
      // The minus is eaten here because number() expects the cursor on the first digit.
      case '-': eat(); return number(false);
      case '"': {
        eat();
        auto s = string_rest();
        if (!s) return std::unexpected(s.error());
        return json(std::move(*s));
      }
      case '[': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        json out = json::array();
        bool first = true;
        for (;;) {
          auto start = before_element(first);
          if (!start) return std::unexpected(start.error());
          // -2 is the closing bracket; it cannot clash with a byte or with the -1 for the end of
          // the text.
          if (*start == -2) break;
          auto item = value();
          if (!item) return std::unexpected(item.error());
          out.push_back(std::move(*item));
        }
        leave();
        if (auto r = end_array(); !r) return std::unexpected(r.error());
        return out;
      }
      case '{': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        json out = json::object();
        bool first = true;
        for (;;) {
          auto key = next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          if (auto r = colon(); !r) return std::unexpected(r.error());
          auto item = value();
          if (!item) return std::unexpected(item.error());
          out[**key] = std::move(*item);  // a repeated key keeps its last value
        }
        leave();
        if (auto r = end_object(); !r) return std::unexpected(r.error());
        return out;
      }
      default:
        // Digits are not eaten: number() reads the first one itself to check for a leading zero.
        if (is_digit(p)) return number(true);
        return std::unexpected(ahead("expected value"));
    }
  }

  // Nothing but blanks may follow the value.
  Step<void> end() {
    if (peek_skipping_blanks() != -1) return std::unexpected(ahead("trailing characters"));
    return {};
  }

  // ---- typed values of a record ----

  // A value of the wrong type where `expected` was wanted: scalars are read
  // to describe them, a container is named without being read.
  Failure wrong_type(std::string_view expected) {
    int p = peek();
    json seen;
    switch (p) {
      case '[': return here(fmt::format("invalid type: sequence, expected {}", expected));
      case '{': return here(fmt::format("invalid type: map, expected {}", expected));
      case 'n':
      case 't':
      case 'f':
      case '"':
      case '-': {
        auto v = value();
        if (!v) return v.error();
        seen = std::move(*v);
        break;
      }
      default:
        if (!is_digit(p)) return ahead("expected value");
        auto v = value();
        if (!v) return v.error();
        seen = std::move(*v);
        break;
    }
    return here(invalid_type_text(seen, expected));
  }

  // Reads one value by the kind its field declares. Null becomes a default TextFieldValue for the
  // optional kinds and is a type failure for the others. The optional string and integer kinds
  // handle null and then share the code of the required kind.
  Step<TextFieldValue> field(TextFieldKind kind) {
    int p = peek_skipping_blanks();
    if (p == -1) return std::unexpected(ahead("EOF while parsing a value"));
    switch (kind) {
      case TextFieldKind::OptionalString:
        if (p == 'n') {
          eat();
          if (auto r = ident("ull"); !r) return std::unexpected(r.error());
          return TextFieldValue{};
        }
        [[fallthrough]];
      case TextFieldKind::String: {
        if (p != '"') return std::unexpected(wrong_type("a string"));
        eat();
        auto s = string_rest();
        if (!s) return std::unexpected(s.error());
        return TextFieldValue(std::move(*s));
      }
      case TextFieldKind::OptionalBool:
        if (p == 'n' || p == 't' || p == 'f') {
          eat();
          if (p == 'n') {
            if (auto r = ident("ull"); !r) return std::unexpected(r.error());
            return TextFieldValue{};
          }
          if (auto r = ident(p == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
          return TextFieldValue(p == 't');
        }
        return std::unexpected(wrong_type("a boolean"));
      case TextFieldKind::OptionalU64:
        if (p == 'n') {
          eat();
          if (auto r = ident("ull"); !r) return std::unexpected(r.error());
          return TextFieldValue{};
        }
        [[fallthrough]];
      case TextFieldKind::U64:
      case TextFieldKind::I64: {
        const bool unsigned_kind = kind != TextFieldKind::I64;
        if (p != '-' && !is_digit(p)) return std::unexpected(wrong_type(unsigned_kind ? "u64" : "i64"));
        if (p == '-') eat();
        // p still holds the byte seen before the minus was eaten, so it tells the sign.
        auto n = number(p != '-');
        if (!n) return std::unexpected(n.error());
        if (unsigned_kind) {
          // The number is parsed whole before its fit is judged, so bad syntax is reported first
          // and a refusal by read_u64() or read_i64() is placed after the last digit.
          auto u = read_u64(*n);
          if (!u) return std::unexpected(here(u.error()));
          return TextFieldValue(*u);
        }
        auto i = read_i64(*n);
        if (!i) return std::unexpected(here(i.error()));
        return TextFieldValue(*i);
      }
    }
    // Reached only for a kind that none of the cases lists.
    return std::unexpected(here("expected value"));
  }

  // Reads the members after the opening brace and answers one value per field in the order of
  // `fields`, whatever order the text used. The closing brace is left for record().
  Step<std::vector<TextFieldValue>> record_from_object(std::string_view description,
                                                       std::span<const TextFieldSpec> fields) {
    (void)description;
    // An empty optional means the key has not appeared. A null that was read still fills its slot,
    // so {"a":null,"a":1} counts as a duplicate.
    std::vector<std::optional<TextFieldValue>> seen(fields.size());
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::optional<std::size_t> index;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name == **key) index = k;
      }
      // Known fields may not repeat, unlike keys in value(), where the last one wins. The check
      // comes before the colon, so the second value is not read.
      if (index && seen[*index]) {
        return std::unexpected(unplaced(fmt::format("duplicate field `{}`", fields[*index].name)));
      }
      if (auto r = colon(); !r) return std::unexpected(r.error());
      if (!index) {
        // The value of an unknown key is dropped, but it must still be valid JSON and within the
        // depth budget.
        if (auto skipped = value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      auto v = field(fields[*index].kind);
      if (!v) return std::unexpected(v.error());
      seen[*index] = std::move(*v);
    }
    std::vector<TextFieldValue> out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (seen[k]) {
        out.push_back(std::move(*seen[k]));
      } else if (fields[k].kind == TextFieldKind::OptionalString || fields[k].kind == TextFieldKind::OptionalU64 ||
                 fields[k].kind == TextFieldKind::OptionalBool) {
        // A left-out optional field gives the same value as an explicit null, so callers cannot
        // tell the two apart.
        out.emplace_back();
      } else {
        return std::unexpected(unplaced(fmt::format("missing field `{}`", fields[k].name)));
      }
    }
    return out;
  }

  // Reads the fields by position. Every element must be present, even for optional kinds: unlike
  // an object, a short array is refused, and null has to be written out.
  Step<std::vector<TextFieldValue>> record_from_array(std::string_view description,
                                                      std::span<const TextFieldSpec> fields) {
    std::vector<TextFieldValue> out;
    bool first = true;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      auto start = before_element(first);
      if (!start) return std::unexpected(start.error());
      if (*start == -2) {
        return std::unexpected(unplaced(
            fmt::format("invalid length {}, expected {} with {} elements", k, description, fields.size())));
      }
      auto v = field(fields[k].kind);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  // Accepts a record as an object or as an array; anything else is a type failure naming
  // `description`. The record itself uses one level of the depth budget.
  Step<std::vector<TextFieldValue>> record(std::string_view description, std::span<const TextFieldSpec> fields) {
    int p = peek_skipping_blanks();
    if (p == -1) return std::unexpected(ahead("EOF while parsing a value"));
    if (p != '{' && p != '[') return std::unexpected(wrong_type(description));
    const bool object = p == '{';
    if (auto r = enter(); !r) return std::unexpected(r.error());
    auto read = object ? record_from_object(description, fields) : record_from_array(description, fields);
    leave();
    // The container is closed (or its end checked) before an unplaced failure
    // takes its place.
    auto closed = object ? end_object() : end_array();
    // A failure inside the record wins over one at its end. For "{}" with a required field, the
    // brace has been eaten by now, so "missing field" is placed at column 2.
    if (!read) return std::unexpected(fix(read.error()));
    if (!closed) return std::unexpected(closed.error());
    return read;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = DEPTH_BUDGET;
};

}  // namespace

// The view needs no terminating zero, and empty or blank text fails with "EOF while parsing a
// value".
Result<json> parse_json_text(std::string_view text) {
  Reader r(text);
  auto v = r.value();
  if (!v) return err(v.error().text);
  if (auto e = r.end(); !e) return err(e.error().text);
  return std::move(*v);
}

// On success the list has exactly one entry per item of `fields`, in the same order, so callers
// can index it by field position.
Result<std::vector<TextFieldValue>> read_record_text(std::string_view text, std::string_view description,
                                                     std::span<const TextFieldSpec> fields) {
  Reader r(text);
  auto v = r.record(description, fields);
  if (!v) return err(v.error().text);
  if (auto e = r.end(); !e) return err(e.error().text);
  return std::move(*v);
}

}  // namespace vorn::ipc
