// test-labels: integ
// History import: the sources and their counting rules, the backend, the
// estimate and the seed with the real engine on a fixture home folder (three
// `claude` sessions, one malformed line, fake secrets), and the post-seed
// steps failing or hanging through a stand-in script.
#include "commands/brain/seed/seed.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/seed/knowledge_link.hpp"
#include "commands/brain/seed/post_seed.hpp"
#include "commands/brain/seed/sources.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "platform/process/process.hpp"
#include "support/fake_agent.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace seed = vorn::commands::brain::seed;
namespace cfg = vorn::commands::brain::config;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using namespace std::chrono_literals;

namespace {

// Fixture that points both the app's environment reader and the engine's child processes at one
// temporary home, with the brain in a folder beside it. The app is built headless on temporary
// paths, and the tests follow a seed through the events that app records.
class SeedTest : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    home_ = tmp_.path / "home";
    brain_ = tmp_.path / "brain";
    fs::create_directories(home_);
    fs::create_directories(brain_);
    env_["HOME"] = home_.string();
    // Names the brain folder outright, so the seeds and estimates made through the app work on
    // brain_ and not on a folder derived from a project.
    env_["VORNBRAIN_BRAIN_PATH"] = brain_.string();
    // A name missing from env_ reads as unset, so what the machine has set does not show through
    // this reader. The reader captures the fixture itself, which is why TearDown has to put the
    // previous one back before the object goes.
    previous_reader_ = cfg::set_app_env_reader_for_test([this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    // The engine reads its history from the same home.
    vorn::platform::set_child_env_var("HOME", home_.string());
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.config = tmp_.path / "config";
    paths.local_data = tmp_.path / "local";
    paths.log = tmp_.path / "logs";
    o.paths = paths;
    app_ = vorn::build_headless_app(std::move(o));
  }
  void TearDown() override {
    // A seed ends by starting the brain server, which would outlive the test. It is stopped ahead
    // of the base tear-down, and a test that left no brain state behind simply skips this.
    if (auto state = app_.handle.try_state<vorn::BrainState>()) {
      if (auto l = state->inner.lock()) vorn::commands::brain::sidecar::stop_brain_daemon(**l);
    }
    cfg::set_app_env_reader_for_test(std::move(previous_reader_));
    NoLeftoverProcesses::TearDown();
  }

  // The fixture home; answers the fake secrets written into it.
  std::vector<std::string> make_history_home(bool cursor = true) {
    // Runs the engine's own fixture script, so `node` has to be found on the PATH. Tests that
    // narrow the PATH therefore call this first.
    vorn::platform::SpawnOptions o;
    o.argv = {"node", std::string(VORN_SOURCE_DIR) + "/resources/vornbrain/test/fixtures/history-home.js",
              home_.string()};
    if (!cursor) o.argv.push_back("--no-cursor");
    auto r = vorn::platform::run_and_collect(o);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
    // The expectation above only records a failure and goes on, so without this return the result
    // of a run that never started would be read.
    if (!r) return {};
    return nlohmann::json::parse(r->stdout_bytes)["secrets"].get<std::vector<std::string>>();
  }

  // Returns everything sent since the app was built, not only what is new. A test with several
  // seeds notes the size beforehand and uses it as the index of the next seed's first event.
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app_.events->named(seed::SEED_PROGRESS_EVENT)) out.push_back(nlohmann::json::parse(e.payload_json));
    return out;
  }
  // The same events as raw text, for checks on key order, which is lost once nlohmann has parsed
  // and sorted the keys.
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    for (const auto& e : app_.events->named(seed::SEED_PROGRESS_EVENT)) out.push_back(e.payload_json);
    return out;
  }

  TempDir tmp_;
  fs::path home_, brain_;
  std::map<std::string, std::string> env_;
  vorn::EnvReader previous_reader_;
  vorn::HeadlessApp app_;
};

std::string json_of(const auto& v) { return vorn::ipc::to_json_text(v); }

std::vector<std::string> note_texts(const fs::path& brain) {
  std::vector<std::string> out;
  // A brain without notes has no such folder, and the recursive iterator would throw on a missing
  // path.
  if (!fs::exists(brain / "notes")) return out;
  for (const auto& e : fs::recursive_directory_iterator(brain / "notes")) {
    if (e.is_regular_file()) out.push_back(read_file_text(e.path()));
  }
  return out;
}

