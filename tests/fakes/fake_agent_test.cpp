// test-labels: integ
// The stand-in agents run as real processes, found on a PATH the way the
// application finds the real tools.
#include "support/fake_agent.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/path_search.hpp"
#include "platform/process/process.hpp"
#include "support/process_census.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::platform::Child;
using vorn::platform::OutputMode;
using vorn::platform::RunOutput;
using vorn::platform::SpawnOptions;
using vorn::test::FakeAgentPath;
using vorn::test::FakeAgentScript;
using vorn::test::TempDir;

namespace {

class FakeAgentTest : public vorn::test::NoLeftoverProcesses {
 protected:
  SpawnOptions options(std::vector<std::string> argv, const TempDir& cwd) const {
    return {.argv = std::move(argv), .cwd = cwd.str(), .env = agents.env()};
  }

  // Runs a command in `work` to its end, with `prompt` as stdin. Entries of `extra_env` follow the
  // agents' own environment. If the run itself fails, the failure is recorded and a default result
  // returned, so the caller's later checks still execute.
  RunOutput run(std::vector<std::string> argv, const std::string& prompt = "",
                std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {}) {
    SpawnOptions o = options(std::move(argv), work);
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    auto out = vorn::platform::run_and_collect(o, {.stdin_bytes = prompt, .timeout = 60s});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : RunOutput{};
  }

  FakeAgentPath agents;
  TempDir work;
};

// A final line feed adds no empty element: "a\nb\n" and "a\nb" both give two lines. A carriage
// return stays part of its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads `fd` until end of file, or until nothing arrives for `quiet`.
struct Drained {
  std::string text;
  // True only when read returned 0, meaning that no process holds the write end any more; a quiet
  // spell or a read error leaves it false.
  bool eof = false;
};
// The quiet period starts again after every chunk, so a steady writer can keep this going far
// longer than `quiet`.
Drained drain(int fd, std::chrono::milliseconds quiet) {
  Drained d;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both end here without end of file. When the last writer
    // closes, poll reports a hang-up with a positive result, and the read below then returns 0.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return d;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      d.eof = n == 0;
      return d;
    }
    d.text.append(buf, static_cast<size_t>(n));
  }
}

// The first line of `fd`, read within 10 s; empty when none came.
std::string first_line(int fd) {
  std::string line;
  char c;
  // Reading byte by byte leaves whatever follows the line feed in the pipe for a later reader.
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each byte anew. On a timeout, end of file or error, a partly read
    // line is dropped.
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) return {};
    line.push_back(c);
  }
  return line;
}

TEST_F(FakeAgentTest, VersionExitsZeroUnderBothNamesOnThePath) {
  for (std::string tool : {"claude", "codex"}) {
    SCOPED_TRACE(tool);
    // Checks the search itself first, so that the run below, which passes only the bare name, is
    // known to reach the fake and not an installed tool.
    EXPECT_EQ(vorn::platform::resolve_executable_in(tool, agents.path_value()),
              (agents.bin_dir() / tool).string());
    RunOutput out = run({tool, "--version"});
    EXPECT_EQ(out.status.code, 0) << out.status.describe();
    EXPECT_EQ(out.stdout_bytes, tool + " 0.0.0-fake\n");
  }
  auto runs = agents.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[1].tool, "codex");
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"--version"});
  // A version run leaves no stdin entry at all, which differs from having read an empty one.
  EXPECT_FALSE(runs[1].stdin_text);
}

TEST_F(FakeAgentTest, ScriptedStepsReachTheOutputsByteForByte) {
  const std::string assistant =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"caf\u00e9 ✓"}]}})";
  // `out` adds a line feed, while `raw` and `err` write exactly what they are given. Nothing after
  // `exit` runs. The script goes into `work` because that is the folder `run` starts the tool in.
  FakeAgentScript()
      .out(assistant)
      .err("warning 1\n")
      .sleep(50ms)
      .out("not json at all")
      .raw("crlf line\r\nlast line without a line feed")
      .err("warning 2")
      .exit(7)
      .out("never printed")
      .write_to(work.path);
  RunOutput out = run({"claude", "-p"});
  EXPECT_EQ(out.stdout_bytes,
            assistant + "\nnot json at all\ncrlf line\r\nlast line without a line feed");
  EXPECT_EQ(out.stderr_bytes, "warning 1\nwarning 2");
  EXPECT_EQ(out.status.code, 7);
}

