/*
 * Parses semantic versions strictly and puts them in a total order. Parser walks the text once
 * from left to right and stops at the first error, keeping the pre-release and build parts as
 * text. compare goes through the numbers, then the pre-release, then the build metadata, and
 * splits those two texts into identifiers only at that point.
 */
#include "updater_service/semver.hpp"

#include <vector>

#include <fmt/core.h>

namespace vorn::updater_service {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for an empty text, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Bytes outside printable ASCII are shown in hexadecimal, so a message never carries part of a
// multi-byte character: the first byte of a UTF-8 "é" gives "byte 0xc3".
std::string char_text(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

// A cursor over the text, for a single run. Each step starts at i_ and on success leaves it at the
// first character not yet consumed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<SemVer> run() {
    if (s_.empty()) return err("empty string, expected a semver version");
    SemVer v;
    auto major = number("major");
    if (!major) return err(major.error());
    v.major = *major;
    if (auto r = dot("major"); !r) return err(r.error());
    auto minor = number("minor");
    if (!minor) return err(minor.error());
    v.minor = *minor;
    if (auto r = dot("minor"); !r) return err(r.error());
    auto patch = number("patch");
    if (!patch) return err(patch.error());
    v.patch = *patch;
    if (at_end()) return v;
    // The pre-release has to come before the build metadata. In "1.0.0+a-b" the hyphen belongs to
    // the build, since identifiers may contain hyphens.
    if (peek() == '-') {
      ++i_;
      auto pre = identifiers("pre-release");
      if (!pre) return err(pre.error());
      v.pre = std::move(*pre);
    }
    if (!at_end() && peek() == '+') {
      ++i_;
      auto build = identifiers("build metadata");
      if (!build) return err(build.error());
      v.build = std::move(*build);
    }
    if (!at_end()) {
      return errf("unexpected character {} after {}", char_text(peek()),
                  !v.build.empty() ? "build metadata" : (!v.pre.empty() ? "pre-release identifier" : "patch version number"));
    }
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Result<std::uint64_t> number(const char* pos) {
    if (at_end()) return errf("unexpected end of input while parsing {} version number", pos);
    if (!is_digit(peek())) return errf("unexpected character {} while parsing {} version number", char_text(peek()), pos);
    std::size_t start = i_;
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so value never wraps: 1844674407370955161 followed by 5 gives
      // exactly the 64-bit maximum and passes, followed by 6 it is refused.
      if (value > (UINT64_MAX - d) / 10) return errf("value of {} version number exceeds u64::MAX", pos);
      value = value * 10 + d;
      ++i_;
    }
    // "0" is a valid number and "01" is not.
    if (i_ - start > 1 && s_[start] == '0') return errf("invalid leading zero in {} version number", pos);
    return value;
  }

  // Here pos names the number before the dot, so "1" alone reports an unexpected end while parsing
  // the major version number.
  Result<void> dot(const char* pos) {
    if (at_end()) return errf("unexpected end of input while parsing {} version number", pos);
    if (peek() != '.') return errf("unexpected character {} after {} version number", char_text(peek()), pos);
    ++i_;
    return {};
  }

  // Dot-separated identifiers up to "+" (pre-release) or the end.
  Result<std::string> identifiers(const char* what) {
    // One loop serves both parts; only a pre-release refuses leading zeros and may end at "+".
    const bool pre = std::string_view(what) == "pre-release";
    std::size_t start = i_;
    for (;;) {
      std::size_t id_start = i_;
      while (!at_end() && is_ident_char(peek())) ++i_;
      std::string_view id = s_.substr(id_start, i_ - id_start);
      if (id.empty()) {
        if (at_end() || peek() == '.' || peek() == '+') return errf("empty identifier segment in {}", what);
        return errf("unexpected character {} in {}", char_text(peek()), what);
      }
      // Applies to purely numeric identifiers: "01" is refused, while "0" and "0a" pass.
      if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
        return err("invalid leading zero in pre-release identifier");
      if (at_end() || peek() == '+') break;
      if (peek() != '.') return errf("unexpected character {} in {}", char_text(peek()), what);
      ++i_;
      if (at_end()) return errf("empty identifier segment in {}", what);
    }
    // The loop also stops at "+", which may not appear within build metadata, so "1.0.0+a+b" fails
    // here.
    if (!pre && !at_end()) return errf("unexpected character {} in {}", char_text(peek()), what);
    return std::string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric text compared by value without converting (it may exceed 64 bits).
std::strong_ordering numeric_compare(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    // Stops before the last digit, so "000" becomes "0" and not an empty text.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view ta = strip(a), tb = strip(b);
  // Without leading zeros more digits mean a larger number, so "10" ranks above "9"; with equal
  // lengths, text order is numeric order.
  if (auto c = ta.size() <=> tb.size(); c != 0) return c;
  if (auto c = ta.compare(tb) <=> 0; c != 0) return c;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A missing pre-release ranks higher: 1.0.0 comes after 1.0.0-rc.1.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto ia = split_dots(a), ib = split_dots(b);
  for (std::size_t k = 0; k < ia.size() && k < ib.size(); ++k) {
    bool na = all_digits(ia[k]), nb = all_digits(ib[k]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = numeric_compare(ia[k], ib[k]);
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters, so "alpha.1" comes before "alpha.beta".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Upper-case letters come first in ASCII, so "Beta" ranks below "alpha".
      c = ia[k].compare(ib[k]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" comes before "alpha.1".
  return ia.size() <=> ib.size();
}

// Unlike a pre-release, missing metadata ranks lower: 1.0.0 comes before 1.0.0+1.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  auto ia = split_dots(a), ib = split_dots(b);
  for (std::size_t k = 0; k < ia.size() && k < ib.size(); ++k) {
    bool na = all_digits(ia[k]), nb = all_digits(ib[k]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = numeric_compare(ia[k], ib[k]);
      // "07" and "7" are equal in value; the longer text ranks higher.
      if (c == 0) c = ia[k].size() <=> ib[k].size();
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia[k].compare(ib[k]) <=> 0;
    }
    if (c != 0) return c;
  }
  return ia.size() <=> ib.size();
}

}  // namespace

// Gives back the exact text of a parsed version, as parsing refuses leading zeros and keeps both
// suffixes unchanged.
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) { return Parser(text).run(); }

// Versions that differ only in build metadata are not equal here, although SemVer precedence
// ignores that part; the header's operators follow this order.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace vorn::updater_service