// A stand-in engine script run by `sh`: exits with the code its table gives
// the verb ("hang" sleeps in its own process for a minute).
fs::path standin_script(const fs::path& dir, const std::string& body) {
  // The file is passed to `sh` as an argument, so it needs no execute permission, and $1 in it is
  // the engine verb.
  const fs::path p = dir / "engine.sh";
  write_file_text(p, "verb=\"$1\"\n" + body);
  return p;
}

}  // namespace

TEST_F(SeedTest, SourcesCountTopLevelAndOneDeepJsonlOnly) {
  // Nothing there: both unavailable.
  auto none = seed::detect_history_sources();
  EXPECT_EQ(json_of(none), R"([{"source":"claude-code","label":"Claude Code conversations","available":false,)"
                           R"("itemCount":0,"path":null},{"source":"cursor","label":"Cursor conversations",)"
                           R"("available":false,"itemCount":0,"path":null}])");

  const fs::path projects = home_ / ".claude" / "projects";
  write_file_text(projects / "top.jsonl", "{}\n");
  write_file_text(projects / "p1" / "a.jsonl", "{}\n");
  write_file_text(projects / "p1" / "b.jsonl", "{}\n");
  // The extension is matched with its case, so this file is not counted.
  write_file_text(projects / "p1" / "UPPER.JSONL", "{}\n");
  write_file_text(projects / "p1" / "notes.txt", "x\n");
  write_file_text(projects / "p1" / "deeper" / "c.jsonl", "{}\n");
  fs::create_directories(projects / "p2" / "d.jsonl");  // a folder with the extension counts too
  const fs::path ws = home_ / ".config" / "Cursor" / "User" / "workspaceStorage";
  fs::create_directories(ws / "w1");
  fs::create_directories(ws / "w2");
  auto found = seed::detect_history_sources();
  ASSERT_EQ(found.size(), 2u);
  // The four are top.jsonl, a.jsonl, b.jsonl and the folder d.jsonl. UPPER.JSONL, notes.txt and
  // the file two folders down are left out.
  EXPECT_EQ(found[0].item_count, 4u);
  EXPECT_EQ(found[0].path, projects.string());
  // Availability follows from the folder being there, not from the count: the storage holds no
  // files yet and is still available.
  EXPECT_TRUE(found[1].available);
  EXPECT_EQ(found[1].item_count, 0u);  // only folders
  for (const char* f : {"a", "b", "c"}) write_file_text(ws / f, "x");
  // For this source plain files count whatever their extension, and the folders w1 and w2 still do
  // not.
  EXPECT_EQ(seed::detect_history_sources()[1].item_count, 3u);

  // The command answers the same list.
  auto answer = vorn::testing::ipc_call(app_.handle, "detect_history_sources");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, json_of(seed::detect_history_sources()));

  // APPDATA names the other editor's base; USERPROFILE wins over HOME.
  env_["APPDATA"] = (tmp_.path / "appdata").string();
  // Neither of the new base folders exists, so both sources turn unavailable although the history
  // under HOME is still in place.
  env_["USERPROFILE"] = (tmp_.path / "profile").string();
  found = seed::detect_history_sources();
  EXPECT_FALSE(found[0].available);
  EXPECT_FALSE(found[1].available);
}

TEST_F(SeedTest, BackendIsTheClaudeToolThenTheApiKeyThenHeuristics) {
  vorn::test::FakeAgentPath agents;
  ::setenv("PATH", agents.path_value().c_str(), 1);
  auto b = seed::detect_llm_backend();
  EXPECT_EQ(b.label, "Claude Code CLI");
  EXPECT_EQ(b.env, (std::vector<std::pair<std::string, std::string>>{{"VORNBRAIN_EXTRACTOR", "claude-cli"}}));

  ::setenv("VORN_FAKE_AGENT_VERSION", "exit:1", 1);
  // The blanks around the key show that it is passed on exactly as found. They matter only in the
  // next step, where a key of nothing but blanks counts as no key.
  env_["ANTHROPIC_API_KEY"] = " key-1 ";
  b = seed::detect_llm_backend();
  EXPECT_EQ(b.label, "Anthropic API");
  EXPECT_EQ(b.env, (std::vector<std::pair<std::string, std::string>>{{"ANTHROPIC_API_KEY", " key-1 "}}));

  env_["ANTHROPIC_API_KEY"] = " \t";
  b = seed::detect_llm_backend();
  EXPECT_EQ(b.label, "heuristic only (no LLM backend detected)");
  // With no backend there is nothing to hand to the engine, so no variable is set for it.
  EXPECT_TRUE(b.env.empty());
  ::unsetenv("VORN_FAKE_AGENT_VERSION");
}

