// test-labels: integ
// Cold runs of the real engine (their limit, serialisation and cool-down),
// and recall and search over the current brain, one project's brain or all
// listed brains. The engine's starts are seen through a `node` that logs
// each one; a relay answers for the engine only where it must fail (a 500)
// or answer what the real engine never does.
#include "commands/brain/queries/cold_run.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/queries/projects.hpp"
#include "commands/brain/queries/scoped.hpp"
#include "base/text/percent.hpp"
#include "ipc/record.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/real_brain.hpp"

namespace fs = std::filesystem;
namespace q = vorn::commands::brain::queries;
using vorn::test::EngineRelay;
using vorn::test::file_lines;
using namespace std::chrono_literals;

namespace {

// A monotonic clock that moves only when told to, or when slept on.
struct FakeMono {
  // Guards t and sleeps, because cold runs may read the clock from several threads at once, as the
  // concurrent recall test does.
  std::mutex m;
  // Starting 1000 hours past the epoch keeps the fake time distinct from a default-constructed
  // time point.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  // Counts pauses made through the clock, not calls to advance(), so a test can tell how often the
  // code under test waited.
  std::size_t sleeps = 0;
  // Both lambdas hold a pointer to this object, so it must stay in place and outlive every
  // MonoClock made from it. A sleep moves t and returns at once, which lets a test spend a long
  // retry budget in no real time.
  q::MonoClock clock() {
    return {[this] {
              std::lock_guard<std::mutex> l(m);
              return t;
            },
            [this](std::chrono::milliseconds d) {
              std::lock_guard<std::mutex> l(m);
              t += d;
              ++sleeps;
            }};
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(m);
    t += d;
  }
};

// Comparing serialised text lets a test pin key order and the difference between a null value and
// an absent key, which a field-by-field check would miss.
template <class T>
std::string json_of(const T& v) {
  return vorn::ipc::to_json_text(v);
}

class ColdAndScoped : public vorn::test::NoLeftoverProcesses {
 protected:
  // The base set-up runs first and its tear-down last, so the environment lives entirely inside
  // the base's process check.
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    env_ = std::make_unique<vorn::test::BrainQueryEnv>();
    // Cool-down time now moves only through mono_, so slow real processes cannot let a cool-down
    // expire in the middle of a test.
    q::set_cold_clock_for_test(mono_.clock());
    log_ = env_->tmp.path / "runs.log";
    bins_ = vorn::test::logging_bins(env_->tmp.path, log_);
    // This override serves the scoped calls and the IPC commands, which take no bins argument. The
    // run_*_for_brain functions get bins_ passed in directly.
    q::set_brain_bins_for_test(bins_);
  }
  void TearDown() override {
    // The installed clock points into mono_, which dies with the fixture, so it has to be removed
    // here.
    q::set_cold_clock_for_test({});
    q::set_brain_bins_for_test(std::nullopt);
    // Released before the base tear-down, so that what the environment owns is gone when leftovers
    // are looked for.
    env_.reset();
    NoLeftoverProcesses::TearDown();
  }
  // A project root with a brain holding one note.
  std::string project(const std::string& name, const std::string& body) {
    const fs::path root = env_->tmp.path / name;
    vorn::test::init_real_brain(root / ".vornbrain" / "brain");
    // For the name "p" the note gets the id "p-note" and the title "Note of p"; several tests look
    // for exactly these.
    vorn::test::write_note(root / ".vornbrain" / "brain", name + "-note", "Note of " + name, body);
    return root.string();
  }
  // Each start of the logging node adds one line, so this counts processes started and not calls
  // made. An answer from a relay adds nothing.
  std::size_t runs() { return file_lines(log_).size(); }

  // Held by pointer so that it can be built after the base set-up and destroyed before the base
  // tear-down.
  std::unique_ptr<vorn::test::BrainQueryEnv> env_;
  FakeMono mono_;
  fs::path log_;
  vorn::commands::brain::config::BrainBins bins_;
};

}  // namespace

