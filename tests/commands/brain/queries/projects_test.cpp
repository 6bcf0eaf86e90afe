// test-labels: integ
// The list of brain projects, the merged graph of their brains (the real
// engine draws each graph) and the health figures of the active brain.
#include "commands/brain/queries/projects.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/queries/cold_run.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/real_brain.hpp"

namespace fs = std::filesystem;
namespace q = vorn::commands::brain::queries;
using vorn::test::read_file_text;
using vorn::test::write_file_text;
using vorn::testing::ipc_call;

namespace {

// Fixture for tests that each get a fresh BrainQueryEnv. file_ is the JSON file in its temporary
// folder that set_brain_projects writes and get_brain_projects reads, so a test can check the
// exact bytes on disk or put in content the setter would not produce.
class BrainProjects : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    env_ = std::make_unique<vorn::test::BrainQueryEnv>();
    file_ = env_->tmp.path / "data" / "vorn" / "brain-projects.json";
  }
  void TearDown() override {
    // Releasing env_ here, rather than leaving it to the fixture's destructor, ends it before the
    // base tear-down runs.
    env_.reset();
    NoLeftoverProcesses::TearDown();
  }
  std::unique_ptr<vorn::test::BrainQueryEnv> env_;
  fs::path file_;
};

}  // namespace

TEST_F(BrainProjects, TheListIsWrittenPrettyAndReadBack) {
  auto none = ipc_call(env_->app, "get_brain_projects");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "[]");

  auto empty = ipc_call(env_->app, "set_brain_projects", R"({"paths":[]})");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, "null");
  // An empty list is written as bare brackets, while a filled one takes one line for each entry,
  // indented by two blanks. Neither form ends in a newline.
  EXPECT_EQ(read_file_text(file_), "[]");

  // The relative path and the quote in it show that entries are stored as given: they are escaped
  // for JSON but not resolved or checked against the disk.
  ASSERT_TRUE(q::set_brain_projects(env_->app, {"/a b", "rel\"x"}));
  EXPECT_EQ(read_file_text(file_), "[\n  \"/a b\",\n  \"rel\\\"x\"\n]");
  auto two = ipc_call(env_->app, "get_brain_projects");
  EXPECT_EQ(two.json, R"(["/a b","rel\"x"])");

  // Text written around the setter: blank lines about the array are accepted, and the repeated and
  // empty entries come back as they stand, so callers cannot count on unique or non-empty paths.
  write_file_text(file_, "\n\n  [\"/x\", \"/x\", \"\"]  \n\n");
  EXPECT_EQ(q::get_brain_projects(env_->app), (std::vector<std::string>{"/x", "/x", ""}));
}

TEST_F(BrainProjects, AFileThatIsNotAnArrayOfTextsFailsToParse) {
  // In turn an object, an array with a number in it, an array that is not closed and an empty
  // file. An existing file with nothing in it is a failure, not an empty list.
  for (const char* text : {"{\"paths\":[]}", "[\"/a\", 1]", "[\"/a\"", ""}) {
    write_file_text(file_, text);
    auto r = q::get_brain_projects(env_->app);
    ASSERT_FALSE(r) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own words after it are left open.
    EXPECT_EQ(r.error().rfind("get_brain_projects: parse failed: ", 0), 0u) << r.error();
  }
  // The byte 0xff cannot occur in UTF-8, so this file fails as a read, with another message than
  // text that decodes but does not parse.
  write_file_text(file_, "[\"\xff\"]");
  auto bad = q::get_brain_projects(env_->app);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "get_brain_projects: read failed: stream did not contain valid UTF-8");
  // The merge reports the same failure.
  auto merged = ipc_call(env_->app, "brain_fetch_graph_merged");
  EXPECT_FALSE(merged.ok);
  EXPECT_EQ(merged.error(), bad.error());
}

