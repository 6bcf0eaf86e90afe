/*
 * Turns the text printed by npm, cargo and pytest test runs into counts and a list of failed
 * tests. Each parser makes one pass over the trimmed lines, recognises summary and failure lines
 * by fixed text, and splits a summary into pieces whose leading number is the count. Lines that
 * match nothing are skipped, and no state is kept between calls.
 */
#include "test_runner/parsers.hpp"

#include <limits>
#include <string>

#include "base/text/white_space.hpp"

namespace vorn::test_runner {

namespace {

using Failure = ipc::records::TestFailure;

// The lines of `raw`: split at "\n", a "\r" before it dropped, no empty line
// after a final "\n"; each line trimmed of white space.
template <class F>
void for_each_trimmed_line(std::string_view raw, F&& each) {
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    std::string_view line = end == std::string_view::npos ? raw.substr(start) : raw.substr(start, end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(trim_white_space(line));
    if (end == std::string_view::npos) break;
    // After a final "\n" this equals raw.size() and ends the loop: "a\n\nb\n" gives "a", "" and
    // "b". Empty input gives no line at all.
    start = end + 1;
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Removes every repetition, so "=== 2 passed" without "=" is " 2 passed". An empty prefix would
// match forever, hence the check in the loop.
std::string_view trim_start_matches(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view trim_end_matches(std::string_view text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// Calls `piece` with each trimmed piece of `text` between the separators.
template <class F>
void for_each_piece(std::string_view text, char separator, F&& piece) {
  std::size_t start = 0;
  // Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty text gives one
  // empty piece.
  while (true) {
    std::size_t end = text.find(separator, start);
    piece(trim_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Text without a leading count leaves `target` as it was.
void set_if_counted(std::uint32_t& target, std::string_view text) {
  if (auto n = parse_leading_count(text)) target = *n;
}

// Adds in 64 bits and stops at the largest 32-bit value instead of wrapping round to a small
// total.
std::uint32_t sum(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(s);
}

Failure failure_named(std::string_view name) {
  Failure f;
  f.name = std::string(name);
  return f;
}

}  // namespace

// The number must come first: "12 passed" gives 12, "passed 12" gives none. A number too large for
// 32 bits also gives none, not a cut-off value.
std::optional<std::uint32_t> parse_leading_count(std::string_view text) {
  text = trim_white_space(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so `value` stays far below the 64-bit limit however long the run
    // of digits is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

ParseResult parse_npm_test_output(std::string_view raw) {
  static constexpr std::string_view BULLET = "\xE2\x97\x8F ";      // "● "
  static constexpr std::string_view CHEVRON = " \xE2\x80\xBA ";    // " › "
  ParseResult r;
  std::uint32_t stated_total = 0;
  for_each_trimmed_line(raw, [&](std::string_view line) {
    if (line.starts_with("Tests:")) {
      // Skips the six characters of "Tests:". From "Tests: 1 failed, 2 skipped, 5 passed, 8 total"
      // come failed 1, passed 5 and total 8; the skipped piece matches no word and is dropped.
      for_each_piece(line.substr(6), ',', [&](std::string_view piece) {
        auto n = parse_leading_count(piece);
        if (!n) return;
        if (contains(piece, "failed")) {
          r.failed = *n;
        } else if (contains(piece, "passed")) {
          r.passed = *n;
        } else if (contains(piece, "total")) {
          stated_total = *n;
        }
      });
    } else if (line.ends_with("passing") || contains(line, "passing (")) {
      // "12 passing (34ms)" gives 12.
      set_if_counted(r.passed, line);
    } else if (line.ends_with("failing") || contains(line, "failing (")) {
      set_if_counted(r.failed, line);
    }
    // "● Test suite failed to run" has no " › ": a suite that did not load
    // is not a failed test.
    if (line.starts_with(BULLET) && contains(line, CHEVRON)) {
      r.failures.push_back(failure_named(trim_start_matches(line, BULLET)));
    }
  });
  // A stated total may include skipped tests, so it wins over the sum; zero means none was read.
  r.total = stated_total != 0 ? stated_total : sum(r.passed, r.failed);
  return r;
}

ParseResult parse_cargo_test_output(std::string_view raw) {
  ParseResult r;
  for_each_trimmed_line(raw, [&](std::string_view line) {
    if (line.starts_with("test result:")) {
      // Cuts off the verdict, since a count must lead its piece: in "test result: FAILED. 3
      // passed; 1 failed" the first piece would otherwise start with "test result:" and its 3
      // would be lost.
      std::size_t dot = line.find(". ");
      std::string_view counts = dot == std::string_view::npos ? line : line.substr(dot + 2);
      for_each_piece(counts, ';', [&](std::string_view piece) {
        auto n = parse_leading_count(piece);
        if (!n) return;
        if (contains(piece, "passed")) {
          r.passed = *n;
        } else if (contains(piece, "failed")) {
          r.failed = *n;
        }
      });
      r.total = sum(r.passed, r.failed);
    }
    if (line.starts_with("test ") && line.ends_with("FAILED")) {
      std::string_view name = trim_end_matches(trim_start_matches(line, "test "), "FAILED");
      // The inner trim is needed for "..." to be at the end: "a::b ... " becomes "a::b ...", then
      // "a::b".
      name = trim_white_space(trim_end_matches(trim_white_space(name), "..."));
      r.failures.push_back(failure_named(name));
    }
  });
  return r;
}

ParseResult parse_pytest_output(std::string_view raw) {
  ParseResult r;
  for_each_trimmed_line(raw, [&](std::string_view line) {
    // front() below needs at least one character.
    if (line.empty()) return;
    if (line.front() == '=' && (contains(line, "passed") || contains(line, "failed"))) {
      for_each_piece(line, ',', [&](std::string_view piece) {
        // The first piece still carries the line's "=" border: "=== 1 failed" must become "1
        // failed" before its count can be read.
        piece = trim_white_space(trim_start_matches(piece, "="));
        auto n = parse_leading_count(piece);
        if (!n) return;
        if (contains(piece, "passed")) {
          r.passed = *n;
        } else if (contains(piece, "failed")) {
          r.failed = *n;
        }
      });
      auto whole = parse_leading_count(trim_white_space(trim_start_matches(line, "=")));
      if (whole && r.failed == 0 && contains(line, "passed")) r.passed = *whole;
      r.total = sum(r.passed, r.failed);
    }
    if (line.starts_with("FAILED ")) {
      std::string_view rest = trim_white_space(trim_start_matches(line, "FAILED "));
      Failure f;
      // Only the first " - " divides name from message, so later ones stay in the message. "FAILED
      // tests/test_a.py::test_x - assert 1 == 2" gives the name "tests/test_a.py::test_x" and the
      // message "assert 1 == 2".
      std::size_t dash = rest.find(" - ");
      if (dash == std::string_view::npos) {
        f.name = std::string(rest);
      } else {
        f.name = std::string(rest.substr(0, dash));
        f.message = std::string(rest.substr(dash + 3));
      }
      // The file is the part before the first "::", here "tests/test_a.py"; the name keeps its
      // full form. Without "::" the file is not set.
      std::size_t sep = f.name.find("::");
      if (sep != std::string::npos) f.file = f.name.substr(0, sep);
      r.failures.push_back(std::move(f));
    }
  });
  return r;
}

}  // namespace vorn::test_runner