TEST_F(ColdAndScoped, TheCoolDownHoldsUntil120Seconds) {
  const std::string root = project("p", "kiwi grows on vines");
  const std::string brain = root + "/.vornbrain/brain";
  auto first = q::run_recall_for_brain(bins_, brain, "kiwi", root, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The result has two layers: the outer one fails with an error text, the inner one is empty when
  // there is no answer. Both must be checked before the text is read.
  ASSERT_TRUE(*first);
  EXPECT_NE((*first)->find("kiwi"), std::string::npos) << **first;
  EXPECT_EQ(runs(), 1u);
  // The whole argument list is pinned, in order. With no session id the "--session-id" option is
  // left out altogether.
  EXPECT_EQ(file_lines(log_)[0],
            "run [" + bins_.script + "] [inject-context] [--mode] [turn] [--query] [kiwi] [--max-tokens] [1500] "
            "[--nudge] [tool] [--cwd] [" + root + "]");

  // The fake clock stood still during the first run, so exactly 119 s have passed since the
  // cool-down opened, one second short of its end.
  mono_.advance(119s);
  EXPECT_TRUE(q::cold_fallback_on_cooldown());
  auto held = q::run_recall_for_brain(bins_, brain, "kiwi", root, "s-1");
  ASSERT_TRUE(held) << held.error();
  // A held recall is a success without a value, not an error, and the log shows that no process
  // was started.
  EXPECT_FALSE(*held);
  EXPECT_EQ(runs(), 1u);

  // At 119 s + 1 s = 120 s the cool-down is over: the limit itself no longer counts as inside it.
  mono_.advance(1s);
  EXPECT_FALSE(q::cold_fallback_on_cooldown());
  // An empty cwd is still passed, as "--cwd" with an empty value, while a session id adds its
  // option after it.
  auto again = q::run_recall_for_brain(bins_, brain, "kiwi", "", "s-1");
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(runs(), 2u);
  EXPECT_NE(file_lines(log_)[1].find("[--cwd] [] [--session-id] [s-1]"), std::string::npos) << file_lines(log_)[1];
}

TEST_F(ColdAndScoped, TwoConcurrentColdRecallsStartOneProcess) {
  const std::string root = project("p", "kiwi grows on vines");
  const std::string brain = root + "/.vornbrain/brain";
  // The async policy forces real threads. A deferred call would run only inside get(), one after
  // the other, and would not test the serialisation.
  auto a = std::async(std::launch::async, [&] { return q::run_recall_for_brain(bins_, brain, "kiwi", root, {}); });
  auto b = std::async(std::launch::async, [&] { return q::run_recall_for_brain(bins_, brain, "kiwi", root, {}); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // The clock does not move here, so whichever call comes second finds a cool-down that is 0 s
  // old. Either thread may win, which is why the next check only asks that the two results differ.
  EXPECT_EQ(runs(), 1u);
  EXPECT_NE(ra->has_value(), rb->has_value());  // one answered, the other found the cool-down
}

TEST_F(ColdAndScoped, AFailedColdRunStillOpensTheCoolDown) {
  // The node path does not exist, so the failure comes from starting the process and not from the
  // engine.
  auto missing = vorn::commands::brain::config::BrainBins{(env_->tmp.path / "no-node").string(), bins_.script};
  auto failed = q::run_recall_for_brain(missing, env_->tmp.str(), "x", "", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("spawn: ", 0), 0u) << failed.error();
  // The cool-down opens even though nothing ran, so a broken installation is not tried again on
  // each recall.
  EXPECT_TRUE(q::cold_fallback_on_cooldown());
}

TEST_F(ColdAndScoped, AColdRunPastItsLimitIsKilledWithItsTree) {
  // A `node` that never answers and leaves a grandchild behind.
  const fs::path hang = env_->tmp.path / "hang.sh";
  // Killing only the shell would leave a sleep running for 300 s, so the whole process tree has to
  // go.
  vorn::test::write_file_text(hang, "#!/bin/sh\nsleep 300 &\nsleep 300\n");
  fs::permissions(hang, fs::perms::owner_all);
  // The run limit is measured in real time, not on the fake clock, so this test takes at least 30
  // real seconds.
  const auto started = std::chrono::steady_clock::now();
  auto out = q::run_search_for_brain({hang.string(), bins_.script}, env_->tmp.str(), "x", 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "brain command timed out after 30s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  // NoLeftoverProcesses checks that neither sleep is left.
}

TEST_F(ColdAndScoped, ColdSearchAndStartupContext) {
  const std::string root = project("p", "kiwi grows on vines");
  const std::string brain = root + "/.vornbrain/brain";
  // The query comes last, so even one that looks like an option is text.
  auto found = q::run_search_for_brain(bins_, brain, "--kiwi", 3);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->rfind("Note of p", 0), 0u) << **found;
  EXPECT_EQ(file_lines(log_)[0], "run [" + bins_.script + "] [search] [--strip] [--top] [3] [--kiwi]");
  // This search follows another on an unmoved clock and still runs: the recall cool-down does not
  // hold searches. Finding no match is a success without a value.
  auto nothing = q::run_search_for_brain(bins_, brain, "durian", 3);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);
  // The engine refuses a count above its range: exit 2 with its reason.
  auto refused = q::run_search_for_brain(bins_, brain, "kiwi", 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("brain search exited exit code: 2: vornbrain: ", 0), 0u) << refused.error();

  // The startup context: the highlights of the brain resolved for the cwd.
  auto out = vorn::testing::ipc_call(env_->app, "brain_fetch_startup_context",
                                     nlohmann::json({{"cwd", root}}).dump(), std::chrono::seconds(40));
  ASSERT_TRUE(out.ok) << out.json;
  // The reply is a JSON string, so it is parsed before the text is searched.
  EXPECT_NE(nlohmann::json::parse(out.json).get<std::string>().find("Note of p"), std::string::npos) << out.json;
  // Earlier searches in this test have logged their own starts, so the newest line is the one to
  // compare.
  EXPECT_EQ(file_lines(log_).back(), "run [" + bins_.script + "] [inject-context] [--mode] [highlights] [--cwd] [" +
                                         root + "] [--max-tokens] [400] [--nudge] [tool]");
  // Without a cwd: the home brain (none here), "--cwd" with an empty value,
  // and an empty text.
  auto home = vorn::testing::ipc_call(env_->app, "brain_fetch_startup_context", R"({"cwd":""})",
                                      std::chrono::seconds(40));
  ASSERT_TRUE(home.ok) << home.json;
  EXPECT_EQ(home.json, "\"\"");
  EXPECT_NE(file_lines(log_).back().find("[--cwd] [] [--max-tokens]"), std::string::npos) << file_lines(log_).back();
}

TEST_F(ColdAndScoped, AWarmRecallTrimsTheEngineTextAndNamesTheCwd) {
  const std::string root = project("p", "kiwi grows on vines");
  env_->activate(root);
  {
    // This relay answers by itself with the given status and body; no engine runs behind it.
    EngineRelay stand_in({0, 200, R"({"text":"  ctx  ","level":"partial"})"});
    env_->set_port(static_cast<std::uint16_t>(stand_in.port()));
    auto r = q::brain_fetch_recall_scoped(env_->app, "a b&c", "current", std::nullopt, *env_->project, *env_->brain);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json_of(*r), R"({"text":"ctx","sourceProjects":[")" + root + R"("],"level":"partial"})");
    // The space becomes %20 and the ampersand %26. Unencoded, the "&" in "a b&c" would end the q
    // parameter and begin another.
    EXPECT_EQ(stand_in.targets()[0], "/_api/recall?q=a%20b%26c&maxTokens=1500&nudge=tool&cwd=" +
                                         vorn::percent_encode(root));
    EXPECT_EQ(stand_in.requests()[0].authorization, "Bearer " + env_->token);
  }
  {
    EngineRelay stand_in({0, 200, R"({"text":"ctx"})"});
    env_->set_port(static_cast<std::uint16_t>(stand_in.port()));
    auto r = q::brain_fetch_recall_scoped(env_->app, "q", "current", "s 1", *env_->project, *env_->brain);
    ASSERT_TRUE(r) << r.error();
    // An answer without a level is passed on as an explicit null, whereas the blank answer below
    // has no level key at all.
    EXPECT_EQ(json_of(*r), R"({"text":"ctx","sourceProjects":[")" + root + R"("],"level":null})");
    EXPECT_NE(stand_in.targets()[0].find("&sessionId=s%201"), std::string::npos);
  }
  {
    EngineRelay stand_in({0, 200, R"({"text":"   ","level":"none"})"});
    env_->set_port(static_cast<std::uint16_t>(stand_in.port()));
    auto r = q::brain_fetch_recall_scoped(env_->app, "q", "current", std::nullopt, *env_->project, *env_->brain);
    ASSERT_TRUE(r) << r.error();
    // Three spaces trim to nothing, so the answer counts as empty: no project is named as a
    // source, and the level "none" sent by the engine is dropped.
    EXPECT_EQ(json_of(*r), R"({"text":"","sourceProjects":[]})");
  }
}

TEST_F(ColdAndScoped, TheRealEngineRecallsTheActiveBrain) {
  const std::string root = project("p", "kiwi grows on vines");
  env_->activate(root);
  ASSERT_TRUE(env_->start_engine(root + "/.vornbrain/brain"));
  auto r = q::brain_fetch_recall_scoped(env_->app, "kiwi", "current", std::nullopt, *env_->project, *env_->brain);
  ASSERT_TRUE(r) << r.error();
  auto v = nlohmann::json::parse(json_of(*r));
  EXPECT_NE(v["text"].get<std::string>().find("kiwi"), std::string::npos) << v;
  EXPECT_EQ(v["sourceProjects"], nlohmann::json::array({root}));
  // Only the type is checked, since the real engine chooses the level.
  EXPECT_TRUE(v["level"].is_string());
}

TEST_F(ColdAndScoped, AnEngineAnswering500IsReportedWithoutAColdRun) {
  const std::string root = project("p", "kiwi");
  env_->activate(root);
  EngineRelay stand_in({0, 500, R"({"error":"boom"})"});
  env_->set_port(static_cast<std::uint16_t>(stand_in.port()));
  // The clock passed here drives the retries; the one installed in SetUp drives the cool-down.
  // Both read the same mono_.
  auto r = q::recall_via_warm_sidecar("kiwi", root + "/.vornbrain/brain", root, std::nullopt, *env_->brain, bins_,
                                      mono_.clock());
  EXPECT_EQ(json_of(r), R"({"text":"","sourceProjects":[],"error":"warm sidecar returned 500 Internal Server Error"})");
  // A 500 is still an answer, so it ends the attempts after one request. Only an engine that
  // cannot be reached leads to retries and then to the cold run.
  EXPECT_EQ(stand_in.requests().size(), 1u);
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(q::cold_fallback_on_cooldown());
}

TEST_F(ColdAndScoped, WithNoEngineTheBudgetIsSpentThenOneColdRunAnswers) {
  const std::string root = project("p", "kiwi grows on vines");
  vorn::test::ReservedPort reserved;  // nothing listens on it
  env_->set_port(reserved.port());
  auto r = q::recall_via_warm_sidecar("kiwi", root + "/.vornbrain/brain", root, std::nullopt, *env_->brain, bins_,
                                      mono_.clock());
  // 15 s of attempts 300 ms apart, then the cold run.
  EXPECT_EQ(mono_.sleeps, 50u);
  EXPECT_EQ(runs(), 1u);
  auto v = nlohmann::json::parse(json_of(r));
  EXPECT_NE(v["text"].get<std::string>().find("kiwi"), std::string::npos) << v;
  EXPECT_EQ(v["sourceProjects"], nlohmann::json::array({root}));
  // A cold answer has no level key, unlike a warm answer without a level, which carries null.
  EXPECT_FALSE(v.contains("level"));
  EXPECT_FALSE(v.contains("error"));
  // The next fallback finds the cool-down: the empty answer, nothing started.
  auto again = q::recall_via_warm_sidecar("kiwi", root + "/.vornbrain/brain", root, std::nullopt, *env_->brain, bins_,
                                          mono_.clock());
  EXPECT_EQ(json_of(again), R"({"text":"","sourceProjects":[]})");
  EXPECT_EQ(runs(), 1u);
  // A brain folder that is not there: its error, nothing started.
  mono_.advance(200s);
  auto missing = q::recall_via_warm_sidecar("kiwi", "/nowhere/brain", root, std::nullopt, *env_->brain, bins_,
                                            mono_.clock());
  EXPECT_EQ(json_of(missing),
            "{\"text\":\"\",\"sourceProjects\":[],\"error\":\"Brain introuvable \u00e0 /nowhere/brain \u2014 lance "
            "`vornbrain init`\"}");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(ColdAndScoped, ScopesOfTheRecall) {
  const std::string a = project("a", "kiwi one");
  const std::string b = project("b", "kiwi two");
  // The middle entry names a folder that does not exist; listing it must not make the whole call
  // fail.
  ASSERT_TRUE(q::set_brain_projects(env_->app, {a, (env_->tmp.path / "none").string(), b}));
  // All listed brains: the first cold recall opens the cool-down, so the
  // second brain contributes nothing.
  auto all = q::brain_fetch_recall_scoped(env_->app, "kiwi", "all", std::nullopt, *env_->project, *env_->brain);
  ASSERT_TRUE(all) << all.error();
  auto v = nlohmann::json::parse(json_of(*all));
  // Each text is headed by the root it came from, so merged recalls stay attributable.
  EXPECT_EQ(v["text"].get<std::string>().rfind("[Project: " + a + "]\n", 0), 0u) << v;
  EXPECT_EQ(v["sourceProjects"], nlohmann::json::array({a}));

  // One project without a brain: its error.
  auto none = q::brain_fetch_recall_scoped(env_->app, "kiwi", {{"project", "/nowhere"}}, std::nullopt, *env_->project,
                                           *env_->brain);
  // A missing brain is a successful call with its error field filled, whereas a malformed scope
  // fails the call itself.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->error, "Brain introuvable \u00e0 /nowhere/.vornbrain/brain \u2014 lance `vornbrain init`");

  // These cover null, a number, an object without the "project" key, and a valid scope wrapped in
  // an array.
  for (const auto& bad : {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json::object({{"x", "y"}}),
                          nlohmann::json::array({"current"})}) {
    auto r = q::brain_fetch_recall_scoped(env_->app, "kiwi", bad, std::nullopt, *env_->project, *env_->brain);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              "brain_fetch_recall_scoped: invalid scope: data did not match any variant of untagged enum BrainScope");
  }
  // Without the engine even a scope of the wrong shape gets the error answer.
  q::set_brain_bins_for_test(vorn::err(vorn::commands::brain::config::BRAIN_BINS_NOT_FOUND_TEXT));
  // The same null scope was refused in the loop above. Here the missing engine is noticed before
  // the scope is looked at.
  auto no_engine = q::brain_fetch_recall_scoped(env_->app, "kiwi", nullptr, std::nullopt, *env_->project, *env_->brain);
  // Put back at once, because the IPC call below must get as far as the scope check.
  q::set_brain_bins_for_test(bins_);
  ASSERT_TRUE(no_engine);
  EXPECT_EQ(json_of(*no_engine), "{\"text\":\"\",\"sourceProjects\":[],\"error\":\"VornBrain introuvable: vornbrain.js "
                                 "not found \u2014 brain write unavailable\"}");

  auto call = vorn::testing::ipc_call(env_->app, "brain_fetch_recall_scoped", R"({"query":"q","scope":null})");
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error(),
            "brain_fetch_recall_scoped: invalid scope: data did not match any variant of untagged enum BrainScope");
}