TEST_F(BrainProjects, TheMergedGraphKeepsEachNodeAndEdgeOnceFromTheEarlierProject) {
  const fs::path a = env_->tmp.path / "a";
  const fs::path b = env_->tmp.path / "b";
  for (const auto& root : {a, b}) vorn::test::init_real_brain(root / ".vornbrain" / "brain");
  // Both projects hold "shared" and "only-a" and draw the same edge between them, with different
  // titles, so the result shows which project won. "only-b" exists in the second alone.
  vorn::test::write_note(a / ".vornbrain" / "brain", "shared", "Shared in a", "links to <a href=\"#only-a\">x</a>");
  vorn::test::write_note(a / ".vornbrain" / "brain", "only-a", "Only a", "text");
  vorn::test::write_note(b / ".vornbrain" / "brain", "shared", "Shared in b", "links to <a href=\"#only-a\">x</a>");
  vorn::test::write_note(b / ".vornbrain" / "brain", "only-b", "Only b", "text");
  vorn::test::write_note(b / ".vornbrain" / "brain", "only-a", "Only a in b", "text");
  const std::string missing = (env_->tmp.path / "none").string();
  // The missing project stands between the two real ones, so the merge has to go on past it to
  // reach "only-b".
  ASSERT_TRUE(q::set_brain_projects(env_->app, {a.string(), missing, b.string()}));

  vorn::test::LogCapture log;
  auto out = ipc_call(env_->app, "brain_fetch_graph_merged", "{}", std::chrono::seconds(60));
  ASSERT_TRUE(out.ok) << out.json;
  // Checked on the raw text, because nlohmann's default object sorts its keys and the parsed value
  // would no longer show the order on the wire.
  EXPECT_EQ(out.json.rfind("{\"edges\":", 0), 0u);
  auto g = nlohmann::json::parse(out.json);
  std::map<std::string, std::string> source_of;
  // A later node with the same id would overwrite the entry, so a second "shared" from project b
  // would turn its source into b's path and fail the comparison.
  for (const auto& n : g["nodes"]) source_of[n["id"]] = n["sourceProject"];
  EXPECT_EQ(source_of, (std::map<std::string, std::string>{
                           {"shared", a.string()}, {"only-a", a.string()}, {"only-b", b.string()}}));
  for (const auto& n : g["nodes"]) {
    // The source alone could be right on a mixed node; the titles show that the node's content
    // also comes from the earlier project.
    if (n["id"] == "shared") EXPECT_EQ(n["title"], "Shared in a");
    if (n["id"] == "only-a") EXPECT_EQ(n["title"], "Only a");
  }
  // Each brain yields the edge from "shared" to "only-a", so two equal edges have to come down to
  // one.
  ASSERT_EQ(g["edges"].size(), 1u) << g["edges"];
  EXPECT_EQ(g["edges"][0]["source"], "shared");
  EXPECT_EQ(g["edges"][0]["target"], "only-a");
  EXPECT_TRUE(log.has("WARN|brain_fetch_graph_merged: brain not found at " + missing + "/.vornbrain/brain, skipping"));
}

