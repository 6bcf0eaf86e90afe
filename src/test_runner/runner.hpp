#pragma once
// The test runner: `run_tests` finds which test tool a project folder uses
// (npm, cargo or pytest, in that order), runs the tool's test command as a
// child in that folder under a time limit, captures standard output and
// standard error line by line on one reader thread each, and parses the
// combined output into a TestRunResult. Nothing is kept between calls and
// nothing is written to disk.
//
// Both pipes are drained to their end for the whole run: the first 10,000
// lines of each stream are kept and later lines are read and dropped, so a
// tool that prints more never meets a closed pipe and `ok` is the tool's own
// exit status. The same holds after a line that is not valid UTF-8: capture
// of that stream stops there, draining goes on.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/system.hpp"
#include "test_runner/parsers.hpp"

namespace vorn::test_runner {

inline constexpr std::chrono::seconds RUN_TESTS_LIMIT{300};
inline constexpr std::chrono::milliseconds STDOUT_LINE_WAIT{100};
inline constexpr std::size_t OUTPUT_READ_BUFFER = 8192;
inline constexpr std::size_t MAX_CAPTURED_LINES = 10000;
inline constexpr std::chrono::seconds READER_JOIN_DEADLINE{2};
// npm's placeholder script of a fresh package.json: counts as no test script.
inline constexpr std::string_view NPM_PLACEHOLDER_TEST_SCRIPT = "echo \"Error: no test specified\" && exit 1";

enum class TestTool { Npm, Cargo, Pytest };

struct TestToolRow {
  std::string_view name;         // `tool` of the result: "npm", "cargo", "pytest"
  std::string_view program;      // the program as error texts name it: "npm.cmd", "cargo", "pytest"
  std::string_view search_name;  // looked up on PATH (wrappers named ".cmd" first, then the bare name)
  std::vector<std::string> args;
  ParseResult (*parse)(std::string_view raw);
};

const TestToolRow& test_tool_row(TestTool tool);

// The first rule that holds for `folder`: a package.json whose scripts.test
// is a non-empty string other than the placeholder -> npm; a Cargo.toml ->
// cargo; a pyproject.toml or pytest.ini -> pytest. A name counts when the
// file system has an entry for it (links followed), folders included.
// Fails with "run_tests: no recognised test tool found in '{}'" (`shown`).
Result<TestTool> detect_test_tool(const std::filesystem::path& folder, std::string_view shown);

struct RunTestsOptions {
  std::chrono::seconds limit = RUN_TESTS_LIMIT;
};

// The command body. `repo_path` must lie inside a registered project root
// (the path guard's refusal is answered unchanged); the tool runs in the
// folder the guard resolved. Error texts name `repo_path` as given.
Result<ipc::records::TestRunResult> run_tests(const std::string& repo_path, ProjectRegistry& registry,
                                             const RunTestsOptions& options = {});

// Reader thread body: sends each line of `pipe` (without its "\n" or "\r\n")
// to `lines` until MAX_CAPTURED_LINES were sent or a line is not valid UTF-8,
// then reads on and drops the rest until the end of the stream. It stops at
// the end of the stream, at a read error, when a send fails, or at its next
// read once `run_over` is set.
void forward_output_lines(UniqueFd pipe, ChannelSender<std::string> lines,
                          const std::shared_ptr<std::atomic<bool>>& run_over);

// Appends every line already waiting in `lines` to `buffer`, each followed
// by "\n", without waiting.
void collect_output_lines(ChannelReceiver<std::string>& lines, std::string& buffer);

}  // namespace vorn::test_runner
