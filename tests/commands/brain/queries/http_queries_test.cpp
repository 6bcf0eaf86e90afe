// test-labels: integ
// Reading the active brain through the real engine: the brain id routing and
// its cache, the encoding of values in the engine's addresses, and what each
// read answers when the engine fails or is gone. A relay in front of the
// engine shows every request exactly as sent.
#include "commands/brain/queries/http_queries.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/real_brain.hpp"

namespace q = vorn::commands::brain::queries;
using vorn::test::EngineRelay;

namespace {

// Each test starts with two real brains on disk: the served one, which the engine is started on
// and which holds one note, and a project brain with two linked notes that the engine has to be
// asked to open. Their note ids and counts differ, so an answer tells which brain it came from. A
// test picks the brain with `env_->activate` and, to see the requests, calls `relay()` before the
// first query.
class BrainHttpQueries : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    env_ = std::make_unique<vorn::test::BrainQueryEnv>();
    served_ = (env_->tmp.path / "served").string();
    vorn::test::init_real_brain(served_);
    vorn::test::write_note(served_, "served-note", "Served", "only in the served brain");
    root_ = (env_->tmp.path / "proj").string();
    project_brain_ = root_ + "/.vornbrain/brain";
    vorn::test::init_real_brain(project_brain_);
    // The text holds "b&c" in its HTML form so that the search for "a b&c" can find it. The link
    // gives the pair its single edge, alpha to beta, on which the backlink and neighbour checks
    // rest.
    vorn::test::write_note(project_brain_, "alpha", "Alpha", "a b&amp;c lives here, see <a href=\"#beta\">beta</a>");
    vorn::test::write_note(project_brain_, "beta", "Beta", "the other note");
    // A fatal failure here makes GoogleTest skip the test body, so no query runs without an
    // engine; TearDown still runs.
    ASSERT_TRUE(env_->start_engine(served_));
  }
  void TearDown() override {
    // Reverse order of SetUp: the environment goes before the base class's own step.
    env_.reset();
    NoLeftoverProcesses::TearDown();
  }
  // Puts a relay between the application and the engine.
  std::unique_ptr<EngineRelay> relay(int status = 0, std::string body = {}) {
    // The engine's port has to be read before `set_port` replaces it with the relay's, or the
    // relay would forward to itself. The caller keeps the returned object for as long as it sends
    // queries, since the application now talks to the relay's port. The defaults forward to the
    // engine; a status such as 500 with a body makes that the answer instead.
    auto r = std::make_unique<EngineRelay>(EngineRelay::Options{env_->port(), status, std::move(body)});
    env_->set_port(static_cast<std::uint16_t>(r->port()));
    return r;
  }

  std::unique_ptr<vorn::test::BrainQueryEnv> env_;
  std::string served_;
  std::string root_;
  std::string project_brain_;
};

}  // namespace

TEST_F(BrainHttpQueries, TheFirstQueryOpensTheProjectBrainAndLaterOnesUseTheCachedId) {
  env_->activate(root_);
  auto r = relay();
  auto first = q::brain_fetch_search(env_->app, "a b&c", 5);
  ASSERT_TRUE(first) << first.error();
  auto hits = nlohmann::json::parse(*first)["results"];
  ASSERT_EQ(hits.size(), 1u) << *first;
  EXPECT_EQ(hits[0]["id"], "alpha");  // the project's brain, not the served one

  auto graph = q::brain_fetch_graph(env_->app);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(nlohmann::json::parse(*graph)["nodes"].size(), 2u) << *graph;
  // Backlinks follow the edge against its direction and neighbours along it: alpha links to beta,
  // so beta's backlink is alpha and alpha's neighbour is beta.
  EXPECT_EQ(q::brain_fetch_backlinks(env_->app, "beta"), std::vector<std::string>{"alpha"});
  EXPECT_EQ(q::brain_fetch_neighbors(env_->app, "alpha"), std::vector<std::string>{"beta"});

  const auto targets = r->targets();
  // Four queries make five requests: one open, then one for each query. An id that was not cached
  // would add further opens.
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0], "/brains/open");
  const std::string id = *(*env_->registry->inner.lock())->open[0].brain_id;
  EXPECT_EQ(id.size(), 17u) << id;
  // The "&" inside the value becomes %26, while the one before "top" stays a separator. Left as it
  // is, it would cut the search text down to "a b".
  EXPECT_EQ(targets[1], "/_api/search?q=a%20b%26c&top=5&brainId=" + id);
  EXPECT_EQ(targets[2], "/_api/graph?brainId=" + id);
  EXPECT_EQ(targets[3], "/_api/notes/beta/backlinks?brainId=" + id);
  EXPECT_EQ(targets[4], "/_api/notes/alpha/neighbors?brainId=" + id);
  for (const auto& req : r->requests()) EXPECT_EQ(req.authorization, "Bearer " + env_->token);
}

