// test-labels: integ
// Structural and diagnostic questions to the active brain and its wipe, as
// runs of the real engine script (seen through a `node` that logs each start).
#include "commands/brain/queries/script_verbs.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/queries/cold_run.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/real_brain.hpp"

namespace fs = std::filesystem;
namespace q = vorn::commands::brain::queries;
using vorn::test::file_lines;
using vorn::testing::ipc_call;

namespace {

// Fixture with a real brain of two linked notes, made the active one, and engine runs that are
// logged. Tests call a verb through IPC or directly with brain_, then compare the last log line
// with the arguments they expect.
class BrainScriptVerbs : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    env_ = std::make_unique<vorn::test::BrainQueryEnv>();
    log_ = env_->tmp.path / "runs.log";
    // The override reaches beyond this fixture, so TearDown clears it again.
    // EmptySelectorsAndIdsRunNothing also counts on the log still being empty once set-up is over.
    q::set_brain_bins_for_test(vorn::test::logging_bins(env_->tmp.path, log_));
    root_ = (env_->tmp.path / "proj").string();
    brain_ = root_ + "/.vornbrain/brain";
    vorn::test::init_real_brain(brain_);
    // The one link from alpha to beta is what the later checks rest on: beta as alpha's first
    // outgoing neighbour, and stats of 2 notes and 1 link.
    vorn::test::write_note(brain_, "alpha", "Alpha", "first, see <a href=\"#beta\">beta</a>");
    vorn::test::write_note(brain_, "beta", "Beta", "second");
    env_->activate(root_);
  }
  void TearDown() override {
    q::set_brain_bins_for_test(std::nullopt);
    env_.reset();
    NoLeftoverProcesses::TearDown();
  }
  // The arguments of the last run after the script, as the log shows them.
  std::string last_args() {
    auto lines = file_lines(log_);
    if (lines.empty()) return {};
    const std::string& l = lines.back();
    // Each argument is logged in brackets, so the first "] " ends the script: "[script] [stats]"
    // gives "[stats]". A run without further arguments has no such mark and gives an empty text.
    const std::size_t script_end = l.find("] ");
    return script_end == std::string::npos ? std::string() : l.substr(script_end + 2);
  }

  std::unique_ptr<vorn::test::BrainQueryEnv> env_;
  fs::path log_;
  std::string root_;
  std::string brain_;
};

}  // namespace

TEST_F(BrainScriptVerbs, TheCssLimitIsBroughtIntoRange) {
  // The limit is held between 1 and 200, and null means 50. So 0 is raised to 1, 201 is lowered to
  // 200, and 4294967295, the largest unsigned 32-bit value, also gives 200 instead of wrapping or
  // being refused.
  struct Case {
    const char* limit;
    const char* sent;
  } cases[] = {{"null", "50"}, {"0", "1"}, {"1", "1"}, {"200", "200"}, {"201", "200"}, {"4294967295", "200"}};
  for (const auto& c : cases) {
    auto out = ipc_call(env_->app, "brain_query_css",
                        std::string(R"({"selector":"  article h1  ","limit":)") + c.limit + "}", std::chrono::seconds(40));
    ASSERT_TRUE(out.ok) << c.limit << ": " << out.json;
    // The blanks at the ends of the selector are gone, but the one inside stays, and the selector
    // still reaches the script as a single argument.
    EXPECT_EQ(last_args(), std::string("[query] [article h1] [--pretty] [--limit] [") + c.sent + "]") << c.limit;
    // Parsed twice because the command answers a JSON string whose content is the engine's own
    // JSON text.
    auto answer = nlohmann::json::parse(nlohmann::json::parse(out.json).get<std::string>());
    // Both notes match the selector, so the count is 2 unless a limit of 1 cuts it.
    EXPECT_EQ(answer["count"], std::string(c.sent) == "1" ? 1 : 2) << answer;
  }
  // Leaving the field out has the same effect as sending null.
  auto absent = ipc_call(env_->app, "brain_query_css", R"({"selector":"h1"})", std::chrono::seconds(40));
  ASSERT_TRUE(absent.ok) << absent.json;
  EXPECT_EQ(last_args(), "[query] [h1] [--pretty] [--limit] [50]");
}

TEST_F(BrainScriptVerbs, EmptySelectorsAndIdsRunNothing) {
  auto css = ipc_call(env_->app, "brain_query_css", R"({"selector":"   ","limit":null})");
  EXPECT_FALSE(css.ok);
  EXPECT_EQ(css.error(), "brain_query_css: selector must not be empty");
  auto n = ipc_call(env_->app, "brain_neighbours", R"({"id":" \t"})");
  EXPECT_FALSE(n.ok);
  EXPECT_EQ(n.error(), "brain_neighbours: id must not be empty");
  // The empty log shows that blank input is refused before a process is started, not by the
  // engine.
  EXPECT_TRUE(file_lines(log_).empty());
}