TEST(SeedFigures, PercentsMinutesAndTheEngineAnswers) {
  // With a total above 0 the percent is the first figure over the second times 90: 30 / 40 x 90 =
  // 67.5 gives 68, and 90 / 40 is held at 90. With a total of 0 the last two figures take over, 1
  // / 2 x 90 = 45, and 0 of 0 gives 0 instead of a division by zero. The tenth above 90 is left to
  // the steps after the import.
  struct Case {
    std::uint64_t k, total, s, n;
    int percent;
  };
  for (const auto& c : std::vector<Case>{{0, 40, 0, 2, 0},
                                         {30, 40, 1, 2, 68},  // 67.5 rounds up
                                         {40, 40, 2, 2, 90},
                                         {90, 40, 2, 2, 90},  // never above 90
                                         {0, 0, 1, 2, 45},
                                         {0, 0, 0, 0, 0}}) {
    EXPECT_EQ(seed::import_percent(c.k, c.total, c.s, c.n), c.percent) << c.k << "/" << c.total;
  }
  // Small figures still come to a whole minute; only nothing at all comes to 0.
  EXPECT_EQ(seed::estimate_minutes(3, 5000), 1u);
  EXPECT_EQ(seed::estimate_minutes(0, 30000), 2u);
  EXPECT_EQ(seed::estimate_minutes(0, 0), 0u);

  // Blanks around the object and fields the reader does not know are accepted, so the engine may
  // add to its answer without breaking the import.
  auto run = seed::read_import_run_result(" {\"imported\":2,\"extra\":[1],\"skipped\":5}\n");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->imported, 2u);
  EXPECT_EQ(run->skipped, 5u);
  // Missing counters read as 0. The sum checks both at once, since neither can be negative.
  auto empty = seed::read_import_run_result("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->imported + empty->skipped, 0u);
  // A repeated field fails the answer instead of letting the last value win, as many JSON readers
  // would.
  auto twice = seed::read_import_run_result(R"({"imported":1,"imported":2})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `imported`"), std::string::npos) << twice.error();
  // Valid JSON of the wrong kind: a text where an object is expected has its own error, apart from
  // text that does not parse.
  auto text = seed::read_import_dry_run_result("\"no\"");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("expected struct ImportDryRunResult"), std::string::npos) << text.error();
}

TEST_F(SeedTest, EstimateWithTheRealEngineOnTheFixture) {
  make_history_home();
  // An empty folder and the two system folders replace the whole PATH, so a `claude` installed
  // elsewhere is not found and the heuristic label can be expected.
  vorn::test::TempDir empty_path;
  ::setenv("PATH", (empty_path.str() + ":/usr/bin:/bin").c_str(), 1);
  // The unknown source is ignored and does not fail the estimate; the three items are the sessions
  // of the known one.
  auto est = seed::brain_seed_estimate(app_.handle, {"claude-code", "unknown-source"});
  ASSERT_TRUE(est) << est.error();
  EXPECT_EQ(est->items, 3u);
  EXPECT_GT(est->est_tokens, 0u);
  // The token figure is taken from the answer itself, because only its being above 0 is fixed
  // here; the rest of the text has to match exactly.
  EXPECT_EQ(json_of(*est), R"x({"backend":"heuristic only (no LLM backend detected)","estMinutes":1,"estTokens":)x" +
                               std::to_string(est->est_tokens) + R"(,"items":3,"llmAvailable":false})");
  // A dry run writes nothing.
  EXPECT_TRUE(note_texts(brain_).empty());
  // The brain folder has not been initialised either, so an estimate can be asked for before the
  // user decides on an import.
  EXPECT_FALSE(fs::exists(brain_ / ".vornbrain-config.json"));
}

