/*
 * Puts a scripted fake agent in front of the real tools and reads back how it was called. A test
 * chains steps on a script and writes them into the agent's working folder, then starts a child
 * with env(), whose PATH finds the links first. Each run adds a line to the record file, which
 * runs() parses afterwards.
 */
#include "support/fake_agent.hpp"

#include <cstdlib>
#include <sstream>

#include "support/process_census.hpp"

namespace vorn::test {

FakeAgentPath::FakeAgentPath() : bin_(dir_.path / "bin") {
  std::filesystem::create_directories(bin_);
  const std::filesystem::path fake = fake_path("fake_agent.py");
  // Both names link to the same script, so a record's "tool" field is what tells the runs apart.
  for (const char* tool : {"claude", "codex"}) std::filesystem::create_symlink(fake, bin_ / tool);
}

std::string FakeAgentPath::path_value() const {
  const char* inherited = std::getenv("PATH");
  std::string value = bin_.string();
  // The colon is added only when something follows, since an empty PATH entry would mean the
  // current folder.
  if (inherited && *inherited) value += std::string(":") + inherited;
  return value;
}

std::vector<std::pair<std::string, std::optional<std::string>>> FakeAgentPath::env() const {
  return {{"PATH", path_value()}, {"VORN_FAKE_AGENT_RECORD", record_file().string()}};
}

std::vector<FakeAgentRun> FakeAgentPath::runs() const {
  std::vector<FakeAgentRun> out;
  std::istringstream lines(read_file_text(record_file()));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing throws on an incomplete line and at() on a missing key, so read the runs after the
    // child has finished writing.
    auto j = nlohmann::json::parse(line);
    FakeAgentRun run{.tool = j.at("tool").get<std::string>(),
                     .args = j.at("args").get<std::vector<std::string>>(),
                     .stdin_text = std::nullopt,
                     .cwd = j.at("cwd").get<std::string>()};
    // Null stays nullopt, which keeps "no prompt was read" distinct from an empty prompt.
    if (!j.at("stdin").is_null()) run.stdin_text = j.at("stdin").get<std::string>();
    out.push_back(std::move(run));
  }
  return out;
}

// Each step becomes an object with a single key, and the array keeps the call order:
// out("a").exit(3) yields [{"out":"a"},{"exit":3}].
FakeAgentScript& FakeAgentScript::step(const char* key, nlohmann::json value) {
  nlohmann::json one = nlohmann::json::object();
  one[key] = std::move(value);
  steps_.push_back(std::move(one));
  return *this;
}

FakeAgentScript& FakeAgentScript::out(const std::string& line) { return step("out", line); }
FakeAgentScript& FakeAgentScript::bytes(const std::string& data) {
  // Sent as hex because a JSON string must be valid UTF-8 and dump() throws on other bytes.
  static const char* HEX = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: a negative char would index before the table. Byte 0x0a becomes
  // "0a".
  for (unsigned char c : data) {
    hex.push_back(HEX[c >> 4]);
    hex.push_back(HEX[c & 15]);
  }
  return step("bytes_hex", hex);
}

FakeAgentScript& FakeAgentScript::long_line(std::size_t chars) { return step("long_line", chars); }

FakeAgentScript& FakeAgentScript::raw(const std::string& text) { return step("raw", text); }
FakeAgentScript& FakeAgentScript::err(const std::string& text) { return step("err", text); }
FakeAgentScript& FakeAgentScript::sleep(std::chrono::milliseconds d) {
  // The step takes seconds, so 250 ms is written as 0.25; an integer division would make it 0.
  return step("sleep", static_cast<double>(d.count()) / 1000.0);
}
FakeAgentScript& FakeAgentScript::flood(int lines) { return step("flood", lines); }
FakeAgentScript& FakeAgentScript::ignore_term() { return step("ignore_term", true); }
FakeAgentScript& FakeAgentScript::grandchild(std::chrono::seconds hold) {
  return step("grandchild", hold.count());
}
FakeAgentScript& FakeAgentScript::exit(int code) { return step("exit", code); }
FakeAgentScript& FakeAgentScript::mcp_call(const std::string& server, const std::string& tool,
                                           nlohmann::json arguments,
                                           const std::optional<std::filesystem::path>& stderr_to) {
  nlohmann::json spec = {{"server", server}, {"tool", tool}, {"arguments", std::move(arguments)}};
  // Without a path the key is left out altogether instead of being written as null.
  if (stderr_to) spec["stderr_to"] = stderr_to->string();
  return step("mcp_call", std::move(spec));
}

void FakeAgentScript::write_to(const std::filesystem::path& folder) const {
  write_file_text(folder / ".fake-agent-scenario", scenario_text());
}

}  // namespace vorn::test
