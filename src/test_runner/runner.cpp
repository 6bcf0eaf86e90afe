/*
 * The calling thread guards the path, picks the tool and spawns it, then consumes two channels,
 * each filled by its own reader thread. It loops until the child exits or the deadline passes,
 * joins the readers, empties both channels and sets the shared `run_over` flag. Parsing comes
 * last, on standard output followed by standard error, so a parser sees all captured text at once.
 */
#include "test_runner/runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/canonical_path.hpp"
#include "base/json_file.hpp"
#include "base/os_error.hpp"
#include "base/path_status.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "ipc/path_guard.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/pipes.hpp"
#include "platform/process/process.hpp"
#include "platform/process/stop_wake.hpp"

namespace vorn::test_runner {

namespace fs = std::filesystem;
using ipc::records::TestRunResult;
using Clock = std::chrono::steady_clock;

// The rows are function-local statics, so the returned reference stays valid for the rest of the
// program and run_tests can hold it across a whole run.
const TestToolRow& test_tool_row(TestTool tool) {
  static const TestToolRow NPM{"npm", "npm.cmd", "npm", {"test", "--"}, parse_npm_test_output};
  static const TestToolRow CARGO{"cargo", "cargo", "cargo", {"test"}, parse_cargo_test_output};
  static const TestToolRow PYTEST{"pytest", "pytest", "pytest", {"-v"}, parse_pytest_output};
  switch (tool) {
    case TestTool::Npm: return NPM;
    case TestTool::Cargo: return CARGO;
    case TestTool::Pytest: return PYTEST;
  }
  // Reached only with a value outside the enum. A new TestTool needs its own case above, or it
  // would run as npm.
  return NPM;
}

namespace {

// A package.json with a real test script; any failure along the way is no.
bool has_npm_test_script(const fs::path& folder) {
  auto bytes = read_whole_file((folder / "package.json").string());
  if (!bytes || !utf8_valid(*bytes)) return false;
  // Text that does not parse becomes a null value, which the object test below turns into a no.
  const auto doc = parse_json_value(*bytes).value_or(nlohmann::json());
  if (!doc.is_object()) return false;
  auto scripts = doc.find("scripts");
  if (scripts == doc.end() || !scripts->is_object()) return false;
  auto test = scripts->find("test");
  if (test == scripts->end() || !test->is_string()) return false;
  // get_ref throws on a type mismatch, so the is_string test has to come first.
  const auto& script = test->get_ref<const std::string&>();
  return !script.empty() && script != NPM_PLACEHOLDER_TEST_SCRIPT;
}

// Uses the steady clock, so a change of the system time cannot distort it; part milliseconds are
// cut off (1999.9 ms gives 1999).
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

Result<TestTool> detect_test_tool(const fs::path& folder, std::string_view shown) {
  // A package.json without a usable test script does not end the search: a folder that also holds
  // a Cargo.toml is then taken as cargo.
  if (has_npm_test_script(folder)) return TestTool::Npm;
  if (path_exists(folder / "Cargo.toml")) return TestTool::Cargo;
  if (path_exists(folder / "pyproject.toml") || path_exists(folder / "pytest.ini")) return TestTool::Pytest;
  return err(fmt::format("run_tests: no recognised test tool found in '{}'", shown));
}

void forward_output_lines(UniqueFd pipe, ChannelSender<std::string> lines,
                          const std::shared_ptr<std::atomic<bool>>& run_over, std::stop_token stop) {
  platform::StopWake wake(std::move(stop));
  char buf[OUTPUT_READ_BUFFER];
  std::string line;
  std::size_t sent = 0;
  bool capturing = true;
  // False once the receiver is gone: the thread stops.
  auto send_line = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The check waits for the whole line because a read may split a multi-byte character between
    // two chunks. The invalid line itself is dropped.
    if (!utf8_valid(line)) {
      capturing = false;
    } else {
      if (!lines.send(std::move(line))) return false;
      if (++sent == MAX_CAPTURED_LINES) capturing = false;
    }
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // gathered in it.
    line.clear();
    return true;
  };
  while (true) {
    if (!wake.wait(pipe.get(), POLLIN)) break;
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tested after the read, so what was just read is discarded, and the return also skips the
    // partial line at the end.
    if (run_over->load()) return;
    if (!capturing) continue;  // drained and dropped
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // One chunk may hold several lines or only part of one: "ab" and then "c\nd" sends "abc" and
    // keeps "d" for the next read. `capturing` is tested again for each line, since send_line can
    // turn it off in the middle of a chunk.
    while (capturing && !chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!send_line()) return;
    }
  }
  // A last line without its "\n".
  if (capturing && !line.empty()) send_line();
}

void collect_output_lines(ChannelReceiver<std::string>& lines, std::string& buffer) {
  std::string line;
  while (lines.recv_for(line, Clock::duration::zero()) == RecvStatus::Value) {
    buffer += line;
    buffer += '\n';
  }
}