TEST(SeedEstimateSources, OnlyKnownIdsEachOnce) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> kept;
  };
  std::vector<std::string> flood;
  // Every third of the 20000 entries is "cursor", 6667 in all, and the others are distinct unknown
  // names. "claude-code" comes last, so the reader has to go through the whole list and still
  // answer just two ids, in the order they first appear.
  for (int i = 0; i < 20000; ++i) flood.push_back(i % 3 == 0 ? "cursor" : "source-" + std::to_string(i));
  flood.push_back("claude-code");
  const std::vector<Case> cases = {
      {{}, {}},
      {{"claude-code", "cursor"}, {"claude-code", "cursor"}},
      {{"cursor", "claude-code", "cursor", "claude-code"}, {"cursor", "claude-code"}},
      {{"unknown", "", "Claude-Code", " cursor", "../cursor"}, {}},
      {flood, {"cursor", "claude-code"}},
  };
  // The ids have to match exactly: another case, a leading blank or a path around a known name
  // gets nothing through. The size is printed on failure in place of the list, which may be very
  // long.
  for (const auto& c : cases) EXPECT_EQ(seed::estimate_sources(c.given), c.kept) << c.given.size();
}

TEST_F(SeedTest, EstimateCountsARepeatedSourceOnce) {
  make_history_home();
  vorn::test::TempDir empty_path;
  ::setenv("PATH", (empty_path.str() + ":/usr/bin:/bin").c_str(), 1);
  // Passing the source on three times could count the same sessions again, 9 items instead of 3.
  auto est = seed::brain_seed_estimate(app_.handle, {"claude-code", "claude-code", "claude-code"});
  ASSERT_TRUE(est) << est.error();
  EXPECT_EQ(est->items, 3u);
}

TEST_F(SeedTest, SeedWithTheRealEngineImportsOnceAndKeepsSecretsOut) {
  const auto secrets = make_history_home();
  // Guards the search for secrets further down, which would pass without checking anything if the
  // fixture returned none.
  ASSERT_EQ(secrets.size(), 3u);
  seed::SeedTiming timing;
  timing.watch_period = 60s;  // no watcher event in this run: the order below is exact
  auto summary = seed::brain_seed(app_.handle, seed::SeedRequest{{"claude-code"}, false, std::nullopt, std::nullopt},
                                  timing);
  ASSERT_TRUE(summary) << summary.error();
  // The flag has to be cleared by the time the call returns, as it marks a seed that is still
  // running.
  EXPECT_FALSE(vorn::commands::brain::brain_activity(app_.handle)->seed_in_progress.load());
  const std::uint64_t notes = cfg::count_brain_notes(brain_.string());
  // The engine may add notes of its own to the three imported ones, so the total is counted on
  // disk and built into the expected texts.
  EXPECT_GE(notes, 3u);
  EXPECT_EQ(json_of(*summary),
            R"({"imported":3,"notesTotal":)" + std::to_string(notes) + R"(,"served":true,"skipped":0})");
  // One source of one takes the import from 0 to 90, 1 / 1 x 90. The five steps after it share the
  // last tenth, two percent each: 90, 92, 94, 96, 98 and then 100 with "done".
  const std::vector<std::string> want = {
      R"({"done":0,"message":"Importing from claude-code","percent":0,"phase":"import","total":1})",
      R"({"done":1,"message":"Done importing from claude-code","percent":90,"phase":"import","total":1})",
      R"({"done":0,"message":"Indexing imported notes","percent":90,"phase":"indexing","total":5})",
      R"({"done":1,"message":"Building wiki overview pages","percent":92,"phase":"synthesizing","total":5})",
      R"({"done":2,"message":"Linking neurons and scanning code","percent":94,"phase":"linking","total":5})",
      R"({"done":3,"message":"Building atlas and health score","percent":96,"phase":"scoring","total":5})",
      R"({"done":4,"message":"Starting the brain server","percent":98,"phase":"serving","total":5})",
      R"({"done":5,"imported":3,"message":"Imported 3 notes (0 skipped) \u2014 )" + std::to_string(notes) +
          R"( notes in brain","notesTotal":)" + std::to_string(notes) +
          R"(,"percent":100,"phase":"done","served":true,"skipped":0,"total":5})",
  };
  auto got = progress_texts();
  // The wire text writes the em dash as UTF-8.
  std::vector<std::string> want_text;
  for (auto w : want) want_text.push_back(nlohmann::json::parse(w).dump());
  std::vector<std::string> got_text;
  for (auto& g : got) got_text.push_back(nlohmann::json::parse(g).dump());
  EXPECT_EQ(got_text, want_text);
  // The final event's keys are on the wire in this order.
  EXPECT_EQ(got.back().substr(0, 22), R"({"done":5,"imported":3)");
  ASSERT_EQ(app_.events->named(seed::BRAIN_UPDATED_EVENT).size(), 1u);
  EXPECT_EQ(app_.events->named(seed::BRAIN_UPDATED_EVENT)[0].payload_json, "null");

  // No fixture secret reached a note.
  const auto texts = note_texts(brain_);
  for (const auto& s : secrets) {
    // The message leaves the secret out, so that a failing run does not print it into the test
    // log.
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << "a note holds a fixture secret";
  }
  // The commands and files of the sessions are in their notes.
  std::string all;
  // The notes are joined because it does not matter which of them holds a text. This is the
  // counterpart of the search for secrets: the import has to keep the useful content.
  for (const auto& t : texts) all += t;
  EXPECT_NE(all.find("/work/alpha/src/login.ts"), std::string::npos);
  EXPECT_NE(all.find("bash scripts/deploy.sh --dry-run"), std::string::npos);

  // A second seed, asking for a model where there is none: the backend
  // event carries the heuristic label, and the notes are found and skipped.
  const std::size_t before = progress().size();
  auto again = seed::brain_seed(app_.handle, seed::SeedRequest{{"claude-code"}, true, std::nullopt, std::nullopt},
                                timing);
  ASSERT_TRUE(again);
  // The sessions imported before are recognised, so the same three now count as skipped and
  // seeding twice makes no duplicate notes.
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 3u);
  EXPECT_EQ(cfg::count_brain_notes(brain_.string()), again->notes_total);
  EXPECT_EQ(progress()[before].dump(),
            R"x({"done":0,"message":"LLM backend: heuristic only (no LLM backend detected)","percent":0,"phase":"backend","total":1})x");

  // No source chosen: no import event, the whole pipeline all the same.
  const std::size_t before_empty = progress().size();
  auto none = seed::brain_seed(app_.handle, seed::SeedRequest{{}, false, std::nullopt, std::nullopt}, timing);
  ASSERT_TRUE(none);
  // With no source there is nothing to import, so the first event already belongs to the steps
  // after the import, and these still run through to "done".
  EXPECT_EQ(progress()[before_empty]["phase"], "indexing");
  EXPECT_EQ(progress().back()["phase"], "done");
}

