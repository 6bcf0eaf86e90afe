// test-labels: integ
// The step runner reports a step's end before it reaps the step: whoever
// keeps its pid (the maintenance registry, whose kill pins that pid under
// its lock) lets go of it while it still names the step, never after it may
// have gone to another process.
#include "commands/brain/knowledge/step_runner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process_tree.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace kn = vorn::commands::brain::knowledge;

namespace {

class StepRunner : public vorn::test::NoLeftoverProcesses {};

}  // namespace

TEST_F(StepRunner, TheEndIsReportedWhileThePidStillNamesTheStep) {
  struct Case {
    const char* what;
    const char* script;
    std::uint64_t deadline_secs;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"ends on its own", "exit 3", 60, false},
      {"killed at its deadline", "sleep 300", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::test::TempDir tmp;
    kn::StepRun run;
    run.command.argv = {"/bin/sh", "-c", c.script};
    run.command.stdout_mode = vorn::platform::OutputMode::Null;
    run.command.stderr_mode = vorn::platform::OutputMode::Null;
    run.deadline_secs = c.deadline_secs;
    run.label = "step";
    run.brain_dir = tmp.path.string();
    run.poll_interval = std::chrono::milliseconds(10);
    std::uint32_t started = 0;
    std::uint32_t ended = 0;
    bool present_at_end = false;
    run.on_started = [&](const vorn::platform::Child& child) { started = static_cast<std::uint32_t>(child.pid()); };
    run.on_ended = [&](std::uint32_t pid) {
      ended = pid;
      // The step itself or its zombie: not reaped yet, so no other process
      // can hold the pid.
      vorn::platform::detail::ProcStat st;
      present_at_end = vorn::platform::detail::read_proc_stat(static_cast<int>(pid), st);
    };
    const kn::StepResult result = kn::run_brain_step(std::move(run));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_NE(started, 0u);
    EXPECT_EQ(ended, started);
    EXPECT_TRUE(present_at_end);
    if (!c.timed_out) {
      ASSERT_TRUE(result.status);
      EXPECT_EQ(result.status->exit_code(), 3);
    }
  }
}
