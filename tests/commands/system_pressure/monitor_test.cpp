// test-labels: unit
// The pressure monitor with readings given by the test.
#include "commands/system_pressure/monitor.hpp"

#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"

using vorn::PressureLevel;
namespace sp = vorn::commands::system_pressure;

namespace {

constexpr PressureLevel N = PressureLevel::Normal;
constexpr PressureLevel E = PressureLevel::Elevated;
constexpr PressureLevel H = PressureLevel::High;

class Pressure : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::HeadlessOptions o;
    vorn::AppPaths p;
    p.config = "/nonexistent/config";
    p.log = "/nonexistent/logs";
    o.paths = p;
    app_ = vorn::build_headless_app(std::move(o));
    state_ = app_.handle.try_state<vorn::SystemPressureState>();
    monitor_ = std::make_unique<sp::PressureMonitor>(app_.handle, state_, [this] {
      sp::PressureReading r = readings_.front();
      readings_.pop_front();
      return r;
    });
  }

  // One sample of `cpu` percent with `available` of `total` MiB.
  vorn::SystemPressureSample sample(float cpu, std::uint64_t available_mb, std::uint64_t total_mb = 16000) {
    readings_.push_back({cpu, total_mb << 20, available_mb << 20});
    monitor_->sample();
    return state_->inner.lock_ignoring_poison()->sample;
  }
  PressureLevel level() { return state_->inner.lock_ignoring_poison()->sample.level; }
  std::size_t events() { return app_.events->named("system://pressure").size(); }

  vorn::HeadlessApp app_;
  std::shared_ptr<vorn::SystemPressureState> state_;
  std::deque<sp::PressureReading> readings_;
  std::unique_ptr<sp::PressureMonitor> monitor_;
};

}  // namespace

TEST(PressureClassify, ThresholdsByTheLevelInForce) {
  struct Case {
    PressureLevel in_force;
    std::uint64_t available, total;
    PressureLevel memory;
  } memory[] = {
      {N, 2399, 16000, E}, {N, 2400, 16000, N}, {N, 1119, 16000, H}, {N, 1120, 16000, E},
      {E, 3199, 16000, E}, {E, 3200, 16000, N}, {E, 1119, 16000, H}, {E, 2720, 16000, E},  // 17 %
      {H, 1919, 16000, H}, {H, 1920, 16000, E}, {H, 3200, 16000, N}, {N, 2720, 16000, N},
      {N, 0, 0, N},        {H, 0, 0, N},        {N, 14, 99, N},      {N, 0, 100, H},  // 15 % of 99 is 14
  };
  for (const auto& c : memory) {
    EXPECT_EQ(sp::classify_memory(c.in_force, c.available, c.total), c.memory)
        << static_cast<int>(c.in_force) << " " << c.available << "/" << c.total;
  }
  struct CpuCase {
    PressureLevel in_force;
    float cpu;
    PressureLevel level;
  } cpu[] = {
      {N, 85.0f, E}, {N, 85.5f, H}, {N, 65.0f, N}, {N, 65.1f, E}, {N, 80.0f, E}, {N, 60.0f, N},
      {E, 85.0f, E}, {E, 85.1f, H}, {E, 55.1f, E}, {E, 55.0f, N}, {E, 60.0f, E}, {E, 80.0f, E},
      {H, 75.1f, H}, {H, 75.0f, E}, {H, 55.0f, N}, {H, 80.0f, H}, {H, 60.0f, E},
      {N, std::numeric_limits<float>::quiet_NaN(), N},
  };
  for (const auto& c : cpu) {
    EXPECT_EQ(sp::classify_cpu(c.in_force, c.cpu), c.level) << static_cast<int>(c.in_force) << " " << c.cpu;
  }
}

TEST_F(Pressure, BeforeTheFirstSampleTheStateIsNormalAndEmpty) {
  auto r = vorn::testing::ipc_call(app_.handle, "get_system_pressure");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"level":"Normal","availableRamMb":0,"totalRamMb":0,"cpuPct":0.0,"ramLevel":"Normal"})");
  EXPECT_FALSE(state_->inner.lock_ignoring_poison()->last_not_normal);
}