TEST_F(BrainHttpQueries, ValuesAreEncodedInPathAndQuery) {
  // Activating with an id already given skips the open step, so the list of targets below starts
  // with the search itself.
  env_->activate(root_, "x y");
  auto r = relay();
  // The engine knows no brain "x y": its 404 body is the answer.
  auto search = q::brain_fetch_search(env_->app, "a b&c", 5);
  ASSERT_TRUE(search) << search.error();
  // The message shows the id with its blank again, so the engine decoded %20 back to what was
  // activated.
  EXPECT_EQ(nlohmann::json::parse(*search), nlohmann::json::parse(R"({"error":"unknown brainId: x y"})"));
  (void)q::brain_fetch_note_meta(env_->app, "n/1");
  EXPECT_TRUE(q::brain_fetch_backlinks(env_->app, "n/1").empty());
  EXPECT_TRUE(q::brain_fetch_neighbors(env_->app, "n/1 ?#").empty());
  // An id has to stay one path segment: a bare "/" would split it, and a bare "?" or "#" would
  // start the query or the fragment. So "n/1 ?#" travels as n%2F1%20%3F%23.
  EXPECT_EQ(r->targets(), (std::vector<std::string>{"/_api/search?q=a%20b%26c&top=5&brainId=x%20y",
                                                    "/_api/note-meta/n%2F1?brainId=x%20y",
                                                    "/_api/notes/n%2F1/backlinks?brainId=x%20y",
                                                    "/_api/notes/n%2F1%20%3F%23/neighbors?brainId=x%20y"}));
}

TEST_F(BrainHttpQueries, WithoutAnActiveProjectTheServedBrainAnswersWithoutASuffix) {
  auto r = relay();
  auto graph = q::brain_fetch_graph(env_->app);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(nlohmann::json::parse(*graph)["nodes"][0]["id"], "served-note");
  auto meta = q::brain_fetch_note_meta(env_->app, "served-note");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(nlohmann::json::parse(*meta)["title"], "Served");
  // An unknown note: the 404 body is the metadata answer, the neighbours an empty list.
  auto unknown = q::brain_fetch_note_meta(env_->app, "nope");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(nlohmann::json::parse(*unknown)["error"], "note not found: nope");
  EXPECT_TRUE(q::brain_fetch_neighbors(env_->app, "nope").empty());
  // Four queries, four requests: with no project active there is nothing to open.
  EXPECT_EQ(r->targets(), (std::vector<std::string>{"/_api/graph", "/_api/note-meta/served-note",
                                                    "/_api/note-meta/nope", "/_api/notes/nope/neighbors"}));
}