TEST_F(SeedTest, TheWatcherReportsNewNotesUpToTheSourcesShareAndNeverGoesBack) {
  // The second of two sources (30 items before it, 10 of its own, 40 in all)
  // starts at 68; new notes move it, at most to 90.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The two durations at the end are a few milliseconds so that events follow each other quickly.
  // The struct is copied into the thread, but the stop flag inside it is shared, so storing true
  // below reaches the watcher.
  seed::NotesProgressWatch w{app_.handle, stop, brain_.string(), "cursor", 0, 10, 30, 40, 1, 2, 68, 50ms, 10ms};
  std::thread watcher([w] { seed::watch_notes_progress(w); });
  const auto wait_events = [&](std::size_t n) {
    // A wait that runs out is not reported here; the checks on the collected events show what was
    // missing.
    vorn::test::eventually([&] { return progress().size() >= n; });
  };
  // Waits before any note is written, so that the first events carry the starting 68.
  wait_events(2);
  for (int i = 0; i < 5; ++i) write_file_text(brain_ / "notes" / "conversation" / ("n" + std::to_string(i) + ".html"), "x");
  // Waits for two events more, because the next one may rest on a count taken while the five files
  // were still being written. The same holds for the waits below.
  wait_events(progress().size() + 2);
  for (int i = 5; i < 25; ++i) write_file_text(brain_ / "notes" / "conversation" / ("n" + std::to_string(i) + ".html"), "x");
  wait_events(progress().size() + 2);
  fs::remove_all(brain_ / "notes");  // fewer notes never lower the percent
  wait_events(progress().size() + 2);
  stop->store(true);
  watcher.join();
  const auto events = progress();
  // Ends the test before front() and back() are called on a list that could be empty.
  ASSERT_GE(events.size(), 4u);
  std::vector<int> percents;
  for (const auto& e : events) {
    EXPECT_EQ(e["phase"], "import");
    EXPECT_EQ(e["message"], "Importing from cursor");
    // The count of finished sources stays at 1 throughout: the watcher moves only the percent,
    // while the second source is still being imported.
    EXPECT_EQ(e["done"], 1);
    EXPECT_EQ(e["total"], 2);
    percents.push_back(e["percent"]);
  }
  EXPECT_EQ(percents.front(), 68);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_NE(std::find(percents.begin(), percents.end(), 79), percents.end());  // (30 + 5) / 40 x 90 = 78.75
  // The surplus is cut off at the source's own share, (30 + 10) / 40 x 90 = 90. The value also
  // stands after the notes folder has been removed, so the highest percent is kept.
  EXPECT_EQ(percents.back(), 90);  // 25 new notes count as the source's 10
  // It stops promptly once asked.
  const std::size_t after = progress().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(progress().size(), after);
}

