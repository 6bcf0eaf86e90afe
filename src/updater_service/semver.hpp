#pragma once
// Semantic versions (SemVer 2.0): MAJOR.MINOR.PATCH, an optional pre-release
// after "-" and optional build metadata after "+". Parsing is strict: no
// leading "v", no blanks, no leading zero in a number or a numeric
// pre-release identifier, no empty identifier, numbers within 64 bits.
//
// Order: major, minor and patch numerically; then the pre-release (a version
// without one ranks above the same version with one; identifiers compared
// left to right, numeric ones numerically and below alphanumeric ones, which
// compare as ASCII text; a shorter list that is a prefix ranks lower); then
// the build metadata (no metadata first; identifiers left to right, numeric
// ones by value, ties broken by length, below alphanumeric ones).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::updater_service {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"; empty when none
  std::string build;  // without the "+"; empty when none

  std::string to_string() const;
};

// The version, or the reason it is none ("unexpected end of input while
// parsing minor version number", ...).
Result<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator<=(const SemVer& a, const SemVer& b) { return compare(a, b) <= 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }

}  // namespace vorn::updater_service