TEST_F(FakeAgentTest, ExitCodeAndStderrAreTheChosenOnes) {
  struct Case {
    std::string scenario;
    int code;
    std::string err;
  };
  // Scenarios come either as script text or as a short name. Plain "fail" exits with 1 and
  // "fail:3" with 3, both with the same stderr. 255 is the highest code a POSIX process can
  // report.
  const std::vector<Case> cases{
      {FakeAgentScript().scenario_text(), 0, ""},
      {FakeAgentScript().err("boom  \n").exit(1).scenario_text(), 1, "boom  \n"},
      {FakeAgentScript().exit(2).scenario_text(), 2, ""},
      {FakeAgentScript().err("first\nsecond\n").exit(255).scenario_text(), 255, "first\nsecond\n"},
      {"fail", 1, "boom  \n"},
      {"fail:3", 3, "boom  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    RunOutput out = run({"codex", "exec", "--json", "--skip-git-repo-check"}, "",
                        {{"VORN_FAKE_AGENT_SCENARIO", c.scenario}});
    EXPECT_EQ(out.status.code, c.code) << out.status.describe();
    EXPECT_EQ(out.stderr_bytes, c.err);
  }
}

TEST_F(FakeAgentTest, RecordsArgvStdinAndCwdOfEveryRun) {
  // Larger than a pipe's buffer: the fake must read to the end before it
  // answers, or the writer would stall.
  std::string prompt = "[System]\nBe brief.\n\n[User]\n";
  while (prompt.size() < 300000) prompt += "Fix the bug in main.cpp — ünïcode too.\n";
  // The empty model name must arrive as an argument of its own; dropping it would make the next
  // option the value of --model.
  const std::vector<std::string> claude_args{"-p", "--model", "", "--output-format",
                                             "stream-json", "--verbose"};
  std::vector<std::string> argv{"claude"};
  argv.insert(argv.end(), claude_args.begin(), claude_args.end());
  RunOutput first = run(argv, prompt);
  EXPECT_EQ(first.status.code, 0) << first.stderr_bytes;

  // A second folder shows that the working directory is recorded per run and not once for the
  // fixture.
  TempDir other;
  auto second = vorn::platform::run_and_collect(
      options({"codex", "exec", "--json", "--skip-git-repo-check"}, other),
      {.stdin_bytes = std::string("short task")});
  ASSERT_TRUE(second) << second.error();

  auto runs = agents.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[0].args, claude_args);
  EXPECT_EQ(runs[0].stdin_text, prompt);
  EXPECT_EQ(runs[0].cwd, work.str());
  EXPECT_EQ(runs[1].tool, "codex");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check"}));
  EXPECT_EQ(runs[1].stdin_text, "short task");
  EXPECT_EQ(runs[1].cwd, other.str());
}

