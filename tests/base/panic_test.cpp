// test-labels: unit
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/panic.hpp"

// Exercises the process-wide panic hook, first by calling it directly and then through threads
// that fail. The logging hook writes a record and passes the panic on to the hook installed before
// it. Since the hooks refer to local variables, each test puts the saved hook back before it ends.
TEST(PanicLogHook, LogsLocationAndPayloadThenRunsPreviousHook) {
  std::vector<std::string> records;
  vorn::log::install([&](const vorn::log::Record& r) {
    records.push_back(std::string(r.target) + "|" + std::string(vorn::log::level_name(r.level)) + "|" +
                      std::string(r.message));
  });
  int previous_calls = 0;
  std::vector<std::string> previous_seen;
  auto saved = vorn::set_panic_hook([&](const vorn::PanicInfo& i) {
    ++previous_calls;
    previous_seen.push_back(vorn::panic_payload_text(i));
  });
  // Has to follow set_panic_hook, because it chains to whatever hook is in place at this moment.
  vorn::install_panic_log_hook();

  vorn::run_panic_hook(vorn::PanicInfo{"src/x.cpp", 12, 5, std::string("index out of range")});
  vorn::run_panic_hook(vorn::PanicInfo{"src/y.cpp", 1, 2, std::nullopt});
  vorn::log::install({});
  // Without a sink nothing is logged, but the previous hook still runs.
  vorn::run_panic_hook(vorn::PanicInfo{"src/z.cpp", 3, 4, std::string("late")});
  vorn::set_panic_hook(saved);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "app_lib|ERROR|PANIC at src/x.cpp:12:5: index out of range");
  EXPECT_EQ(records[1], "app_lib|ERROR|PANIC at src/y.cpp:1:2: <non-string panic payload>");
  EXPECT_EQ(previous_calls, 3);
  EXPECT_EQ(previous_seen[1], "<non-string panic payload>");
}

TEST(PanicLogHook, ThreadPanicEndsOnlyThatThread) {
  std::vector<vorn::PanicInfo> seen;
  std::mutex m;
  auto saved = vorn::set_panic_hook([&](const vorn::PanicInfo& i) {
    // The hook runs on the thread that failed, and both threads may be in it at once.
    std::lock_guard<std::mutex> g(m);
    seen.push_back(i);
  });
  std::string name_inside;
  auto t1 = vorn::spawn_thread("probe-thread", [&] {
    name_inside = vorn::current_thread_name();
    vorn::panic("worker failed");
  });
  // An int carries no text, so this panic arrives without a message.
  auto t2 = vorn::spawn_thread("probe-thread-2", [] { throw 42; });
  t1.join();
  t2.join();
  vorn::set_panic_hook(saved);
  EXPECT_EQ(name_inside, "probe-thread");
  ASSERT_EQ(seen.size(), 2u);
  // The threads finish in either order, so the records are told apart by whether they have a
  // message.
  auto& a = seen[0].message ? seen[0] : seen[1];
  auto& b = seen[0].message ? seen[1] : seen[0];
  EXPECT_EQ(*a.message, "worker failed");
  EXPECT_NE(a.file.find("panic_test.cpp"), std::string::npos);
  EXPECT_GT(a.line, 0u);
  EXPECT_EQ(vorn::panic_payload_text(b), "<non-string panic payload>");
}