TEST_F(BrainHttpQueries, AFailedOpenCachesNothingAndTheQueryGoesWithoutASuffix) {
  // No brain at the project yet: the engine refuses to open it (404).
  const std::string bare = (env_->tmp.path / "bare").string();
  env_->activate(bare);
  auto r = relay();
  auto graph = q::brain_fetch_graph(env_->app);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(nlohmann::json::parse(*graph)["nodes"][0]["id"], "served-note");
  // The id stays unset after the refusal, which is what makes the next query try the open again.
  EXPECT_FALSE((*env_->registry->inner.lock())->open[0].brain_id);
  // The next query tries again, and once the brain exists it is cached.
  vorn::test::init_real_brain(bare + "/.vornbrain/brain");
  (void)q::brain_fetch_graph(env_->app);
  (void)q::brain_fetch_graph(env_->app);
  const auto targets = r->targets();
  // Three queries make these five: a refused open and its plain graph read, a successful open and
  // its read with the id, then a read from the cache alone.
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0], "/brains/open");
  EXPECT_EQ(targets[1], "/_api/graph");
  EXPECT_EQ(targets[2], "/brains/open");
  EXPECT_TRUE((*env_->registry->inner.lock())->open[0].brain_id);
  EXPECT_EQ(targets[3], "/_api/graph?brainId=" + *(*env_->registry->inner.lock())->open[0].brain_id);
  EXPECT_EQ(targets[4], targets[3]);
}

TEST_F(BrainHttpQueries, AnEngineErrorStatusIsAnsweredAsTheBody) {
  auto r = relay(500, "engine broke");
  // Any answer from the engine counts as success here, whatever its status; the error side is kept
  // for requests that got no answer, as the next test shows.
  EXPECT_EQ(q::brain_fetch_graph(env_->app), "engine broke");
  EXPECT_EQ(q::brain_fetch_search(env_->app, "x", 1), "engine broke");
  EXPECT_TRUE(q::brain_fetch_backlinks(env_->app, "alpha").empty());
}

TEST_F(BrainHttpQueries, WithTheEngineGoneGraphFailsAndTheListsAreEmpty) {
  // Stays in scope to the end of the test, so the port remains reserved while the queries fail on
  // it.
  vorn::test::ReservedPort reserved;  // nothing listens on it
  const int port = reserved.port();
  env_->set_port(static_cast<std::uint16_t>(port));
  // With the id given, the first request to fail is the graph read and not an open, so the address
  // in the error is known in full.
  env_->activate(root_, "cached");
  const std::string prefix = "error sending request for url (http://127.0.0.1:" + std::to_string(port);
  auto graph = q::brain_fetch_graph(env_->app);
  ASSERT_FALSE(graph);
  // `rfind` with position 0 matches only at the start. The cause after the last colon is left
  // unchecked.
  EXPECT_EQ(graph.error().rfind("brain_fetch_graph: " + prefix + "/_api/graph?brainId=cached): ", 0), 0u)
      << graph.error();
  auto search = q::brain_fetch_search(env_->app, "q", 1);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().rfind("brain_fetch_search: " + prefix, 0), 0u) << search.error();
  auto meta = q::brain_fetch_note_meta(env_->app, "x");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().rfind("brain_fetch_note_meta: " + prefix, 0), 0u) << meta.error();
  // The list reads return a plain vector with no place for an error, so a dead engine looks the
  // same as a note without links.
  EXPECT_TRUE(q::brain_fetch_backlinks(env_->app, "alpha").empty());
  EXPECT_TRUE(q::brain_fetch_neighbors(env_->app, "alpha").empty());
}

TEST_F(BrainHttpQueries, TheCommandsTakeTheirArgumentsAndAnswerAsDeclared) {
  auto r = relay();
  auto search = vorn::testing::ipc_call(env_->app, "brain_fetch_search", R"({"q":"served","top":3})");
  ASSERT_TRUE(search.ok) << search.json;
  // The command answers with a JSON string that itself holds the engine's JSON: the first parse
  // unwraps the string, the second reads the results. The backlinks below are a JSON array
  // directly.
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(search.json).get<std::string>())["results"][0]["id"],
            "served-note");
  auto backlinks = vorn::testing::ipc_call(env_->app, "brain_fetch_backlinks", R"({"id":"served-note"})");
  ASSERT_TRUE(backlinks.ok) << backlinks.json;
  EXPECT_EQ(backlinks.json, "[]");
  // A negative count is refused before anything is sent.
  auto bad = vorn::testing::ipc_call(env_->app, "brain_fetch_search", R"({"q":"x","top":-1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error().rfind("invalid args `top` for command `brain_fetch_search`: ", 0), 0u) << bad.error();
  // The search and the backlinks account for both requests; the refused call added none.
  EXPECT_EQ(r->targets().size(), 2u);
}