TEST_F(FakeAgentTest, ScenarioComesFromTheModelThenTheFileThenTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string file;  // content of .fake-agent-scenario; none when empty
    std::string env;   // VORN_FAKE_AGENT_SCENARIO; unset when empty
    int code;
  };
  // Every source in a case asks for a different exit code, so the code tells which one won: in the
  // first case 3 is the model, 4 the file and 5 the environment. A model without the "fake:"
  // prefix, such as "sonnet", chooses nothing and leaves the decision to the next source.
  const std::vector<Case> cases{
      {"model wins", {"claude", "-p", "--model", "fake:fail:3"}, "fail:4", "fail:5", 3},
      {"codex model", {"codex", "exec", "--json", "--skip-git-repo-check", "--model", "fake:fail:8"},
       "fail:4", "", 8},
      {"other model, file", {"claude", "-p", "--model", "sonnet"}, "fail:4", "fail:5", 4},
      {"scripted file", {"codex", "exec"}, FakeAgentScript().exit(6).scenario_text(), "fail:5", 6},
      {"environment", {"claude", "-p"}, "", "fail:5", 5},
      {"default ok", {"claude", "-p", "--model", "sonnet"}, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps one case's scenario file from deciding the next.
    TempDir cwd;
    if (!c.file.empty()) vorn::test::write_file_text(cwd.path / ".fake-agent-scenario", c.file);
    SpawnOptions o = options(c.argv, cwd);
    // An entry without a value unsets the variable, so one set in the surrounding environment
    // cannot influence the case.
    o.env.push_back({"VORN_FAKE_AGENT_SCENARIO",
                     c.env.empty() ? std::nullopt : std::optional<std::string>(c.env)});
    auto out = vorn::platform::run_and_collect(o);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, c.code) << out->stderr_bytes;
  }
}

// The built-in streams hold the line shapes and fields the stream parser reads.
TEST_F(FakeAgentTest, BuiltInStreamsCarryTheFieldsTheParserReads) {
  // Runs a tool that must exit with 0 and parses its output line by line. A line that is not JSON
  // throws and so fails the test.
  auto lines_of = [&](std::vector<std::string> argv) {
    RunOutput out = run(std::move(argv));
    EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
    EXPECT_TRUE(out.stdout_bytes.ends_with("\n"));
    std::vector<json> lines;
    for (const auto& l : split_lines(out.stdout_bytes)) lines.push_back(json::parse(l));
    return lines;
  };
  // nlohmann stores a parsed non-negative integer as unsigned, so -1, 3.0 and a missing field are
  // all refused.
  auto is_count = [](const json& v) { return v.is_number_unsigned(); };

  auto claude = lines_of({"claude", "-p", "--model", "fake:ok"});
  ASSERT_EQ(claude.size(), 4u);
  EXPECT_EQ(claude[0]["type"], "system");
  EXPECT_EQ(claude[0]["subtype"], "init");
  const json& blocks = claude[1]["message"]["content"];
  ASSERT_EQ(claude[1]["type"], "assistant");
  ASSERT_TRUE(blocks.is_array() && blocks.size() == 2);
  EXPECT_EQ(blocks[0]["type"], "text");
  EXPECT_TRUE(blocks[0]["text"].is_string());
  EXPECT_EQ(blocks[1]["type"], "tool_use");
  EXPECT_EQ(blocks[1]["name"], "Bash");
  EXPECT_EQ(blocks[1]["input"], json({{"command", "ls"}}));
  const json& result = claude[3];
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["result"], "Done.");
  EXPECT_EQ(result["is_error"], false);
  EXPECT_TRUE(is_count(result["usage"]["input_tokens"]));
  EXPECT_TRUE(is_count(result["usage"]["output_tokens"]));
  EXPECT_TRUE(is_count(result["usage"]["cache_read_input_tokens"]));
  EXPECT_GT(result["total_cost_usd"].get<double>(), 0.0);
  EXPECT_TRUE(result["session_id"].is_string());

  // codex: the same shapes, no init line.
  auto codex = lines_of({"codex", "exec", "--json", "--skip-git-repo-check"});
  ASSERT_EQ(codex.size(), 3u);
  // JSON values compare by content, not by text. The indexes shift by one because codex prints no
  // init line.
  EXPECT_EQ(codex[0], claude[1]);
  EXPECT_EQ(codex[2], claude[3]);

  // A failed result is told only by the `is_error` field: the process still exits with 0, as
  // `lines_of` demands. The same holds for the error lines below.
  auto failed = lines_of({"claude", "-p", "--model", "fake:is-error"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["type"], "result");
  EXPECT_EQ(failed[0]["is_error"], true);

  auto errors = lines_of({"codex", "exec", "--model", "fake:error-lines"});
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0]["type"], "error");
  EXPECT_EQ(errors[1]["type"], "stream_error");
  EXPECT_EQ(errors[1]["message"]["content"][0]["type"], "text");
}

