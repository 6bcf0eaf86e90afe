#pragma once
// The two time forms of the updater: `lastCheckAt` (RFC 3339 in UTC, "+00:00")
// and a release's publication date as the interface shows it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::updater_service {

// "2026-06-01T09:05:00.250+00:00": a fraction only when it is not zero, with
// 3, 6 or 9 digits (the fewest that hold it exactly).
std::string rfc3339_utc(std::int64_t unix_nanos);
// The same for the current time.
std::string rfc3339_utc_now();

// An RFC 3339 date and time ("2026-06-01T09:05:00Z", "...T11:05:00.5+02:00")
// in the form "2026-06-01 9:05:00.0 +00:00:00": the hour without a leading
// zero, the nanoseconds without trailing zeros (at least one digit), and the
// offset as given with its seconds. The reason when the text is no such date.
Result<std::string> publication_date_text(std::string_view rfc3339);

}  // namespace vorn::updater_service
