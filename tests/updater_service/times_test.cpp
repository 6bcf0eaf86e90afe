// test-labels: unit
// The two time forms: `lastCheckAt` and a release's publication date.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_service/times.hpp"

using namespace vorn::updater_service;

TEST(UpdaterTimes, LastCheckAtIsUtcWithTheFewestExactFractionDigits) {
  // 2026-06-01T09:05:00Z
  const std::int64_t base = 1780304700LL * 1'000'000'000LL;
  // The base is a whole second, so any fraction in the text comes from the case's nanos alone.
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // The fraction comes in groups of three digits: 120'000 ns prints as .000120, not .00012, while
  // 250'000'000 ns stops at .250 and 0 prints no dot.
  for (const Case& c : std::vector<Case>{{0, "2026-06-01T09:05:00+00:00"},
                                         {250'000'000, "2026-06-01T09:05:00.250+00:00"},
                                         {1'000, "2026-06-01T09:05:00.000001+00:00"},
                                         {123'456'789, "2026-06-01T09:05:00.123456789+00:00"},
                                         {120'000, "2026-06-01T09:05:00.000120+00:00"}}) {
    EXPECT_EQ(rfc3339_utc(base + c.nanos), c.text);
  }
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_TRUE(rfc3339_utc_now().ends_with("+00:00"));
}

TEST(UpdaterTimes, PublicationDateInTheInterfacesForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The wall time stays in its own offset: 19:05:07.5+02:00 keeps hour 19. The hour loses its
  // leading zero, a missing fraction becomes .0, a tenth digit is cut and not rounded, and -00:00
  // prints as +00:00:00.
  for (const Case& c : std::vector<Case>{
           {"2026-06-01T09:05:00Z", "2026-06-01 9:05:00.0 +00:00:00"},
           {"2026-06-01t09:05:00z", "2026-06-01 9:05:00.0 +00:00:00"},
           {"2026-06-01T19:05:07.5+02:00", "2026-06-01 19:05:07.5 +02:00:00"},
           {"2026-06-01T00:00:00.000000001-00:30", "2026-06-01 0:00:00.000000001 -00:30:00"},
           {"2024-02-29T23:59:59.1234567891+00:00", "2024-02-29 23:59:59.123456789 +00:00:00"},
           {"2026-06-01T09:05:00-00:00", "2026-06-01 9:05:00.0 +00:00:00"},
       }) {
    auto r = publication_date_text(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Refused in turn: empty text, no time, no offset, a day February lacks, hour 24, a dot without
  // digits, an offset without its colon, text after the end, and a two-digit year.
  for (const char* bad : {"", "2026-06-01", "2026-06-01T09:05:00", "2026-02-30T09:05:00Z", "2026-06-01T24:00:00Z",
                          "2026-06-01T09:05:00.Z", "2026-06-01T09:05:00+0200", "2026-06-01T09:05:00Z trailing",
                          "26-06-01T09:05:00Z"}) {
    EXPECT_FALSE(publication_date_text(bad)) << bad;
  }
}
