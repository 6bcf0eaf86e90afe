// test-labels: integ
// The monitor as the set-up hook starts it: the first sample of the machine
// 5 s after the start.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "commands/system_pressure/service.hpp"

#include "support/patience.hpp"

using namespace std::chrono_literals;

TEST(PressureMonitorStart, TheSetUpHooksServiceTakesItsFirstSampleAfterFiveSeconds) {
  vorn::HeadlessOptions o;
  vorn::AppPaths p;
  p.config = "/nonexistent/config";
  p.log = "/nonexistent/logs";
  o.paths = p;
  auto app = vorn::build_headless_app(std::move(o));
  auto state = app.handle.try_state<vorn::SystemPressureState>();
  auto monitor = vorn::commands::system_pressure::monitor_service();
  vorn::ServiceContext context{app.handle};

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(monitor.start(context));
  auto total = [&] { return state->inner.lock_ignoring_poison()->sample.total_ram_mb; };
  ASSERT_TRUE(vorn::test::eventually([&] { return total() != 0; }));
  const auto first = std::chrono::steady_clock::now() - t0;
  // The first sample comes after the monitor's first interval of 5 s.
  EXPECT_GE(first, 4900ms);
  auto s = state->inner.lock_ignoring_poison()->sample;
  EXPECT_GT(s.total_ram_mb, 0u);
  EXPECT_LE(s.available_ram_mb, s.total_ram_mb);
  EXPECT_GE(s.cpu_pct, 0.0f);
  EXPECT_LE(s.cpu_pct, 100.0f);
}
