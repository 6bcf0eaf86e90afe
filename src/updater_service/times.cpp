/*
 * Formats a count of nanoseconds as UTC text and rewrites a release date into its display form.
 * The rewriting reads fixed positions up to the seconds, then moves an index through the fraction
 * and the offset, and stops with an error at the first part that does not fit. It changes the
 * layout only: the time is not converted to UTC.
 */
#include "updater_service/times.hpp"

#include <chrono>
#include <optional>

#include <fmt/core.h>

namespace vorn::updater_service {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `i` as a number; none when they are not all digits.
std::optional<int> digits_at(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!digit(s[k])) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// The fraction's digits without trailing zeros, at least one.
std::string fraction_digits(std::uint32_t nanos) {
  // 500000000 becomes "5", 50000000 becomes "05" and 0 becomes "0": the padding to nine digits
  // keeps the leading zeros that carry the place value.
  std::string f = fmt::format("{:09}", nanos);
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_nanos) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(unix_nanos)};
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: -1 gives
  // 1969-12-31T23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  const auto nanos = static_cast<std::uint32_t>(tod.subseconds().count());
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction);
}

std::string rfc3339_utc_now() {
  using namespace std::chrono;
  return rfc3339_utc(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

Result<std::string> publication_date_text(std::string_view s) {
  const auto bad = [&](std::string_view why) { return errf("invalid RFC 3339 date '{}': {}", s, why); };
  auto year = digits_at(s, 0, 4);
  auto month = digits_at(s, 5, 2);
  auto day = digits_at(s, 8, 2);
  // The digit groups are tested first: finding month and day proves the text long enough for s[4]
  // and s[7], so neither is read past the end.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return bad("expected YYYY-MM-DD");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return bad("expected 'T' after the date");
  auto hour = digits_at(s, 11, 2);
  auto minute = digits_at(s, 14, 2);
  auto second = digits_at(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return bad("expected hh:mm:ss");
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return bad("no such day");
  // A leap second, written as second 60, is refused too.
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("time out of range");

  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && digit(s[i])) {
      // Digits after the ninth are passed over, not rounded, so the value stays below 10^9 and
      // fits. ".5" gives 5, which the loop below multiplies by ten eight times to 500000000.
      if (i - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++i;
    }
    if (i == start) return bad("expected digits after '.'");
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return bad("expected an offset");
  char sign = '+';
  int oh = 0, om = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    sign = s[i];
    auto h = digits_at(s, i + 1, 2);
    auto m = digits_at(s, i + 4, 2);
    // Minutes found at i + 4 prove that s[i + 3] exists, so the order of these tests matters.
    if (!h || !m || s[i + 3] != ':' || *h > 23 || *m > 59) return bad("expected an offset of +hh:mm");
    oh = *h;
    om = *m;
    i += 6;
    // "-00:00" is shown as "+00:00:00".
    if (oh == 0 && om == 0) sign = '+';
  } else {
    return bad("expected an offset");
  }
  if (i != s.size()) return bad("unexpected text after the offset");
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                     *second, fraction_digits(nanos), sign, oh, om);
}

}  // namespace vorn::updater_service