TEST_F(BrainScriptVerbs, NeighboursAndFailuresOfTheEngine) {
  // The direct call trims the id as well, so the trimming does not depend on the IPC layer.
  auto n = q::brain_neighbours(brain_, " alpha ");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(last_args(), "[neighbours] [alpha] [--pretty]");
  EXPECT_EQ(nlohmann::json::parse(*n)["outgoing"][0]["id"], "beta");
  // The engine's closing newline is taken off the text before it is returned.
  EXPECT_NE(n->back(), '\n');
  // An unknown note: exit 1 with the engine's reason after the dash.
  auto unknown = q::brain_neighbours(brain_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("brain_neighbours: `neighbours` exited with status exit code: 1 \u2014 vornbrain: ", 0),
            0u)
      << unknown.error();
  // A selector the engine cannot read: exit 2.
  auto bad = q::brain_query_css(brain_, "a[", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("brain_query_css: `query` exited with status exit code: 2 \u2014 vornbrain: ", 0), 0u)
      << bad.error();
}

TEST_F(BrainScriptVerbs, StatsAndHealthDetailAnswerTheEngineJson) {
  auto stats = ipc_call(env_->app, "brain_stats", "{}", std::chrono::seconds(40));
  ASSERT_TRUE(stats.ok) << stats.json;
  // One parse is enough here: stats come back as a JSON value, not as a string holding JSON like
  // the answer of brain_query_css.
  auto v = nlohmann::json::parse(stats.json);
  EXPECT_EQ(v["notes"], 2) << v;
  EXPECT_EQ(v["links"], 1) << v;
  EXPECT_EQ(last_args(), "[stats]");

  auto detail = ipc_call(env_->app, "brain_health_detail", R"({"category":"orphans"})", std::chrono::seconds(40));
  ASSERT_TRUE(detail.ok) << detail.json;
  EXPECT_EQ(nlohmann::json::parse(detail.json)["category"], "orphans");
  EXPECT_EQ(last_args(), "[health-detail] [--category] [orphans]");
  // Unlike an empty selector or id, an empty category is not refused beforehand. It is passed on
  // as an empty argument, and the engine turns it down with exit code 2.
  auto empty = q::brain_health_detail(brain_, "");
  EXPECT_EQ(last_args(), "[health-detail] [--category] []");
  ASSERT_FALSE(empty);
  // Compared in full, so the message must end at the status, with no dash or reason after it.
  EXPECT_EQ(empty.error(), "brain_health_detail: `health-detail` exited with status exit code: 2");
}

TEST(BrainCliJson, OutputIsOneJsonValueWithBlankAroundIt) {
  auto around = q::parse_cli_json_output("\n\n  {\"notes\": 3, \"b\": [1.5, null]}  \n\n");
  ASSERT_TRUE(around) << around.error();
  EXPECT_EQ(nlohmann::json::parse(around->text), nlohmann::json::parse(R"({"notes":3,"b":[1.5,null]})"));
  // No output at all is an error, not an empty or null value.
  auto empty = q::parse_cli_json_output("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "failed to parse CLI JSON output: EOF while parsing a value at line 1 column 0");
  // The first value is valid on its own, but anything except blanks after it fails the whole
  // output.
  auto two = q::parse_cli_json_output("{} {}");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().rfind("failed to parse CLI JSON output: trailing characters", 0), 0u) << two.error();
}

TEST_F(BrainScriptVerbs, AWipeStopsTheEngineWipesRestartsAndTellsTheInterface) {
  ASSERT_TRUE(env_->start_engine(brain_));
  // Kept so that the checks after the wipe can tell a restarted engine from one that was never
  // stopped.
  const int before = env_->engine_pid();
  ASSERT_GT(before, 0);
  // Files of the user's beside the notes (a folder an older version made a
  // brain) are not the engine's to delete.
  vorn::test::write_file_text(fs::path(brain_) / "notes" / "diary.md", "dear diary\n");
  vorn::test::write_file_text(fs::path(brain_) / "notes" / "note" / "todo.txt", "buy milk\n");
  auto wipe = ipc_call(env_->app, "brain_wipe", "{}", std::chrono::seconds(60));
  ASSERT_TRUE(wipe.ok) << wipe.json;
  auto v = nlohmann::json::parse(wipe.json);
  EXPECT_EQ(v["path"], brain_);
  EXPECT_EQ(v["report"]["wiped"], true) << v;
  // The two files added above are not counted: only alpha and beta are notes.
  EXPECT_EQ(v["report"]["notesRemoved"], 2) << v;
  EXPECT_EQ(wipe.json.rfind("{\"path\":", 0), 0u);
  // Stopping, wiping and restarting together send a single event.
  EXPECT_EQ(env_->event_names(), std::vector<std::string>{"brain://updated"});
  EXPECT_FALSE(fs::exists(fs::path(brain_) / "notes" / "note" / "alpha.html"));
  EXPECT_EQ(vorn::test::read_file_text(fs::path(brain_) / "notes" / "diary.md"), "dear diary\n");
  EXPECT_EQ(vorn::test::read_file_text(fs::path(brain_) / "notes" / "note" / "todo.txt"), "buy milk\n");
  // A new engine serves the wiped brain.
  const int after = env_->engine_pid();
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  // A new pid alone would also fit an old engine left running beside the new one, so the old
  // process itself has to be gone.
  EXPECT_FALSE(vorn::test::process_alive(before));
  auto stats = q::brain_stats(brain_);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(nlohmann::json::parse(stats->text)["notes"], 0);
}

