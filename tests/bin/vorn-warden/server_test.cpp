// test-labels: integ
// The daemon's routes with missions in its registry (nothing in the program
// registers one yet, so these run the server in-process): the list, and the
// kill of a tracked mission's whole process tree, over real HTTP.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bin/vorn-warden/server.hpp"
#include "platform/process/process.hpp"
#include "support/process_census.hpp"
#include "support/warden_process.hpp"

using vorn::warden::HttpServer;
using vorn::warden::MissionRegistry;
using vorn::warden::RunnerServer;

namespace {

const std::string kToken = "0f3c9a52-7d1e-4b6a-9c2f-5e8d1a7b3c40";

class RunnerServerInProcess : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    std::string error;
    auto bound = HttpServer::bind("127.0.0.1", 0, error);
    ASSERT_TRUE(bound) << error;
    http_ = std::move(*bound);
    port_ = http_->port();
    runner_ = std::make_unique<RunnerServer>(port_, kToken, registry_);
    serving_ = std::thread([this] { http_->serve([this](const auto& r) { return runner_->answer(r); }); });
  }
  void TearDown() override {
    http_->stop();
    serving_.join();
    NoLeftoverProcesses::TearDown();
  }

  vorn::test::RawHttpAnswer post(const std::string& target, const std::string& token = kToken) {
    return vorn::test::raw_http(port_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                           token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  std::shared_ptr<MissionRegistry> registry_ = std::make_shared<MissionRegistry>();
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<RunnerServer> runner_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace

TEST_F(RunnerServerInProcess, KillingATrackedMissionEndsItsWholeTree) {
  vorn::platform::SpawnOptions o;
  o.argv = {"bash", vorn::test::fake_path("process_tree.sh")};
  auto spawned = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error();
  vorn::platform::Child tree = std::move(*spawned);
  auto pids = vorn::test::read_named_pids(tree);
  ASSERT_EQ(pids.size(), 3u);
  registry_->insert("mission-7", static_cast<std::uint32_t>(tree.pid()));
  registry_->insert("other", 4000000000);

  auto health = vorn::test::get_health(port_, kToken);
  EXPECT_NE(health.body.find("\"missions\":2"), std::string::npos) << health.body;

  // A wrong token kills nothing.
  EXPECT_EQ(post("/missions/mission-7/kill", "nope").status, 401u);
  EXPECT_TRUE(vorn::test::process_alive(tree.pid()));

  auto killed = post("/missions/mission-7/kill");
  EXPECT_EQ(killed.status, 200u);
  EXPECT_EQ(killed.body, "{\"killed\":true,\"pid\":" + std::to_string(tree.pid()) + "}");
  EXPECT_EQ(killed.header("content-type"), "text/plain; charset=UTF-8");
  // The answer comes once the tree is gone: the root (our child, a zombie
  // until reaped) and the plain, group and session grandchildren.
  auto st = tree.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  for (const auto& [name, pid] : pids) EXPECT_FALSE(vorn::test::process_alive(pid)) << name;

  EXPECT_EQ(post("/missions/mission-7/kill").status, 404u);
  auto list = vorn::test::raw_http(port_, "GET /missions HTTP/1.1\r\nAuthorization: Bearer " + kToken +
                                              "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(list.body, R"([{"id":"other","pid":4000000000}])");
}

TEST_F(RunnerServerInProcess, ATokenThatDiffersOnlyInOneCharacterIsRefused) {
  registry_->insert("mission-1", 4000000000);
  // Same length as the daemon's token, one character changed: the first, one
  // in the middle, the last. And the token one character short or long.
  std::vector<std::string> wrong;
  for (std::size_t at : {std::size_t{0}, kToken.size() / 2, kToken.size() - 1}) {
    std::string t = kToken;
    t[at] = t[at] == 'a' ? 'b' : 'a';
    wrong.push_back(t);
  }
  wrong.push_back(kToken.substr(0, kToken.size() - 1));
  wrong.push_back(kToken + "0");
  for (const auto& token : wrong) {
    SCOPED_TRACE(token);
    EXPECT_EQ(vorn::test::get_health(port_, token).status, 401u);
    EXPECT_EQ(post("/missions/mission-1/kill", token).status, 401u);
  }
  EXPECT_EQ(registry_->count(), 1u);
  EXPECT_EQ(vorn::test::get_health(port_, kToken).status, 200u);
}

TEST_F(RunnerServerInProcess, TheMissionIdIsTheRawTextBetweenPrefixAndKill) {
  for (std::string id : {"a/b", "a%2Fb", "x y"}) registry_->insert(id, 4000000000);
  // Taken raw: no decoding, slashes kept; the entry goes whatever the kill did.
  EXPECT_EQ(post("/missions/a%2Fb/kill").status, 200u);
  EXPECT_EQ(post("/missions/a/b/kill").status, 200u);
  EXPECT_EQ(registry_->count(), 1u);

  struct Case {
    std::string target;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"/missions/abc/kill", "abc"}, {"/missions/a/b/kill", "a/b"}, {"/missions//kill", ""},
      {"/missions/kill", ""},        {"/other/kill", ""},           {"/missions/x/kill/kill", "x/kill"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::warden::kill_target_mission_id(c.target), c.id) << c.target;
}
