// test-labels: unit
#include "commands/util/app_commands.hpp"

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "telani_cdp_proxy/relay.hpp"

using namespace vorn;
using vorn::testing::ipc_call;

namespace {

// Each call builds a separate app, so a state that one test changes through its handle is not seen
// by the next. The port goes straight into the options, which lets a test choose the value that
// the address command reports, 0 included.
HeadlessApp make_app(std::uint16_t relay_port) {
  HeadlessOptions o;
  o.states.relay_port = relay_port;
  AppPaths p;
  p.config = "/nonexistent/config";
  p.log = "/nonexistent/logs";
  o.paths = p;
  return build_headless_app(std::move(o));
}

}  // namespace

TEST(AppCommands, RelayAddress) {
  for (std::uint16_t port : {0, 1, 45001, 65535}) {
    auto app = make_app(port);
    // The second round shows that asking again changes neither the port nor the segment.
    for (int i = 0; i < 2; ++i) {
      auto r = ipc_call(app.handle, "telani_cdp_proxy_base");
      ASSERT_TRUE(r.answered);
      EXPECT_TRUE(r.ok);
      // Past the port, the run's secret path segment: 32 hex digits, the
      // same on every call; no segment when the relay did not start.
      const std::string secret = telani_cdp_proxy::run_secret();
      EXPECT_EQ(secret.size(), 32u);
      EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(r.json, "\"ws://127.0.0.1:" + std::to_string(port) + (port == 0 ? "" : "/" + secret) + "\"");
    }
  }
}

TEST(AppCommands, SystemPressureInitialStoredAndPoisoned) {
  auto app = make_app(0);
  auto r = ipc_call(app.handle, "get_system_pressure");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"level":"Normal","availableRamMb":0,"totalRamMb":0,"cpuPct":0.0,"ramLevel":"Normal"})");

  // This is the app's own managed state, the one the command reads, so a sample written here must
  // show up in the next answer.
  auto state = app.handle.try_state<SystemPressureState>();
  try {
    // The guard has to live inside the try block: the exception then destroys it while the stack
    // unwinds, and that marks the lock as poisoned. It also releases the lock, which the command
    // needs below.
    auto l = state->inner.lock();
    (*l)->sample = SystemPressureSample{PressureLevel::High, 512, 16384, 97.5f, PressureLevel::Elevated};
    throw std::runtime_error("monitor failed while holding the lock");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(state->inner.is_poisoned());
  // A poisoned lock must not turn into an error: the command still answers with the last sample
  // stored. 97.5 has an exact float value, so its JSON text carries no rounding digits.
  r = ipc_call(app.handle, "get_system_pressure");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"level":"High","availableRamMb":512,"totalRamMb":16384,"cpuPct":97.5,"ramLevel":"Elevated"})");
  EXPECT_TRUE(state->inner.is_poisoned());  // the mark stays
}

TEST(AppCommands, MissionsActiveFlag) {
  auto app = make_app(0);
  auto state = app.handle.try_state<MissionsActiveState>();
  // Each value is sent twice, so setting the flag to what it already is must succeed too. The last
  // value is false, which the final check of this test relies on.
  for (bool v : {true, true, false, false}) {
    auto r = ipc_call(app.handle, "set_missions_active", std::string("{\"active\":") + (v ? "true" : "false") + "}");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    EXPECT_EQ(state->active.load(), v);
  }
  auto missing = ipc_call(app.handle, "set_missions_active", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "invalid args `active` for command `set_missions_active`: command set_missions_active "
                             "missing required key active");
  // There is no coercion: the text "true" and the number 1 are both refused. Either would read as
  // true if converted, so a wrongly accepted one would flip the flag that is false by now.
  for (std::string bad : {R"({"active":"true"})", R"({"active":1})"}) {
    auto r = ipc_call(app.handle, "set_missions_active", bad);
    EXPECT_FALSE(r.ok) << bad;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message may differ with the type received.
    EXPECT_EQ(r.error().rfind("invalid args `active` for command `set_missions_active`: invalid type: ", 0), 0u)
        << r.error();
  }
  EXPECT_FALSE(state->active.load());
}

TEST(AppCommands, CloudScheduleAlwaysRejects) {
  auto app = make_app(0);
  // An empty object, a filled one and an array all get the same refusal, so the answer does not
  // depend on the arguments.
  for (std::string payload : {"{}", R"({"agentId":"a","cron":"* * * * *"})", "[1,2]"}) {
    auto r = ipc_call(app.handle, "agent_schedule_cloud_stub", payload);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(),
              "Le mode Cloud necesssite la beta Anthropic Routines et un token d'abonnement Pro/Max. Non disponible "
              "actuellement. Utilisez le mode Local.");
    EXPECT_EQ(r.error().size(), 138u);
  }
}

TEST(AppCommands, StartupRecoveryStateOfTheManagedState) {
  HeadlessOptions o;
  // The pair is handed in through the options and comes back as "state" and "consecutive", so the
  // answer reflects the managed state given at build time.
  o.states.start_mode = {START_MODE_SAFE_MODE, 4};
  AppPaths p;
  p.config = "/nonexistent";
  o.paths = p;
  auto app = build_headless_app(std::move(o));
  auto r = ipc_call(app.handle, "get_startup_recovery_state");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"state":"safe_mode","consecutive":4})");
}
