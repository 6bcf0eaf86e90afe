// test-labels: unit
#include "ipc/service.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/app.hpp"

using namespace vorn;

namespace {

// Services that record their starts and stops in one journal; the one named
// `failing` fails its start (with an error, or by throwing when `throws`).
struct Recorder {
  std::vector<std::string> journal;
  std::string failing;
  bool throws = false;

  // The functions hold a pointer to this recorder, so it must outlive the services and stay where
  // it is. The name is copied into them. Passing false leaves that half of the service unset.
  Service service(const std::string& name, bool with_start = true, bool with_stop = true) {
    Service s;
    s.name = name;
    if (with_start) {
      s.start = [this, name](ServiceContext&) -> Result<void> {
        // The check comes before the journal entry, so a failing start leaves no "start" line
        // behind.
        if (name == failing) {
          if (throws) throw std::runtime_error(name + " threw");
          return err(name + " failed");
        }
        journal.push_back("start " + name);
        return {};
      };
    }
    if (with_stop) s.stop = [this, name](const AppHandle&) { journal.push_back("stop " + name); };
    return s;
  }
};

HeadlessApp make_app() {
  HeadlessOptions o;
  AppPaths p;
  p.config = "/nonexistent/config";
  p.log = "/nonexistent/logs";
  o.paths = p;
  return build_headless_app(std::move(o));
}

}  // namespace

// The journal shows which functions ran, and started() shows what was registered. The two differ
// for services that lack a start or a stop.
TEST(StartedServices, StartInOrderStopInReverseAndAgain) {
  auto app = make_app();
  Recorder r;
  StartedServices started;
  ServiceContext context{app.handle};
  // "b" only stops (started on demand), "c" only starts.
  ASSERT_TRUE(started.start({r.service("a"), r.service("b", false), r.service("c", true, false), r.service("d")},
                            context));
  EXPECT_EQ(r.journal, (std::vector<std::string>{"start a", "start c", "start d"}));
  // "b" has nothing to start but is still listed, which is why its stop runs below. "c" is listed
  // too and is passed over when stopping.
  EXPECT_EQ(started.started(), (std::vector<std::string>{"a", "b", "c", "d"}));
  r.journal.clear();
  started.stop_all(app.handle);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"stop d", "stop b", "stop a"}));
  // The exit clean-up may run twice: the stops run again.
  r.journal.clear();
  started.stop_all(app.handle);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"stop d", "stop b", "stop a"}));
}

// Both ways of failing must end alike: a thrown exception does not leave start() but comes back as
// an error carrying its what() text.
TEST(StartedServices, AFailingStartStopsWhatStartedInReverseAndNothingElse) {
  for (bool throws : {false, true}) {
    auto app = make_app();
    Recorder r;
    r.failing = "c";
    r.throws = throws;
    StartedServices started;
    ServiceContext context{app.handle};
    // The stop-only services sit on both sides of the failing "c": "b" was already reached and is
    // stopped, "e" was not and stays untouched.
    auto result =
        started.start({r.service("a"), r.service("b", false), r.service("c"), r.service("d"), r.service("e", false)},
                      context);
    ASSERT_FALSE(result) << throws;
    EXPECT_EQ(result.error(), throws ? "c threw" : "c failed");
    // Neither the failed one nor those after it are stopped.
    EXPECT_EQ(r.journal, (std::vector<std::string>{"start a", "stop b", "stop a"})) << throws;
    // The rollback also empties the list. Otherwise the later stop_all would stop "b" and "a" a
    // second time.
    EXPECT_TRUE(started.started().empty());
    // Nothing is left for the exit clean-up.
    r.journal.clear();
    started.stop_all(app.handle);
    EXPECT_TRUE(r.journal.empty());
  }
}

TEST(StartedServices, AStopThatThrowsDoesNotSkipTheNext) {
  auto app = make_app();
  Recorder r;
  auto bad = r.service("bad");
  // Only the stop is replaced, so "bad" still starts normally. Stops run as c, bad, a, and "stop
  // a" in the journal proves that the exception was contained.
  bad.stop = [](const AppHandle&) { throw std::runtime_error("stop failed"); };
  StartedServices started;
  ServiceContext context{app.handle};
  ASSERT_TRUE(started.start({r.service("a"), bad, r.service("c")}, context));
  r.journal.clear();
  started.stop_all(app.handle);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"stop c", "stop a"}));
}

TEST(StartedServices, LaterStartsSeeWhatEarlierOnesDecided) {
  // The boot deferral sets the context's deferral; the starts after it read it.
  auto app = make_app();
  std::vector<std::uint64_t> seen;
  Service deferral{"deferral", [](ServiceContext& c) -> Result<void> {
                     c.deferral_secs = 90;
                     return {};
                   }};
  // The same reader is started before and after the deferral service. It sees 0, the initial
  // value, and then 90, because one context is passed by reference through all starts.
  Service reader{"reader", [&](ServiceContext& c) -> Result<void> {
                   seen.push_back(c.deferral_secs);
                   return {};
                 }};
  StartedServices started;
  ServiceContext context{app.handle};
  ASSERT_TRUE(started.start({reader, deferral, reader}, context));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 90}));
}

TEST(ServiceContext, AfterDeferralWaitsOnTheTimerOnlyWithADeferral) {
  auto app = make_app();
  std::vector<std::chrono::seconds> timers;
  std::vector<std::function<void()>> pending;
  ServiceContext context{app.handle};
  // Stands in for the timer: it keeps the delay and the task, so the test decides when the task
  // runs and never waits.
  context.runtime.after = [&](std::chrono::seconds delay, std::function<void()> start) {
    timers.push_back(delay);
    pending.push_back(std::move(start));
  };
  int ran = 0;
  // With no deferral the task runs within the call itself, without touching the timer.
  context.after_deferral([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(timers.empty());

  context.deferral_secs = 90;
  context.after_deferral([&] {
    ++ran;
    throw std::runtime_error("a start that fails after its deferral");
  });
  // Still 1: the second task has only been queued.
  EXPECT_EQ(ran, 1);
  // ASSERT, because the lines below index the first element.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0], std::chrono::seconds(90));
  pending[0]();  // the exception stays inside the timer's task
  // The counter goes up before the throw, so 2 shows that the task really ran.
  EXPECT_EQ(ran, 2);
}
