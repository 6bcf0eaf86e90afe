#pragma once
// The stand-in `claude` and `codex` agents (tests/fakes/fake_agent.py) on a
// temporary PATH. The fake reads its prompt from stdin to the end, appends
// one JSON line per run (tool, args, stdin, cwd) to the record file, and then
// plays a scenario chosen by, in this order: "--model fake:SCENARIO" in its
// arguments, the file ".fake-agent-scenario" in its working folder, the
// variable VORN_FAKE_AGENT_SCENARIO, else "ok". SCENARIO is a built-in name
// ("ok", "is-error", "fail:CODE", "flood:N", "sleep:S", "ignore-term:S",
// "grandchild:S", "error-lines") or a JSON list of steps, which
// FakeAgentScript writes. VORN_FAKE_AGENT_VERSION makes "--version" fail
// ("exit:CODE") or hang with a child ("hang"). The top of the fake
// documents all of it in full.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_files.hpp"

namespace vorn::test {

// One run of the fake, as it recorded it.
struct FakeAgentRun {
  std::string tool;                       // "claude" or "codex"
  std::vector<std::string> args;          // the arguments after the program
  std::optional<std::string> stdin_text;  // none for "--version"
  std::string cwd;
};

// A temporary folder holding `claude` and `codex` (links to the fake) and the
// record file; gone with the object.
class FakeAgentPath {
 public:
  FakeAgentPath();
  // The folder of the two links.
  const std::filesystem::path& bin_dir() const { return bin_; }
  // A PATH value: bin_dir(), then this process's PATH.
  std::string path_value() const;
  std::filesystem::path record_file() const { return dir_.path / "runs.jsonl"; }
  // PATH and VORN_FAKE_AGENT_RECORD, for a child's environment overlay.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;
  // Every run recorded so far, oldest first.
  std::vector<FakeAgentRun> runs() const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
};

// A scripted scenario: steps played in order, then exit 0.
class FakeAgentScript {
 public:
  FakeAgentScript& out(const std::string& line);  // the line and "\n" on stdout
  FakeAgentScript& raw(const std::string& text);  // text on stdout, nothing added
  FakeAgentScript& err(const std::string& text);  // text on stderr, nothing added
  FakeAgentScript& bytes(const std::string& data);  // any bytes on stdout, nothing added
  FakeAgentScript& long_line(std::size_t chars);    // an assistant text of `chars` "x"
  FakeAgentScript& sleep(std::chrono::milliseconds d);
  FakeAgentScript& flood(int lines);               // "line 1".."line N" assistant texts
  FakeAgentScript& ignore_term();                  // SIGTERM ignored from here on
  FakeAgentScript& grandchild(std::chrono::seconds hold);  // a child holding stdout
  FakeAgentScript& exit(int code);
  // A tool call through the MCP server `server` of the run's --mcp-config
  // file; its text is printed as an assistant line (see the fake's top).
  FakeAgentScript& mcp_call(const std::string& server, const std::string& tool, nlohmann::json arguments,
                            const std::optional<std::filesystem::path>& stderr_to = std::nullopt);
  // The scenario text (a JSON list).
  std::string scenario_text() const { return steps_.dump(); }
  // Writes the scenario to `folder`/.fake-agent-scenario.
  void write_to(const std::filesystem::path& folder) const;

 private:
  FakeAgentScript& step(const char* key, nlohmann::json value);
  nlohmann::json steps_ = nlohmann::json::array();
};

}  // namespace vorn::test