TEST_F(BrainScriptVerbs, AFailedWipeStillRestartsAndTellsTheInterface) {
  // Not a brain folder (no .vornbrain-config.json): the engine refuses.
  fs::remove(fs::path(brain_) / ".vornbrain-config.json");
  auto wipe = q::brain_wipe(env_->app);
  ASSERT_FALSE(wipe);
  EXPECT_EQ(wipe.error().rfind("brain_wipe: `wipe --yes` exited with status exit code: 1 \u2014 vornbrain: ", 0), 0u)
      << wipe.error();
  // The interface is told once even though the wipe failed, because the engine was restarted all
  // the same.
  EXPECT_EQ(env_->event_names(), std::vector<std::string>{"brain://updated"});
  // The restart initialised the brain again and started the engine on it.
  EXPECT_TRUE(fs::exists(fs::path(brain_) / ".vornbrain-config.json"));
  EXPECT_GT(env_->engine_pid(), 0);
}

TEST_F(BrainScriptVerbs, WithoutTheEngineScriptAWipeTouchesNothing) {
  ASSERT_TRUE(env_->start_engine(brain_));
  const int pid = env_->engine_pid();
  // The lookup is made to fail only once the engine is up, so the test can show that a running
  // engine is left alone.
  q::set_brain_bins_for_test(vorn::err(vorn::commands::brain::config::BRAIN_BINS_NOT_FOUND_TEXT));
  auto wipe = q::brain_wipe(env_->app);
  ASSERT_FALSE(wipe);
  EXPECT_EQ(wipe.error(), "vornbrain.js not found \u2014 brain write unavailable");
  // The same pid means that the script was looked for before the engine was stopped; in the other
  // order a missing script would leave the brain without its server.
  EXPECT_EQ(env_->engine_pid(), pid);
  EXPECT_TRUE(vorn::test::process_alive(pid));
  EXPECT_TRUE(fs::exists(fs::path(brain_) / "notes" / "note" / "alpha.html"));
  EXPECT_TRUE(env_->event_names().empty());
}

TEST_F(BrainScriptVerbs, OutputThatIsNotJsonOrNotUtf8) {
  // A `node` that answers "wipe" and "query" itself and runs everything else
  // (the engine's restart) with the real one.
  const fs::path node = env_->tmp.path / "odd-node.sh";
  // The script's path is $1, so the verb is $2. The octal escape prints the byte 0xff, which is
  // not valid UTF-8.
  vorn::test::write_file_text(node, "#!/bin/sh\ncase \"$2\" in\n"
                                    "  wipe) echo 'wiped, no JSON' ;;\n"
                                    "  query) printf 'a\\377b\\n' ;;\n"
                                    "  *) exec node \"$@\" ;;\nesac\n");
  fs::permissions(node, fs::perms::owner_all);
  // The script stays the real one, so that the last branch can hand all its arguments unchanged to
  // the real `node`.
  q::set_brain_bins_for_test(vorn::commands::brain::config::BrainBins{node.string(), vorn::test::real_brain_bins().script});
  // The bad byte becomes U+FFFD, in UTF-8 ef bf bd, and the newline is dropped. The literal is
  // split because a "b" straight after \xbd would be read as another hex digit.
  EXPECT_EQ(q::brain_query_css(brain_, "h1", 5), "a\xef\xbf\xbd" "b");
  auto wipe = q::brain_wipe(env_->app);
  ASSERT_TRUE(wipe) << wipe.error();
  // A wipe that exits with 0 counts as done whatever it printed; output that is not JSON becomes
  // an empty report.
  EXPECT_EQ(wipe->text, "{\"path\":\"" + brain_ + "\",\"report\":{}}");
  EXPECT_EQ(env_->event_names(), std::vector<std::string>{"brain://updated"});
  EXPECT_GT(env_->engine_pid(), 0);
}
