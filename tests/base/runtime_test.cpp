// test-labels: unit
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "base/owned_thread.hpp"
#include "base/runtime.hpp"

#include "support/patience.hpp"
#include "support/thread_count.hpp"

using namespace std::chrono_literals;

namespace {

// Silences the panic hook for the length of a test, counting the panics.
struct PanicCounter {
  std::atomic<int> count{0};
  vorn::PanicHook saved;
  PanicCounter() {
    saved = vorn::set_panic_hook([this](const vorn::PanicInfo&) { ++count; });
  }
  ~PanicCounter() { vorn::set_panic_hook(saved); }
};

}  // namespace

TEST(Runtime, BlockingPoolGrowsWhenItsThreadsAreHeld) {
  vorn::Runtime rt(vorn::Runtime::Options{2, 64, 200ms});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    rt.spawn_blocking([&, gate] {
      ++started;
      gate.wait();
    });
  }
  vorn::test::eventually([&] { return started >= 6; });
  EXPECT_EQ(started.load(), 6);  // six long bodies at once with two workers
  // A short job still runs while they are held: it ends before the gate opens.
  auto quick = std::async(std::launch::async, [&] { return rt.run_blocking_value<int>([] { return 7; }); });
  const bool ran = quick.wait_for(vorn::test::kPatience) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the short job waited for the held ones";
  if (ran) EXPECT_GE(rt.blocking_threads(), 7u);
  release.set_value();
  auto r = quick.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // Idle threads end after the keep-alive.
  vorn::test::eventually([&] { return rt.blocking_threads() == 0; });
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(Runtime, FailedJobIsReportedAndTheRuntimeGoesOn) {
  PanicCounter panics;
  vorn::Runtime rt(vorn::Runtime::Options{2, 8, 1000ms});
  auto r = rt.run_blocking([] { throw std::runtime_error("lost"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "job panicked: lost");
  EXPECT_EQ(vorn::join_failure_text("journal_query_events", r.error()),
            "journal_query_events: blocking task join failed: job panicked: lost");

  std::promise<std::string> done;
  rt.spawn_blocking_then([] { throw 5; },
                         [&](vorn::Result<void> res) { done.set_value(res ? "ok" : res.error()); });
  EXPECT_EQ(done.get_future().get(), "job panicked");

  // A panicking task ends only itself; later tasks run.
  rt.spawn([] { throw std::runtime_error("task failed"); });
  std::promise<int> later;
  rt.spawn([&] { later.set_value(1); });
  EXPECT_EQ(later.get_future().get(), 1);
  EXPECT_TRUE(rt.run_blocking([] {}));
  vorn::test::eventually([&] { return panics.count >= 3; });
  EXPECT_EQ(panics.count.load(), 3);
}

TEST(Runtime, TimersFireAfterTheirDelayUnlessCancelled) {
  vorn::Runtime rt(vorn::Runtime::Options{2, 8, 1000ms});
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto t0 = std::chrono::steady_clock::now();
  rt.run_after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  std::atomic<bool> cancelled_ran{false};
  auto h = rt.run_after(30ms, [&] { cancelled_ran = true; });
  h->cancel();
  auto at = fired.get_future().get();
  EXPECT_GE(at - t0, 50ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Runtime, ShutdownDropsQueuedWorkWithoutHanging) {
  auto rt = std::make_unique<vorn::Runtime>(vorn::Runtime::Options{1, 8, 1000ms});
  std::atomic<bool> ran{false};
  rt->run_after(10s, [&] { ran = true; });
  rt->shutdown();
  EXPECT_FALSE(rt->run_blocking([] {}));
  rt.reset();
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, DestroyingItJoinsThePoolsThreadsAfterTheirLastJob) {
  const auto before = vorn::test::threads_named("blocking");
  auto rt = std::make_unique<vorn::Runtime>(vorn::Runtime::Options{1, 8, 10min});
  std::promise<void> started;
  std::atomic<bool> finished{false};
  rt->spawn_blocking([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  rt->spawn_blocking([] {});  // a second thread, idle once its job is done
  started.get_future().wait();
  EXPECT_GE(vorn::test::threads_named("blocking"), before + 1);
  rt.reset();
  // The busy job ended before the destructor returned, and no thread of the
  // pool is left (the idle one did not wait for its keep-alive).
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(vorn::test::threads_named("blocking"), before);
}

TEST(OwnedThreads, AGroupJoinsItsThreadsAndAThreadMayEndItsOwnOwner) {
  const auto before = vorn::test::threads_named("owned-test");
  std::atomic<int> ended{0};
  {
    vorn::ThreadGroup group;
    for (int i = 0; i < 3; ++i) {
      group.start("owned-test", [&](std::stop_token stop) {
        vorn::sleep_unless_stopped(stop, vorn::test::kPatience);
        ++ended;
      });
    }
    group.start("owned-test", [&](std::stop_token) { ++ended; });
    EXPECT_TRUE(vorn::test::eventually([&] { return group.running() == 3; }));
    EXPECT_FALSE(group.join_until(std::chrono::steady_clock::now() + 20ms));
  }
  // The destructor stopped and joined all four.
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(vorn::test::threads_named("owned-test"), before);

  // A thread that lets go of the last reference to its own owner.
  struct Owner {
    std::jthread thread;
    ~Owner() { vorn::stop_and_join(thread); }
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> go;
  auto gate = go.get_future().share();
  owner->thread = vorn::spawn_owned_thread("owned-test", [owner, gate](std::stop_token) mutable {
    gate.wait();
    owner.reset();  // the owner's destructor runs on this very thread
  });
  std::weak_ptr<Owner> watch = owner;
  owner.reset();
  go.set_value();
  EXPECT_TRUE(vorn::test::eventually(
      [&] { return watch.expired() && vorn::test::threads_named("owned-test") == before; }));
}
