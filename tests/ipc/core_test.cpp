// test-labels: unit
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app_handle.hpp"
#include "base/guarded.hpp"
#include "ipc/value.hpp"
#include "base/log.hpp"

using nlohmann::json;

// Exercises the building blocks that the command layer rests on: a lock that remembers a failed
// holder, a registry that keeps one object per type, the log sink, and the functions that describe
// and read JSON values. The tests pin whole message texts, or the parts that don't depend on the
// compiler. They share no data, but the log sink is global state, so the log test clears it at
// both ends.
TEST(Guarded, ThrowingHolderPoisonsLaterLocks) {
  vorn::Guarded<int> g(5);
  {
    // The inner scope ends this hold normally before the thread takes its own, so the one holder
    // that leaves by an exception is the one in the thread.
    auto l = g.lock();
    ASSERT_TRUE(l);
    **l = 6;
  }
  std::thread t([&] {
    // The exception must be caught inside the thread, since one that leaves a thread function ends
    // the process. The guard is destroyed during unwinding, before the handler runs.
    try {
      auto l = g.lock();
      **l = 7;
      throw std::runtime_error("boom");
    } catch (...) {
    }
  });
  t.join();
  // The join above orders the failure before this lock, which then yields an error instead of the
  // half-trusted value.
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(StateRegistry, SecondRegistrationIsFatalWithTypeName) {
  struct Probe {};
  vorn::StateRegistry reg;
  reg.manage(std::make_shared<Probe>());
  EXPECT_NE(reg.try_get<Probe>(), nullptr);
  EXPECT_EQ(reg.try_get<int>(), nullptr);
  try {
    reg.manage(std::make_shared<Probe>());
    FAIL() << "second registration accepted";
  } catch (const std::logic_error& e) {
    // Only parts of the text are compared, because the full name of a type local to a function
    // differs between compilers.
    EXPECT_NE(std::string(e.what()).find("is already being managed"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("Probe"), std::string::npos);
  }
}

TEST(LogFacade, DiscardsUntilInstalledThenCarriesTargetAndLine) {
  // Starts without a sink, whatever an earlier test in the same process left installed.
  vorn::log::install({});
  VLOG_INFO("app_lib", "lost {}", 1);
  std::vector<std::string> seen;
  // The flag "1" only says that a line number was present, so moving code in this file doesn't
  // break the expected text.
  vorn::log::install([&](const vorn::log::Record& r) {
    seen.push_back(std::string(r.target) + "|" + std::string(r.message) + "|" + std::to_string(r.line > 0));
  });
  VLOG_DEBUG("app_lib", "below level");
  VLOG_WARN("app_lib::migration", "kept {}", 2);
  // The sink holds a reference to the local vector, so it must be gone before the test returns.
  vorn::log::install({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "app_lib::migration|kept 2|1");
}

// The text follows the kind of the parsed number: 1e3 parses as floating point and prints as
// `1000.0`. 18446744073709551616 is 2^64, one past the unsigned range, so it becomes a double and
// prints with its shortest digits.
TEST(ValueDescription, MatchesTheCommandSurfaceTexts) {
  struct Case {
    const char* json_text;
    const char* expected;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"2.0", "floating point `2.0`"},
      {"2.5", "floating point `2.5`"},
      {"1e3", "floating point `1000.0`"},
      {"0.0001", "floating point `0.0001`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::ipc::describe_value(json::parse(c.json_text)), c.expected) << c.json_text;
  }
}

TEST(ValueReaders, IntegerRangesAndTypes) {
  using vorn::ipc::read_u16;
  EXPECT_EQ(*read_u16(json(65535)), 65535);
  // An integer out of range is an "invalid value"; a different kind of number, such as 2.0 below,
  // is an "invalid type" even when it is whole.
  EXPECT_EQ(read_u16(json(70000)).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(vorn::ipc::read_u32(json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(vorn::ipc::read_u32(json::parse("2.0")).error(),
            "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(*vorn::ipc::read_i64(json(-1)), -1);
  // 2^63 is one above the largest i64 but still parses as an unsigned integer, so this is a range
  // failure.
  EXPECT_EQ(vorn::ipc::read_i64(json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(vorn::ipc::read_string(json(nullptr)).error(), "invalid type: null, expected a string");
  // The message is that of the bad element alone, with no index.
  EXPECT_EQ(vorn::ipc::read_string_list(json::parse("[\"a\",5]")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(vorn::ipc::read_string_map(json::parse("[]")).error(), "invalid type: sequence, expected a map");
}
