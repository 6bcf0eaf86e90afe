#pragma once
// Reading a test tool's combined output (`raw`) into counts and a list of
// failed tests. One parser per tool; all of them work line by line on the
// trimmed lines of `raw` and compare bytes exactly.
//
// Counts come only from parse_leading_count: a line that names no number
// leaves a count as it was, and a later line overwrites an earlier one
// (nothing is summed).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ipc/records/system.hpp"

namespace vorn::test_runner {

struct ParseResult {
  std::uint32_t total = 0;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::vector<ipc::records::TestFailure> failures;
};

// The number at the start of the trimmed text: the longest run of ASCII
// digits there, as a decimal value; none without a digit or above
// 4,294,967,295. "12 passed" -> 12, "passed" -> none, "007" -> 7.
std::optional<std::uint32_t> parse_leading_count(std::string_view text);

// mocha ("3 passing (12ms)", "1 failing") and jest ("Tests: 1 failed, 4 passed,
// 5 total"; "● Suite › test" names a failed test). total: jest's stated total
// when not 0, else passed + failed.
ParseResult parse_npm_test_output(std::string_view raw);

// "test result: ok. 2 passed; 0 failed; ..." (the last summary wins) and
// "test some::name ... FAILED".
ParseResult parse_cargo_test_output(std::string_view raw);

// "===== 1 failed, 2 passed in 0.10s =====" and
// "FAILED tests/test_a.py::test_b - message".
ParseResult parse_pytest_output(std::string_view raw);

}  // namespace vorn::test_runner
