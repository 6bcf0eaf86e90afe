// test-labels: integ
// A call that has nothing to wait for is answered while a long synchronous
// body of another call still runs (a script started by `run_shell` that
// holds until the test lets it go), in both ways of driving the harness:
// with --concurrent the long body runs off the input thread, so the lines
// after it are read and answered; one call at a time, the answers before it
// are not held back in the output while it runs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_harness.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class HarnessOverlap : public vorn::test::IpcHarnessTest {
 protected:
  void SetUp() override {
    vorn::test::IpcHarnessTest::SetUp();
    project_ = home_ / "work" / "slow";
    fs::create_directories(project_);
    // The stand-in of a long body: marks its start, holds until released
    // (at most ten minutes, so it never outlives a broken test for long),
    // then marks its end.
    std::ofstream(project_ / "slow.sh") << "touch started\n"
                                           "i=0\n"
                                           "while [ ! -e release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n"
                                           "touch ended\n"
                                           "echo slow-done\n";
  }

  void TearDown() override {
    release();
    if (in_) in_.reset();  // the end of the input ends the program
    if (harness_.valid()) {
      auto status = harness_.wait_for(vorn::test::kPatience);
      EXPECT_TRUE(status.has_value());
      if (status) EXPECT_TRUE(status->success()) << status->describe();
    }
    vorn::test::IpcHarnessTest::TearDown();
  }

  void release() { std::ofstream(project_ / "release") << ""; }
  bool started() const { return fs::exists(project_ / "started"); }
  bool ended() const { return fs::exists(project_ / "ended"); }

  json slow_call(int id) const {
    return {{"id", id},
            {"cmd", "run_shell"},
            {"args", {{"command", "sh slow.sh"}, {"cwd", project_.string()}, {"timeoutMs", 900000}}}};
  }

  void register_project() {
    send({{"id", 1}, {"cmd", "project_register"}, {"args", {{"path", project_.string()}}}});
    json a = answer_in(read_until(answer(1)), 1);
    ASSERT_TRUE(a.contains("ok")) << a;
  }

  // The answer of `id` among `lines`.
  static json answer_in(const std::vector<std::string>& lines, int id) {
    for (const auto& l : lines) {
      auto v = json::parse(l);
      if (v.contains("id") && v["id"] == id) return v;
    }
    return nullptr;
  }

  fs::path project_;
};

// Calls that need no work: a command without arguments, a missing argument
// of a synchronous command, a wrong type for an asynchronous one.
const std::vector<json> kNoWork = {
    {{"cmd", "get_cwd"}, {"args", json::object()}},
    {{"cmd", "vorn_agent_delete"}, {"args", json::object()}},
    {{"cmd", "journal_query_events"}, {"args", {{"limit", 2.5}}}},
};

TEST_F(HarnessOverlap, ConcurrentCallsAreAnsweredWhileALongSynchronousBodyRuns) {
  start({}, {"--concurrent"});
  ASSERT_NO_FATAL_FAILURE(register_project());
  send(slow_call(2));
  ASSERT_TRUE(vorn::test::eventually([&] { return started(); })) << "the long body never started";

  int id = 10;
  for (const auto& call : kNoWork) {
    json c = call;
    c["id"] = ++id;
    send(c);
  }
  // The answers may come in any order.
  std::set<int> open;
  for (int i = 11; i <= id; ++i) open.insert(i);
  auto seen = read_until([&](const json& v) {
    if (v.contains("id") && v["id"].is_number_integer()) open.erase(v["id"].get<int>());
    return open.empty();
  });
  ASSERT_TRUE(open.empty()) << "no answer to " << ::testing::PrintToString(open);
  // Every one came while the long body still held.
  EXPECT_FALSE(ended());
  EXPECT_TRUE(answer_in(seen, 2).is_null()) << answer_in(seen, 2);
  EXPECT_EQ(answer_in(seen, 11)["ok"], home_.string());
  EXPECT_EQ(answer_in(seen, 12)["err"],
            "invalid args `scope` for command `vorn_agent_delete`: command vorn_agent_delete missing required key scope");
  EXPECT_EQ(answer_in(seen, 13)["err"],
            "invalid args `limit` for command `journal_query_events`: invalid type: floating point `2.5`, expected i64");

  release();
  json slow = answer_in(read_until(answer(2)), 2);
  ASSERT_TRUE(slow.contains("ok")) << slow;
  EXPECT_TRUE(ended());
  EXPECT_NE(slow["ok"].dump().find("slow-done"), std::string::npos) << slow;
}

TEST_F(HarnessOverlap, OneAtATimeTheAnswerBeforeALongBodyIsNotHeldBack) {
  start();
  ASSERT_NO_FATAL_FAILURE(register_project());
  // Both lines at once: the harness reads them together, answers the first
  // and runs the second's body on its input thread.
  std::string both = json{{"id", 2}, {"cmd", "get_cwd"}, {"args", json::object()}}.dump() + "\n" +
                     slow_call(3).dump() + "\n";
  ASSERT_EQ(::write(in_.get(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  auto lines = read_until(answer(2));
  ASSERT_FALSE(answer_in(lines, 2).is_null()) << "the answer was held back";
  EXPECT_EQ(answer_in(lines, 2)["ok"], home_.string());
  ASSERT_TRUE(vorn::test::eventually([&] { return started(); }));
  EXPECT_FALSE(ended());
  EXPECT_TRUE(answer_in(lines, 3).is_null());

  release();
  json slow = answer_in(read_until(answer(3)), 3);
  EXPECT_TRUE(slow.contains("ok")) << slow;
}

}  // namespace