Result<TestRunResult> run_tests(const std::string& repo_path, ProjectRegistry& registry,
                                const RunTestsOptions& options) {
  // Everything below works on the guard's resolved folder; `repo_path` itself serves only for the
  // error texts.
  auto resolved = ipc::guard_path(repo_path, registry, ipc::PathUse::Git);
  if (!resolved) return err(resolved.error());
  const fs::path folder(*resolved);

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return err(fmt::format("run_tests: '{}' is not a directory", repo_path));
  // The canonical path is used for the ".." check alone; the child still starts in `folder`.
  auto canonical = canonical_path(folder.string());
  if (!canonical) return err(fmt::format("run_tests: canonicalize failed: {}", os_error_text(canonical.error())));
  if (utf8_lossy(*canonical).find("..") != std::string::npos) {
    return err(fmt::format("run_tests: path traversal rejected: {}", repo_path));
  }

  auto tool = detect_test_tool(folder, repo_path);
  if (!tool) return err(tool.error());
  const TestToolRow& row = test_tool_row(*tool);

  // Taken before the PATH lookup and the spawn, so both count towards the time limit and the
  // reported duration.
  const auto start = Clock::now();
  platform::SpawnOptions spawn;
  spawn.argv.push_back(platform::resolve_executable_on_path(row.search_name));
  spawn.argv.insert(spawn.argv.end(), row.args.begin(), row.args.end());
  spawn.cwd = folder.string();
  spawn.stdin_mode = platform::StdinMode::Null;
  spawn.stdout_mode = platform::OutputMode::Pipe;
  spawn.stderr_mode = platform::OutputMode::Pipe;
  auto spawned = platform::Child::spawn(spawn);
  if (!spawned) return err(fmt::format("run_tests: failed to spawn '{}': {}", row.program, spawned.error()));
  platform::Child child = std::move(*spawned);
  const auto deadline = start + options.limit;

  auto run_over = std::make_shared<std::atomic<bool>>(false);
  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [err_tx, err_rx] = make_channel<std::string>();
  // Each reader owns its pipe end and its sender. The sender goes away with the reader, which is
  // how the loop below learns that standard output has ended. Two threads are needed because a
  // child blocks once a pipe nobody reads is full.
  auto start_reader = [&run_over](UniqueFd pipe, ChannelSender<std::string> tx) {
    return platform::ReaderThread<void>::start(
        [pipe = std::move(pipe), tx = std::move(tx), run_over](std::stop_token stop) mutable {
          forward_output_lines(std::move(pipe), std::move(tx), run_over, std::move(stop));
        });
  };
  auto out_reader = start_reader(child.take_stdout(), std::move(out_tx));
  auto err_reader = start_reader(child.take_stderr(), std::move(err_tx));

  std::string out_buf;
  std::string err_buf;
  // Called once on either way out, since it moves the readers away. The join comes before the
  // collecting, so that lines sent at the very end are not lost. The deadline matters when a
  // process started by the tool still holds a pipe open after the tool has exited.
  auto finish_readers = [&] {
    platform::join_drain_thread_with_deadline_for_tests(std::move(out_reader), READER_JOIN_DEADLINE);
    platform::join_drain_thread_with_deadline_for_tests(std::move(err_reader), READER_JOIN_DEADLINE);
    collect_output_lines(out_rx, out_buf);
    collect_output_lines(err_rx, err_buf);
    // A reader given up at its deadline was stopped and joined already.
    run_over->store(true);
    out_rx.close();
    err_rx.close();
  };

  bool stdout_open = true;
  std::optional<platform::ExitStatus> status;
  // Each round takes at most one line of standard output but all waiting lines of standard error,
  // then checks the deadline and the child. Lines left over when the child exits are picked up by
  // finish_readers.
  while (true) {
    if (stdout_open) {
      std::string line;
      switch (out_rx.recv_for(line, STDOUT_LINE_WAIT)) {
        case RecvStatus::Value:
          out_buf += line;
          out_buf += '\n';
          break;
        case RecvStatus::Closed:
          stdout_open = false;
          break;
        case RecvStatus::Timeout:
          break;
      }
    }
    collect_output_lines(err_rx, err_buf);
    const auto now = Clock::now();
    // Comes before try_wait, so a child whose exit would only be noticed after the deadline counts
    // as timed out.
    if (now >= deadline) break;
    status = child.try_wait();
    if (status) break;
    // With standard output at its end there is no line to wait for: pace
    // the polling by waiting on the child instead.
    if (!stdout_open) {
      // The wait never runs past the deadline: with 40 ms left it is 40 ms, not STDOUT_LINE_WAIT's
      // 100.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      child.wait_for(std::min<std::chrono::milliseconds>(STDOUT_LINE_WAIT, left));
    }
  }

  if (!status) {
    // The tree is killed before the readers are joined, because its processes hold the write ends
    // and the pipes would otherwise stay open.
    child.kill_tree_and_reap();
    finish_readers();
    return err(fmt::format("run_tests: timed out after {}s", options.limit.count()));
  }

  finish_readers();
  TestRunResult result;
  result.duration_ms = elapsed_ms(start);
  result.raw = std::move(out_buf);
  // Standard error follows standard output as a block, not in order of time. As later counts
  // overwrite earlier ones in the parsers, a summary on standard error wins.
  result.raw += err_buf;
  ParseResult parsed = row.parse(result.raw);
  // Taken from the exit status and not from the counts, so a run whose output names no number can
  // still be ok.
  result.ok = status->success();
  result.tool = std::string(row.name);
  result.total = parsed.total;
  result.passed = parsed.passed;
  result.failed = parsed.failed;
  result.failures = std::move(parsed.failures);
  return result;
}

}  // namespace vorn::test_runner
