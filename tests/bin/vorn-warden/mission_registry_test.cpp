// test-labels: integ
// The daemon's mission registry keeps a pidfd taken when a mission is
// registered: a kill of a mission whose process was reaped, and whose pid a
// new process holds now, leaves that new process alone. Runs in a pid
// namespace of its own, where the next pid can be chosen.
#include <signal.h>

#include <gtest/gtest.h>

#include "bin/vorn-warden/server.hpp"
#include "platform/process/process.hpp"
#include "support/pid_namespace.hpp"

using vorn::platform::Child;
using vorn::test::reap_and_reuse_pid;
using vorn::test::start_sleeper;
using vorn::warden::MissionRegistry;

namespace {

const std::string kToken = "0f3c9a52-7d1e-4b6a-9c2f-5e8d1a7b3c40";

vorn::warden::HttpRequest kill_request(const std::string& id) {
  return {"POST", "/missions/" + id + "/kill", {{"Authorization", "Bearer " + kToken}}, ""};
}

}  // namespace

TEST(MissionRegistryPidfd, KillingAMissionWhosePidWentToAnotherProcessLeavesThatProcessAlone) {
  ASSERT_TRUE(vorn::test::inside_test_pid_namespace());
  auto registry = std::make_shared<MissionRegistry>();
  vorn::warden::RunnerServer server(1, kToken, registry);

  Child mission = start_sleeper();
  ASSERT_TRUE(mission.valid());
  const int pid = mission.pid();
  registry->insert("gone", static_cast<std::uint32_t>(pid));
  // The mission ends and is reaped; a new process is handed its pid.
  Child stranger = reap_and_reuse_pid(mission);
  ASSERT_EQ(stranger.pid(), pid) << "the pid was not handed on";

  auto answer = server.answer(kill_request("gone"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "{\"killed\":true,\"pid\":" + std::to_string(pid) + "}");
  // The kill returns once what it signalled has ended.
  EXPECT_FALSE(stranger.try_wait()) << "the process that was handed the pid was killed";
  EXPECT_EQ(registry->count(), 0u);

  // A mission registered while its process runs is killed with the same
  // route (the registry's pidfd reaches it).
  registry->insert("live", static_cast<std::uint32_t>(stranger.pid()));
  EXPECT_EQ(server.answer(kill_request("live")).status, 200u);
  auto ended = stranger.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

VORN_PID_NAMESPACE_TEST_MAIN()
