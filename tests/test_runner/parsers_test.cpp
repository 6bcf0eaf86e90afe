// test-labels: unit
// The three output parsers and the count reader, on samples of each tool's
// output.
#include "test_runner/parsers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vorn::test_runner;

namespace {

struct Counts {
  std::uint32_t total, passed, failed;
};

void expect_counts(const ParseResult& r, Counts c, const std::string& what) {
  EXPECT_EQ(r.total, c.total) << what;
  EXPECT_EQ(r.passed, c.passed) << what;
  EXPECT_EQ(r.failed, c.failed) << what;
}

std::vector<std::string> names(const ParseResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.failures) out.push_back(f.name);
  return out;
}

}  // namespace

TEST(TestOutputParsers, LeadingCount) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> count;
  };
  const std::vector<Case> cases = {
      {"12 passed", 12},  {"passed", std::nullopt}, {"007", 7},        {"  3 passing (4ms)", 3},
      {"", std::nullopt}, {"4294967295 x", 4294967295u}, {"4294967296 x", std::nullopt},
      {"99999999999999999999999 passed", std::nullopt},  {"-1 failed", std::nullopt},
      {"\xEF\xBC\x93 passed", std::nullopt},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_leading_count(c.text), c.count) << c.text;
}

TEST(TestOutputParsers, MochaAndJest) {
  struct Case {
    const char* raw;
    Counts counts;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      // mocha
      {"  Math\n    \xE2\x9C\x93 adds\n\n  3 passing (12ms)\r\n  1 failing\n", {4, 3, 1}, {}},
      {"  5 passing (1s)\n", {5, 5, 0}, {}},
      // jest: the stated total wins; failures are "● suite › test"
      {"Tests:       1 failed, 4 passed, 5 total\n"
       "  \xE2\x97\x8F Math \xE2\x80\xBA adds\n",
       {5, 4, 1},
       {"Math \xE2\x80\xBA adds"}},
      // a suite that did not load is no failed test
      {"  \xE2\x97\x8F Test suite failed to run\n\nTests:       0 total\n", {0, 0, 0}, {}},
      // a stated total of 0 falls back to the sum
      {"Tests:       2 passed, 0 total\n", {2, 2, 0}, {}},
      // every leading bullet goes
      {"\xE2\x97\x8F \xE2\x97\x8F A \xE2\x80\xBA b\n", {0, 0, 0}, {"A \xE2\x80\xBA b"}},
      // a later count overwrites, a line without a number leaves it
      {"3 passing\npassing\n7 passing\n", {7, 7, 0}, {}},
      // a count beyond 32 bits leaves the count as it was
      {"2 passing\n4294967296 passing\n", {2, 2, 0}, {}},
      {"", {0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_npm_test_output(c.raw);
    expect_counts(r, c.counts, c.raw);
    EXPECT_EQ(names(r), c.failures) << c.raw;
  }
  auto r = parse_npm_test_output("  \xE2\x97\x8F Math \xE2\x80\xBA adds\n");
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].message, "");
  EXPECT_FALSE(r.failures[0].file);
  EXPECT_FALSE(r.failures[0].line);
}

TEST(TestOutputParsers, Cargo) {
  struct Case {
    const char* raw;
    Counts counts;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      // the last summary wins
      {"test result: FAILED. 3 passed; 1 failed; 0 ignored\n"
       "test result: ok. 2 passed; 0 failed; 0 ignored\n",
       {2, 2, 0},
       {}},
      {"running 2 tests\n"
       "test tests::adds ... FAILED\n"
       "test tests::subtracts ... ok\n"
       "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n",
       {2, 1, 1},
       {"tests::adds"}},
      // a summary overwrites only the counts it names
      {"test result: FAILED. 3 passed; 1 failed\ntest result: ok. 5 passed\n", {6, 5, 1}, {}},
      // without a summary the counts stay 0
      {"test a ... FAILED\n", {0, 0, 0}, {"a"}},
  };
  for (const auto& c : cases) {
    auto r = parse_cargo_test_output(c.raw);
    expect_counts(r, c.counts, c.raw);
    EXPECT_EQ(names(r), c.failures) << c.raw;
  }
}

TEST(TestOutputParsers, Pytest) {
  struct Case {
    const char* raw;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {"===== 1 failed, 2 passed in 0.10s =====\n", {3, 2, 1}},
      {"===== 5 passed in 0.02s =====\n", {5, 5, 0}},
      {"============ 3 failed in 0.20s ============\n", {3, 0, 3}},
      {"== FAILURES ==\n", {0, 0, 0}},  // no count in it
      {"no summary at all\n", {0, 0, 0}},
  };
  for (const auto& c : cases) expect_counts(parse_pytest_output(c.raw), c.counts, c.raw);

  auto r = parse_pytest_output(
      "FAILED tests/test_math.py::test_add - assert 3 == 4\n"
      "FAILED tests/test_a.py::test_b\n"
      "FAILED test_b\n"
      "FAILED x.py::t - a - b\n");
  ASSERT_EQ(r.failures.size(), 4u);
  EXPECT_EQ(r.failures[0].name, "tests/test_math.py::test_add");
  EXPECT_EQ(r.failures[0].message, "assert 3 == 4");
  EXPECT_EQ(r.failures[0].file, "tests/test_math.py");
  EXPECT_EQ(r.failures[1].name, "tests/test_a.py::test_b");
  EXPECT_EQ(r.failures[1].message, "");
  EXPECT_EQ(r.failures[1].file, "tests/test_a.py");
  EXPECT_EQ(r.failures[2].name, "test_b");
  EXPECT_FALSE(r.failures[2].file);
  EXPECT_EQ(r.failures[3].name, "x.py::t");
  EXPECT_EQ(r.failures[3].message, "a - b");
  for (const auto& f : r.failures) EXPECT_FALSE(f.line);
}