TEST_F(FakeAgentTest, FloodWritesEveryLine) {
  RunOutput out = run({"claude", "-p", "--model", "fake:flood:50000"});
  EXPECT_EQ(out.status.code, 0);
  auto lines = split_lines(out.stdout_bytes);
  // 50,000 numbered lines plus the closing result. Numbering starts at 1, hence `n - 1` as index;
  // the samples cover both ends, where lost output would show first.
  ASSERT_EQ(lines.size(), 50001u);
  for (size_t n : {1u, 2u, 49999u, 50000u}) {
    EXPECT_EQ(lines[n - 1], R"({"type":"assistant","message":{"content":[{"type":"text","text":"line )" +
                                std::to_string(n) + R"("}]}})");
  }
  EXPECT_EQ(json::parse(lines.back())["type"], "result");
}

TEST_F(FakeAgentTest, GrandchildKeepsStdoutOpenAfterTheFakeExits) {
  auto child = Child::spawn(options({"claude", "-p", "--model", "fake:grandchild:600"}, work));
  ASSERT_TRUE(child) << child.error();
  // Owning the read end separately keeps the pipe usable after the child has been waited for.
  vorn::UniqueFd out = child->take_stdout();
  EXPECT_EQ(child->wait().code, 0);

  // The fake is already gone, yet no end of file comes, because its own child inherited the write
  // end.
  Drained before = drain(out.get(), 300ms);
  EXPECT_FALSE(before.eof);
  auto lines = split_lines(before.text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["type"], "result");

  // The one process left is the fake's child, holding our pipe as its stdout.
  auto left = vorn::test::live_descendants();
  ASSERT_EQ(left.size(), 1u);
  // Both ends of a pipe share one inode, and Linux shows it in /proc as pipe:[inode]. Equal
  // numbers prove that the remaining process holds this very pipe.
  struct stat st {};
  ASSERT_EQ(::fstat(out.get(), &st), 0);
  char target[64] = {};
  std::string fd1 = "/proc/" + std::to_string(left[0]) + "/fd/1";
  // readlink adds no terminating zero; the zeroed buffer and the size reduced by one provide it.
  ASSERT_GT(::readlink(fd1.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "pipe:[" + std::to_string(st.st_ino) + "]");

  ::kill(left[0], SIGKILL);
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
  // With the last writer dead the pipe finally reports end of file.
  EXPECT_TRUE(drain(out.get(), 5000ms).eof);
}

// "sleep" ends on SIGTERM; "ignore-term" does not.
TEST_F(FakeAgentTest, IgnoreTermScenarioOutlivesSigterm) {
  for (std::string scenario : {"sleep", "ignore-term"}) {
    SCOPED_TRACE(scenario);
    auto child = Child::spawn(options({"claude", "-p", "--model", "fake:" + scenario}, work));
    ASSERT_TRUE(child) << child.error();
    vorn::UniqueFd out = child->take_stdout();
    // The init line comes once the signal disposition is set.
    EXPECT_EQ(json::parse(first_line(out.get()))["subtype"], "init");
    // Sent before the init line, SIGTERM could meet the default disposition and end even the
    // "ignore-term" fake.
    ASSERT_TRUE(child->signal(SIGTERM));
    // For "sleep" this is the longest time it may take to die; for "ignore-term" it is the time it
    // has to survive.
    auto status = child->wait_for(500ms);
    if (scenario == "sleep") {
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, SIGTERM);
    } else {
      EXPECT_FALSE(status) << status->describe();
      // SIGKILL cannot be ignored, so this ends the fake for certain and leaves nothing for the
      // fixture's check to find.
      EXPECT_EQ(child->kill_tree_and_reap().signal, SIGKILL);
    }
  }
}

}  // namespace