TEST_F(SeedTest, EveryPostSeedStepFailingIsReportedAndTheSeedStillEnds) {
  // The script ignores its verb, so each step started through it fails with the same code and the
  // pipeline has to carry on five times.
  const fs::path script = standin_script(tmp_.path, "exit 3\n");
  vorn::BrainState state;
  vorn::MaintenancePidState pids;
  // The pipeline is called without an import before it. The 12 and 3 are handed in as the imported
  // and skipped figures and come back in the closing message.
  auto out = seed::run_post_seed_pipeline(app_.handle, cfg::BrainBins{"sh", script.string()}, brain_.string(),
                                          std::nullopt, 12, 3, state, pids);
  EXPECT_FALSE(out.served);
  std::vector<std::string> errors;
  std::vector<std::uint64_t> error_done;
  for (const auto& p : progress()) {
    if (p["phase"] == "error") {
      errors.push_back(p["message"]);
      error_done.push_back(p["done"]);
    }
  }
  // Each error carries the number of its phase. The atlas and the health score belong to the same
  // scoring phase, so 3 appears twice, and 4 is the server that did not start.
  EXPECT_EQ(error_done, (std::vector<std::uint64_t>{0, 1, 2, 3, 3, 4}));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Indexing step failed: 'post-seed-index-rebuild' exited exit code: 3",
                        "Wiki synthesis failed: 'post-seed-dream-synthesize' exited exit code: 3",
                        "Linking step failed: 'post-seed-graph' exited exit code: 3",
                        "Atlas build failed: 'post-seed-build-index' exited exit code: 3",
                        "Health score failed: 'post-seed-health-score' exited exit code: 3",
                        "Brain server did not become ready",
                    }));
  // The run still closes with "done" at 100 after six errors, so the interface does not wait for
  // ever. Only served tells that no server is up.
  const auto last = progress().back();
  EXPECT_EQ(last["phase"], "done");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["served"], false);
  // The total is counted in the brain, which is empty here, and is not derived from the 12 notes
  // reported as imported.
  EXPECT_EQ(last["message"], "Imported 12 notes (3 skipped) \u2014 0 notes in brain");
  // Failed steps have to leave the list of tracked processes too, or an entry would go on naming a
  // process that has ended.
  EXPECT_TRUE((**pids.pids.lock()).empty());
}

TEST_F(SeedTest, AHungStepIsStoppedAtItsLimitAndUntracked) {
  // The graph step hangs (in the script's own process); the others pass.
  const fs::path script = standin_script(tmp_.path, "if [ \"$verb\" = graph ]; then exec sleep 600; fi\nexit 0\n");
  vorn::BrainState state;
  vorn::MaintenancePidState pids;
  seed::PostSeedLimits limits;
  // Only the graph step gets the short limit of one second; the other steps keep their default and
  // end at once with 0.
  limits.graph = 1;
  std::atomic<bool> seen_tracked{false};
  std::atomic<bool> done{false};
  // The pipeline blocks this thread, so a second one looks for the step's entry every 20 ms. The
  // step lives for about a second, which leaves it many chances to be seen.
  std::thread watch([&] {
    while (!done.load()) {
      if (auto l = pids.pids.lock(); l && (**l).count("post-seed-graph")) seen_tracked = true;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  (void)seed::run_post_seed_pipeline(app_.handle, cfg::BrainBins{"sh", script.string()}, brain_.string(),
                                     std::string("/some/project"), 0, 0, state, pids, limits);
  // The flag ends the polling loop, and the join has to come before seen_tracked is judged and
  // before pids goes out of scope, as the thread uses both by reference.
  done = true;
  watch.join();
  EXPECT_TRUE(seen_tracked.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, vorn::test::kPatience);  // the step sleeps 600 s
  std::vector<std::string> errors;
  for (const auto& p : progress()) {
    if (p["phase"] == "error") errors.push_back(p["message"]);
  }
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Linking step failed: 'post-seed-graph' timed out after 1s");
  // A step that was stopped at its limit is taken off the list in the same way as one that ended
  // by itself.
  EXPECT_TRUE((**pids.pids.lock()).empty());
}