TEST_F(ColdAndScoped, SearchOverAllListedBrainsKeepsTheFirstHitsInListOrder) {
  // Notes long enough that each brain's output passes 600 characters.
  std::vector<std::string> roots;
  for (const char* name : {"a", "b", "c"}) {
    // The accented letters take two bytes each, so byte and character counts of the note differ.
    const std::string root = project(name, "kiwi " + std::string(700, 'k') + " \u00e9t\u00e9");
    vorn::test::write_note(root + "/.vornbrain/brain", std::string(name) + "-more", "More",
                           "kiwi again " + std::string(700, 'm'));
    roots.push_back(root);
  }
  ASSERT_TRUE(q::set_brain_projects(env_->app, roots));
  // The limit 2 is used twice: as "--top" for each brain's run, and as the number of hits kept
  // from the merged list.
  auto r = q::brain_fetch_search_scoped(env_->app, "kiwi", "all", 2u, *env_->project, *env_->brain);
  ASSERT_TRUE(r) << r.error();
  // Three runs for two hits: every listed brain is searched before the list is cut, and no
  // cool-down stops the second or third.
  EXPECT_EQ(runs(), 3u);
  ASSERT_EQ(r->hits.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& h = r->hits[i];
    // A cold search yields plain text, so each brain becomes a single hit with an id made from its
    // root and a fixed score of 1.
    EXPECT_EQ(h["id"], "search-" + roots[i]);
    EXPECT_EQ(h["title"], roots[i]);
    EXPECT_EQ(h["sourceProject"], roots[i]);
    EXPECT_EQ(h["score"], 1.0);
    const std::string snippet = h["snippet"];
    EXPECT_LE(snippet.size(), 600u * 2);
    EXPECT_GE(snippet.size(), 600u);
    // If cutting at 600 changes nothing but cutting at 599 does, the snippet has exactly 600
    // characters, whatever its size in bytes.
    EXPECT_EQ(q::first_chars(snippet, 600), snippet);  // at most 600 characters
    EXPECT_NE(q::first_chars(snippet, 599), snippet);  // and the output was longer
  }
  EXPECT_NE(file_lines(log_)[0].find("[search] [--strip] [--top] [2] [kiwi]"), std::string::npos);
  auto text = json_of(*r);
  EXPECT_EQ(text.rfind("{\"hits\":[{\"id\":", 0), 0u) << text;
  // The elapsed time varies from run to run, so only the key and its place after the hits are
  // checked.
  EXPECT_NE(text.find("],\"total_ms\":"), std::string::npos);
  EXPECT_EQ(text.find("\"error\""), std::string::npos);

  auto zero = q::brain_fetch_search_scoped(env_->app, "kiwi", "all", 0u, *env_->project, *env_->brain);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->hits.empty());
  // A limit of 0 keeps no hits but does not skip the work: three more runs bring the count from 3
  // to 6.
  EXPECT_EQ(runs(), 6u);
}