TEST_F(BrainProjects, AProjectWhoseGraphRunFailsIsSkipped) {
  const fs::path a = env_->tmp.path / "a";
  vorn::test::init_real_brain(a / ".vornbrain" / "brain");
  vorn::test::write_note(a / ".vornbrain" / "brain", "n1", "One", "text");
  ASSERT_TRUE(q::set_brain_projects(env_->app, {a.string()}));
  // A `node` that prints something that is not JSON, then one that fails.
  const fs::path not_json = env_->tmp.path / "not-json.sh";
  // This script exits with 0, so the run counts as successful and only the parsing of its output
  // can fail. The other one exits with 3 and is dropped for its status.
  write_file_text(not_json, "#!/bin/sh\necho 'nodes: none'\n");
  fs::permissions(not_json, fs::perms::owner_all);
  const fs::path failing = env_->tmp.path / "failing.sh";
  write_file_text(failing, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  vorn::test::LogCapture log;
  for (const auto& node : {not_json, failing}) {
    // The override outlasts the call, so it is taken back before the assertions, which may leave
    // the test early.
    q::set_brain_bins_for_test(vorn::commands::brain::config::BrainBins{node.string(), "script.js"});
    auto g = q::brain_fetch_graph_merged(env_->app);
    q::set_brain_bins_for_test(std::nullopt);
    ASSERT_TRUE(g) << g.error();
    // The only project in the list failed, and the answer is still a success holding an empty
    // graph; the log alone tells of the failure.
    EXPECT_EQ(g->text, R"({"edges":[],"nodes":[]})");
  }
  bool parse_warned = false;
  for (const auto& l : log.lines()) parse_warned |= l.rfind("WARN|brain_fetch_graph_merged: JSON parse failed for " + a.string() + ": ", 0) == 0;
  EXPECT_TRUE(parse_warned);
  EXPECT_TRUE(log.has("WARN|brain_fetch_graph_merged: graph --json exited exit code: 3 for " + a.string()));
}

TEST_F(BrainProjects, NodesAndEdgesWithoutUsableEndsAreLeftOut) {
  const fs::path a = env_->tmp.path / "a";
  // A bare folder is enough here: it keeps the project from being skipped as not found, and the
  // script below prints the graph in place of the engine.
  fs::create_directories(a / ".vornbrain" / "brain");
  ASSERT_TRUE(q::set_brain_projects(env_->app, {a.string()}));
  const fs::path graph = env_->tmp.path / "graph.sh";
  // Of the nodes, those with an empty, numeric or absent id and the bare text go; "n" stays, its
  // sourceProject replaced by the project's path. Of the edges, the one with neither end goes, as
  // does the second to "t" although it carries "w". The edge from "s" to 5 stays, the later one
  // from "s" without a target does not. The quoted heredoc mark keeps the shell from expanding
  // anything.
  write_file_text(graph, R"(#!/bin/sh
cat <<'GRAPH'

{"nodes":[{"id":""},{"id":7},{"title":"no id"},"x",{"id":"n","sourceProject":"engine's"}],
 "edges":[{"x":1},{"target":"t"},{"target":"t","w":2},{"source":"s","target":5},{"source":"s"},"e"]}

GRAPH
)");
  fs::permissions(graph, fs::perms::owner_all);
  q::set_brain_bins_for_test(vorn::commands::brain::config::BrainBins{graph.string(), "script.js"});
  auto g = q::brain_fetch_graph_merged(env_->app);
  q::set_brain_bins_for_test(std::nullopt);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(nlohmann::json::parse(g->text), nlohmann::json::parse(R"({
    "edges":[{"target":"t"},{"source":"s","target":5}],
    "nodes":[{"id":"n","sourceProject":")" + a.string() + R"("}]})"));
}

TEST(BrainHealth, TheFiguresOfTheHealthTag) {
  // The content goes in unescaped, so the cases have to write their quotes as &quot; to keep the
  // attribute whole.
  auto tag = [](const std::string& content) {
    return "<html><head><meta name=\"cortesa-health\" content=\"" + content + "\"></head></html>";
  };
  // The figures are compared as text, so key order and number form count. In an object, a score of
  // 72 becomes 72.0, while -1, 1.5 and a quoted "3" are left out; without a score it gives 0.0. A
  // bare 64 fills the other figures with 0. No usable tag gives a plain 0. The content must follow
  // the name: 42 is read, the 1 before the name is not.
  struct Case {
    std::string html;
    std::string figures;
  } cases[] = {
      {tag("{&quot;score&quot;:72,&quot;orphans&quot;:3,&quot;stale&quot;:-1,&quot;dupes&quot;:1.5}"),
       R"({"orphans":3,"score":72.0})"},
      {tag("{&quot;score&quot;:80.5,&quot;brokenLinks&quot;:0,&quot;totalNotes&quot;:12,&quot;totalLinks&quot;:4}"),
       R"({"brokenLinks":0,"score":80.5,"totalLinks":4,"totalNotes":12})"},
      {tag("{&quot;orphans&quot;:&quot;3&quot;}"), R"({"score":0.0})"},
      {tag("64"), R"({"brokenLinks":0,"dupes":0,"orphans":0,"score":64.0,"stale":0})"},
      {tag("[1]"), R"({"score":0})"},
      {tag("&amp;lt;"), R"({"score":0})"},
      {tag("not json"), R"({"score":0})"},
      {"<meta content=\"64\" name=\"cortesa-health\">", R"({"score":0})"},
      {"<meta content=\"1\" name=\"cortesa-health\" content=\"42\">", R"({"brokenLinks":0,"dupes":0,"orphans":0,"score":42.0,"stale":0})"},
      {"<html></html>", R"({"score":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(q::health_figures_of(c.html), c.figures) << c.html;
}

TEST_F(BrainProjects, HealthReadsTheActiveBrainIndex) {
  const fs::path brain = env_->tmp.path / "p" / ".vornbrain" / "brain";
  env_->activate((env_->tmp.path / "p").string());
  // No index exists yet, which is answered as a score of 0 and not as an error.
  auto none = ipc_call(env_->app, "brain_fetch_health");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, R"({"score":0})");
  write_file_text(brain / "_index.html", "<meta name=\"cortesa-health\" content=\"{&quot;score&quot;:72,&quot;orphans&quot;:3,&quot;stale&quot;:-1}\">");
  auto figures = ipc_call(env_->app, "brain_fetch_health");
  ASSERT_TRUE(figures.ok) << figures.json;
  EXPECT_EQ(figures.json, R"({"orphans":3,"score":72.0})");
  fs::remove(brain / "_index.html");
  // A folder under the index's name exists but cannot be read as a file, and that is reported as a
  // failure, unlike an absent index.
  fs::create_directories(brain / "_index.html");
  auto folder = q::brain_fetch_health(*env_->project);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("brain_fetch_health: read _index.html failed: ", 0), 0u) << folder.error();
}
