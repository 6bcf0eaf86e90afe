// test-labels: integ
// What other subjects get from the brain service: opening a brain on the
// engine (registration's brain id) and the mission's brain.
#include "commands/brain/sidecar/services.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/brain/activity_state.hpp"
#include "commands/brain/sidecar/activity.hpp"

#include "commands/agent/brain_link.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/seed/auto_index.hpp"
#include "commands/brain/sidecar/routing.hpp"
#include "support/engine_standin.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/project_test_env.hpp"

namespace cfg = vorn::commands::brain::config;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::EngineStandin;

TEST(BrainOpen, TheEngineAnswersTheBrainId) {
  EngineStandin engine({.token = "tok", .open_body = "{\"other\":1,\"brainId\":\"id-9\"}"});
  // The path holds quotes on purpose: `/b "x"` has to arrive with each quote escaped inside the
  // JSON string, as the body check below spells out.
  auto id = sc::brain_open_on_sidecar(static_cast<std::uint16_t>(engine.port()), "tok", "/b \"x\"");
  ASSERT_TRUE(id) << id.error();
  // The reply puts an unrelated field in front of the id, so the id has to be found by name and
  // the other field passed over.
  EXPECT_EQ(*id, "id-9");
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].method, "POST");
  EXPECT_EQ(engine.requests()[0].body, "{\"brainPath\":\"/b \\\"x\\\"\"}");
  EXPECT_EQ(engine.requests()[0].authorization, "Bearer tok");
}

TEST(BrainOpen, FailuresNameTheStep) {
  {
    EngineStandin engine({.token = "right"});
    auto id = sc::brain_open_on_sidecar(static_cast<std::uint16_t>(engine.port()), "wrong", "/b");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "brain_open_on_sidecar: sidecar returned status 401 Unauthorized");
  }
  {
    EngineStandin engine({.open_body = "{\"brainId\":\"a\"} trailing"});
    // The object before the stray text is complete and holds an id, yet no id may come back: the
    // body as a whole has to be one JSON value.
    auto id = sc::brain_open_on_sidecar(static_cast<std::uint16_t>(engine.port()), "t", "/b");
    ASSERT_FALSE(id);
    // `rfind` with position 0 looks for a match at the very start, so a result of 0 means "begins
    // with". The parser's own detail after the prefix is left open.
    EXPECT_EQ(id.error().rfind("brain_open_on_sidecar: response parse failed: ", 0), 0u) << id.error();
  }
  vorn::test::ReservedPort reserved;  // nothing listens on it
  const int port = reserved.port();
  auto id = sc::brain_open_on_sidecar(static_cast<std::uint16_t>(port), "secret-token", "/b");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().rfind("brain_open_on_sidecar: error sending request for url (http://127.0.0.1:" +
                                 std::to_string(port) + "/brains/open): ",
                             0),
            0u)
      << id.error();
  // The token travels in the Authorization header, while the error quotes only the URL and the
  // cause, so the text can be logged without giving the token away.
  EXPECT_EQ(id.error().find("secret-token"), std::string::npos);
}

TEST(BrainOpen, ResponseRecord) {
  EXPECT_EQ(sc::parse_brain_open_response("{\"brainId\":\"x\",\"extra\":[1]} \n"), "x");
  EXPECT_FALSE(sc::parse_brain_open_response("{}"));
  // A repeated key is refused outright; neither the first nor the last value wins.
  EXPECT_FALSE(sc::parse_brain_open_response("{\"brainId\":\"x\",\"brainId\":\"y\"}"));
  // The id has to be a JSON string: the number 5 is not converted to text.
  EXPECT_FALSE(sc::parse_brain_open_response("{\"brainId\":5}"));
  EXPECT_FALSE(sc::parse_brain_open_response("[\"x\"]"));
}

class BrainServices : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // Lookups through this reader see only HOME, set to the temporary directory; other names count
    // as unset, whatever the machine running the test has. The lambda holds `this`, so it must not
    // outlive the fixture.
    cfg::set_app_env_reader_for_test([this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HOME") return env_.tmp.str();
      return std::nullopt;
    });
    // The app and `brain_` share this object, so a port or token written through `brain_` is what
    // the services use. Each such write holds the lock only until the end of its statement.
    env_.states->manage(brain_);
    (*brain_->inner.lock())->token = "tok-s";
    sc::register_brain_services(env_.app);
  }
  void TearDown() override {
    // Registration starts an indexing run in the background, which reads the
    // environment and sends events through this fixture: it is ended as the
    // exit clean-up ends it, and is over before the fixture goes.
    vorn::commands::brain::seed::end_auto_index_for_exit(env_.app);
    EXPECT_TRUE(vorn::test::eventually(
        [&] { return !vorn::commands::brain::brain_activity(env_.app)->auto_index_running.load(); }));
    // An empty function drops the lambda that holds `this`. This comes after the wait because the
    // indexing run may still read the environment until it ends.
    cfg::set_app_env_reader_for_test({});
    NoLeftoverProcesses::TearDown();
  }
  vorn::test::ProjectTestEnv env_;
  std::shared_ptr<vorn::BrainState> brain_ = std::make_shared<vorn::BrainState>();
};

TEST_F(BrainServices, RegistrationOpensTheProjectBrainOnTheEngine) {
  EngineStandin engine({.token = "tok-s", .open_body = "{\"brainId\":\"brain-42\"}"});
  (*brain_->inner.lock())->port = static_cast<std::uint16_t>(engine.port());
  auto repo = env_.make_dir("repo");
  auto entry = cfg::project_register(env_.app, repo);
  ASSERT_TRUE(entry) << entry.error();
  // The brain steps run on a brain thread after the answer: the id lands on
  // the registry entry once they are done.
  ASSERT_TRUE(vorn::commands::brain::sidecar::wait_for_brain_work(std::chrono::seconds(120)));
  auto listed = cfg::project_list(*env_.registry);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].brain_id, std::optional<std::string>("brain-42"));
  // The count covers requests of every kind, so one registration may send the open call once and
  // nothing else.
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].body, "{\"brainPath\":\"" + repo + "/.vornbrain/brain\"}");
  // The real engine script initialised the project's brain first.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(repo) / ".vornbrain" / "brain" / ".vornbrain-config.json"));
}

TEST_F(BrainServices, AMissionTakesTheActiveBrainAndTheEngineConnection) {
  (*brain_->inner.lock())->port = 41001;
  **env_.project_state->root.lock() = "/work/p";
  // No engine listens on 41001 and no folder is needed: the link carries the stored port and token
  // as they are, and the root `/work/p` becomes `/work/p/.vornbrain/brain`.
  auto link = vorn::commands::agent::snapshot_mission_brain(env_.app, *env_.project_state);
  EXPECT_EQ(link.brain_dir, "/work/p/.vornbrain/brain");
  EXPECT_EQ(link.port, 41001);
  EXPECT_EQ(link.token, "tok-s");
  // No brain at that folder: no MCP file.
  EXPECT_EQ(vorn::commands::agent::build_brain_mcp_config(env_.app, "m-1", link), std::nullopt);
}