TEST_F(ColdAndScoped, FirstCharsCountsCharactersNotBytes) {
  const std::string text = std::string(599, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(q::first_chars(text, 600), std::string(599, 'a') + "\u00e9");
  EXPECT_EQ(q::first_chars("abc", 600), "abc");
  // The euro sign takes three bytes, so a limit of 1 must still return all three.
  EXPECT_EQ(q::first_chars("\u20ac\u20ac", 1), "\u20ac");
}

TEST_F(ColdAndScoped, SearchOfTheCurrentAndOfOneProjectBrain) {
  const std::string root = project("p", "kiwi grows on vines");
  env_->activate(root);
  ASSERT_TRUE(env_->start_engine(root + "/.vornbrain/brain"));
  // Given the real engine's port, the relay passes requests on and records them, so the test sees
  // both real hits and the exact request.
  EngineRelay relay({env_->port()});
  env_->set_port(static_cast<std::uint16_t>(relay.port()));
  auto current = q::brain_fetch_search_scoped(env_->app, "kiwi", "current", std::nullopt, *env_->project, *env_->brain);
  ASSERT_TRUE(current) << current.error();
  ASSERT_EQ(current->hits.size(), 1u);
  // A warm hit keeps the engine's own note id, which tells it apart from the "search-" id of a
  // cold hit.
  EXPECT_EQ(current->hits[0]["id"], "p-note");
  EXPECT_EQ(current->hits[0]["sourceProject"], root);
  // With no limit given, the engine is asked for 10 hits, in a single request.
  EXPECT_EQ(relay.targets(), std::vector<std::string>{"/_api/search?q=kiwi&top=10"});
  EXPECT_EQ(relay.requests()[0].authorization, "Bearer " + env_->token);

  // Naming a project takes the cold path even when that project is active and its engine is up, as
  // the "search-" id below shows.
  auto one = q::brain_fetch_search_scoped(env_->app, "kiwi", {{"project", root}}, 4u, *env_->project, *env_->brain);
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->hits.size(), 1u);
  EXPECT_EQ(one->hits[0]["id"], "search-" + root);
  auto missing =
      q::brain_fetch_search_scoped(env_->app, "kiwi", {{"project", "/nowhere"}}, 4u, *env_->project, *env_->brain);
  ASSERT_TRUE(missing);
  EXPECT_EQ(json_of(*missing),
            "{\"hits\":[],\"total_ms\":0,\"error\":\"Brain introuvable \u00e0 /nowhere/.vornbrain/brain \u2014 lance "
            "`vornbrain init`\"}");
  auto bad = q::brain_fetch_search_scoped(env_->app, "kiwi", 5, std::nullopt, *env_->project, *env_->brain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "brain_fetch_search_scoped: invalid scope: data did not match any variant of untagged enum BrainScope");

  // With the engine gone: no hits and no error, and no cold run.
  vorn::test::ReservedPort reserved;  // nothing listens on it
  env_->set_port(reserved.port());
  const std::size_t before = runs();
  // Unlike the recall, the search of the current brain has no cold fallback, so the count of runs
  // must not change.
  auto gone = q::brain_fetch_search_scoped(env_->app, "kiwi", "current", std::nullopt, *env_->project, *env_->brain);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->hits.empty());
  EXPECT_FALSE(gone->error);
  EXPECT_EQ(runs(), before);
}

