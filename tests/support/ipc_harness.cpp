/*
 * Drives the vorn-ipc program over pipes, with one JSON value per line in each direction. A test
 * calls start, then send, then read_until with a condition such as answer or event. Output beyond
 * the matched line stays in pending_ for the next read_until, so nothing is lost between calls.
 */
#include "support/ipc_harness.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::test {

using nlohmann::json;

namespace {
const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";
}  // namespace

void IpcHarnessTest::start(const EnvOverlay& extra_env, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {kHarness};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = home_.string();
  o.env = studio_env(home_, StudioStart::Headless);
  for (auto& kv : extra_env) o.env.push_back(kv);
  o.stdin_mode = platform::StdinMode::Pipe;
  o.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  harness_ = std::move(*child);
  in_ = harness_.take_stdin();
  out_ = harness_.take_stdout();
}

void IpcHarnessTest::send(const json& request) {
  // dump() escapes line breaks inside strings, so one request stays on one line.
  std::string line = request.dump() + "\n";
  ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

std::vector<std::string> IpcHarnessTest::read_until(const Stop& stop) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + read_limit_;
  while (std::chrono::steady_clock::now() < deadline) {
    // Lines already buffered are handled before more is read. A piece without a line feed stays
    // until the rest arrives.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines.push_back(line);
      pending_line_ = line;
      if (stop(json::parse(line))) return lines;
      continue;
    }
    pollfd p{out_.get(), POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop check its deadline while the harness is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no awaited line; seen: " << ::testing::PrintToString(lines);
  return lines;
}

IpcHarnessTest::Stop IpcHarnessTest::answer(int id) {
  return [id](const json& v) { return v.contains("id") && v["id"] == id; };
}

IpcHarnessTest::Stop IpcHarnessTest::event(const std::string& name) {
  return [name](const json& v) { return v.contains("event") && v["event"] == name; };
}

}  // namespace vorn::test