TEST_F(Pressure, ANewLevelNeedsTwoSamplesAndIsLoggedAndSentOnce) {
  vorn::test::LogCapture logs(vorn::test::LogCapture::Form::LevelTargetMessage);
  auto s = sample(95.0f, 8000);
  EXPECT_EQ(s.level, N);
  EXPECT_EQ(events(), 0u);
  EXPECT_FALSE(state_->inner.lock_ignoring_poison()->last_not_normal);
  s = sample(95.0f, 8000);
  EXPECT_EQ(s.level, H);
  EXPECT_EQ(s.ram_level, N);
  EXPECT_TRUE(state_->inner.lock_ignoring_poison()->last_not_normal);
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app_.events->named("system://pressure")[0].payload_json,
            R"({"level":"High","availableRamMb":8000,"totalRamMb":16000,"cpuPct":95.0,"ramLevel":"Normal"})");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO|app_lib::commands::system_pressure|system pressure changed: Normal -> High "
                                      "(ram=8000MB avail / 16000MB total, cpu=95%)"}));
  // The sample changes every time; the event only with the level.
  s = sample(90.4f, 7000);
  EXPECT_EQ(s.level, H);
  EXPECT_EQ(s.available_ram_mb, 7000u);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);

  // Back down: 80 keeps High in force; 30 with 15 % proposes Elevated at once in ramLevel.
  EXPECT_EQ(sample(80.0f, 8000).level, H);
  s = sample(30.0f, 2400);
  EXPECT_EQ(s.ram_level, E);
  EXPECT_EQ(s.level, H);
  s = sample(30.0f, 2400);
  EXPECT_EQ(s.level, E);
  EXPECT_EQ(events(), 2u);
  EXPECT_TRUE(logs.has("INFO|app_lib::commands::system_pressure|system pressure changed: High -> Elevated "
                       "(ram=2400MB avail / 16000MB total, cpu=30%)"));
}

TEST_F(Pressure, HysteresisAndBrokenConfirmations) {
  // 17 % available and cpu 20: Normal stays Normal ...
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sample(20.0f, 2720).level, N);
  // ... and once Elevated, stays Elevated.
  sample(70.0f, 8000);
  EXPECT_EQ(sample(70.0f, 8000).level, E);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sample(20.0f, 2720).level, E);
  // cpu 60 proposes Elevated while Elevated: nothing changes.
  EXPECT_EQ(sample(60.0f, 8000).level, E);
  // A sample that proposes the level in force between two deviating ones resets the count.
  EXPECT_EQ(sample(10.0f, 8000).level, E);
  EXPECT_EQ(sample(60.0f, 8000).level, E);
  EXPECT_EQ(sample(10.0f, 8000).level, E);
  EXPECT_EQ(sample(10.0f, 8000).level, N);
  // Proposals alternating between Elevated and High never change Normal.
  std::size_t before = events();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sample(i % 2 ? 95.0f : 70.0f, 8000).level, N);
  EXPECT_EQ(events(), before);
  // A total of 0 reads as Normal memory.
  EXPECT_EQ(sample(0.0f, 0, 0).ram_level, N);
}

TEST_F(Pressure, APoisonedStateIsReadButNotWritten) {
  try {
    auto l = state_->inner.lock();
    (*l)->sample.level = E;
    throw std::runtime_error("a reader failed inside");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(state_->inner.is_poisoned());
  // The level in force is read all the same (Elevated: 17 % keeps it) ...
  auto s = sample(20.0f, 2720);
  EXPECT_EQ(s.level, E);
  EXPECT_EQ(s.available_ram_mb, 0u);  // ... and the sample is not stored.
  sample(20.0f, 8000);
  // The change to Normal is reported; the state keeps what it had.
  EXPECT_EQ(sample(20.0f, 8000).level, E);
  EXPECT_EQ(events(), 1u);
}

TEST(PressureSource, TheMachinesFigures) {
  auto source = sp::system_pressure_source();
  auto r = source();
  EXPECT_GT(r.total_bytes, 0u);
  EXPECT_LE(r.available_bytes, r.total_bytes);
  EXPECT_GE(r.cpu_pct, 0.0f);
  EXPECT_LE(r.cpu_pct, 100.0f);
}
