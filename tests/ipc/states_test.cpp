// test-labels: unit
#include <regex>

#include <gtest/gtest.h>

#include "ipc/states.hpp"

// The order is checked as well as the set of states. It also decides which state a repeated
// registration complains about first.
TEST(ManagedStates, FourteenInFixedOrderWithInitialValues) {
  vorn::StateRegistry reg;
  vorn::register_managed_states(reg, {});
  std::vector<std::string> expected = {
      "vorn::PtyState", "vorn::BrainState", "vorn::ProjectState", "vorn::ProjectRegistry",
      "vorn::AgentPidState", "vorn::MaintenancePidState", "vorn::MissionsActiveState",
      "vorn::SystemPressureState", "vorn::SchedulerState", "vorn::LspState",
      "vorn::TeamsSidecarState", "vorn::StartupCrashStateManaged", "vorn::UpdaterRuntimeState",
      "vorn::TelaniCdpProxyState"};
  EXPECT_EQ(reg.registration_order(), expected);

  auto brain = reg.try_get<vorn::BrainState>();
  ASSERT_TRUE(brain);
  {
    // The block releases the lock as soon as the checks are done. The first dereference gives the
    // guard, the arrow the value behind it.
    auto l = brain->inner.lock();
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)->port, 37990);
    EXPECT_FALSE((*l)->engine);
    EXPECT_FALSE((*l)->init_failed_reason);
    EXPECT_FALSE((*l)->bin_missing);
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. regex_match covers the whole text, so extra characters fail.
    EXPECT_TRUE(std::regex_match((*l)->token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << (*l)->token;
  }
  auto teams = reg.try_get<vorn::TeamsSidecarState>();
  // The temporary guard lives until the end of the statement, so the next line can lock the same
  // state again.
  EXPECT_EQ((*teams->inner.lock())->port, 7777);
  EXPECT_FALSE((*teams->inner.lock())->process);

  auto pressure = reg.try_get<vorn::SystemPressureState>();
  {
    auto l = pressure->inner.lock();
    const auto& s = (*l)->sample;
    EXPECT_EQ(s.level, vorn::PressureLevel::Normal);
    EXPECT_EQ(s.ram_level, vorn::PressureLevel::Normal);
    EXPECT_EQ(s.available_ram_mb, 0u);
    EXPECT_EQ(s.total_ram_mb, 0u);
    EXPECT_EQ(s.cpu_pct, 0.0f);
    EXPECT_FALSE((*l)->last_not_normal);
  }
  EXPECT_FALSE(reg.try_get<vorn::MissionsActiveState>()->active.load());
  EXPECT_TRUE((*reg.try_get<vorn::PtyState>()->sessions.lock())->empty());
  EXPECT_TRUE((*reg.try_get<vorn::LspState>()->sessions.lock())->empty());
  EXPECT_TRUE((*reg.try_get<vorn::AgentPidState>()->pids.lock())->empty());
  EXPECT_TRUE((*reg.try_get<vorn::MaintenancePidState>()->pids.lock())->empty());
  EXPECT_TRUE((*reg.try_get<vorn::SchedulerState>()->agents.lock())->empty());
  EXPECT_TRUE((*reg.try_get<vorn::ProjectRegistry>()->inner.lock())->open.empty());
  EXPECT_FALSE((*reg.try_get<vorn::ProjectRegistry>()->inner.lock())->active_id);
  EXPECT_TRUE((*reg.try_get<vorn::ProjectState>()->root.lock())->empty());
  EXPECT_EQ(reg.try_get<vorn::StartupCrashStateManaged>()->mode, vorn::START_MODE_CLEAN);
  EXPECT_EQ(reg.try_get<vorn::TelaniCdpProxyState>()->port, 0);
  // The first star reaches the guard, the second the optional inside it. The check is that the
  // optional holds no value.
  EXPECT_FALSE(**reg.try_get<vorn::UpdaterRuntimeState>()->boot_update_applied.lock());
  EXPECT_FALSE(reg.try_get<vorn::UpdaterRuntimeState>()->download_in_progress.load());
}

// Each input is set to something other than its default, so a value that is not passed on shows
// up.
TEST(ManagedStates, InputsReachTheirStatesAndTokensDifferPerRun) {
  vorn::ManagedStateInputs in;
  in.start_mode = {vorn::START_MODE_SAFE_MODE, 3};
  in.applied_from_version = "0.1.18";
  in.relay_port = 40123;
  vorn::StateRegistry a;
  vorn::register_managed_states(a, in);
  EXPECT_EQ(a.try_get<vorn::StartupCrashStateManaged>()->mode, vorn::START_MODE_SAFE_MODE);
  EXPECT_EQ(a.try_get<vorn::StartupCrashStateManaged>()->consecutive, 3u);
  EXPECT_EQ(**a.try_get<vorn::UpdaterRuntimeState>()->boot_update_applied.lock(), std::optional<std::string>("0.1.18"));
  EXPECT_EQ(a.try_get<vorn::TelaniCdpProxyState>()->port, 40123);

  vorn::StateRegistry b;
  vorn::register_managed_states(b, {});
  // Both guards are held during this comparison. They belong to different registries, so neither
  // waits for the other.
  EXPECT_NE((*a.try_get<vorn::BrainState>()->inner.lock())->token,
            (*b.try_get<vorn::BrainState>()->inner.lock())->token);
  // The journal state is not among them; a second registration is fatal.
  try {
    // PtyState is registered first, so the repeated call fails on it and the message names it. An
    // exception of another type would escape the catch and fail the test.
    vorn::register_managed_states(b, {});
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "state for type 'vorn::PtyState' is already being managed");
  }
}