TEST_F(ColdAndScoped, BlankOutputIsNoAnswerAndAFailedRunSaysWhy) {
  // The script stands in for node. It receives "script.js" and the engine options as arguments and
  // ignores them.
  auto script_node = [&](const std::string& name, const std::string& body) {
    const fs::path p = env_->tmp.path / name;
    vorn::test::write_file_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return vorn::commands::brain::config::BrainBins{p.string(), "script.js"};
  };
  // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns them into
  // newlines and a tab.
  const auto blank = script_node("blank.sh", "printf ' \\n\\t \\n'\n");
  auto recall = q::run_recall_for_brain(blank, env_->tmp.str(), "q", "", {});
  ASSERT_TRUE(recall) << recall.error();
  EXPECT_FALSE(*recall);
  auto search = q::run_search_for_brain(blank, env_->tmp.str(), "q", 1);
  ASSERT_TRUE(search) << search.error();
  EXPECT_FALSE(*search);
  q::set_brain_bins_for_test(blank);
  EXPECT_EQ(vorn::testing::ipc_call(env_->app, "brain_fetch_startup_context", R"({"cwd":"/p"})").json, "\"\"");

  const auto failing = script_node("failing.sh", "echo 'partial' ; echo '  engine said no  ' >&2 ; exit 3\n");
  // The blank recall above opened the cool-down. Without these 120 s the failing recall would be
  // held and return an empty success.
  mono_.advance(120s);
  auto r = q::run_recall_for_brain(failing, env_->tmp.str(), "q", "", {});
  ASSERT_FALSE(r);
  // The reason is taken from stderr with its outer blanks trimmed; the "partial" written to stdout
  // is dropped once the exit code is not 0.
  EXPECT_EQ(r.error(), "brain recall exited exit code: 3: engine said no");
  auto s = q::run_search_for_brain(failing, env_->tmp.str(), "q", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "brain search exited exit code: 3: engine said no");
  q::set_brain_bins_for_test(failing);
  // The startup context gives an empty text for a failed run, just as for a blank one, and does
  // not pass on the reason.
  EXPECT_EQ(vorn::testing::ipc_call(env_->app, "brain_fetch_startup_context", R"({"cwd":"/p"})").json, "\"\"");
}

TEST_F(ColdAndScoped, AnEngineRestartedOnAnotherPortIsFoundByTheNextAttempt) {
  vorn::test::ReservedPort reserved;  // nothing listens on it
  env_->set_port(reserved.port());
  EngineRelay moved({0, 200, R"({"text":"found","level":"full"})"});
  // The clock's third pause is when the engine comes back elsewhere.
  q::MonoClock clock = mono_.clock();
  // A copy of the original pause, captured by value below. Calling clock.sleep from inside its own
  // replacement would recurse without end.
  auto sleep = clock.sleep;
  clock.sleep = [&, sleep](std::chrono::milliseconds d) {
    sleep(d);
    // This works only because each attempt reads the port again. With a port read once before the
    // loop, the attempts would run out and end in a cold run.
    if (mono_.sleeps == 3) env_->set_port(static_cast<std::uint16_t>(moved.port()));
  };
  auto r = q::recall_via_warm_sidecar("q", env_->tmp.str(), "/cwd", std::nullopt, *env_->brain, bins_, clock);
  EXPECT_EQ(json_of(r), R"({"text":"found","sourceProjects":["/cwd"],"level":"full"})");
  // The attempt after the third pause finds the engine, so the remaining budget is not spent.
  EXPECT_EQ(mono_.sleeps, 3u);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(ColdAndScoped, TheCurrentSearchMarksEveryObjectHitWithTheCwd) {
  const std::string root = project("p", "kiwi");
  env_->activate(root);
  EngineRelay stand_in({0, 200, R"({"results":[{"id":"a","sourceProject":"elsewhere"},"plain",3]})"});
  env_->set_port(static_cast<std::uint16_t>(stand_in.port()));
  auto r = q::brain_fetch_search_scoped(env_->app, "k", "current", 1u, *env_->project, *env_->brain);
  ASSERT_TRUE(r) << r.error();
  // The engine's list is not cut to the limit here.
  ASSERT_EQ(r->hits.size(), 3u);
  // The active root replaces the "elsewhere" sent by the engine, so a hit cannot claim to come
  // from another project.
  EXPECT_EQ(r->hits[0], nlohmann::json({{"id", "a"}, {"sourceProject", root}}));
  // Entries that are not objects cannot carry a source, so they pass through unchanged.
  EXPECT_EQ(r->hits[1], "plain");
  EXPECT_EQ(r->hits[2], 3);
  // A 404 whose body is not JSON gives an empty list without an error, whereas the recall reports
  // a bad status in its error field.
  EngineRelay not_json({0, 404, "no"});
  env_->set_port(static_cast<std::uint16_t>(not_json.port()));
  auto none = q::brain_fetch_search_scoped(env_->app, "k", "current", 1u, *env_->project, *env_->brain);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_FALSE(none->error);
}
