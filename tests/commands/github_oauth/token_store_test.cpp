// test-labels: integ
// The stored GitHub login against a real, unlocked gnome-keyring: the round
// trip, the move of a legacy file into the vault, clearing, the failure
// texts, and that the token reaches no log record.
#include "commands/github_oauth/token_store.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/secret/vault.hpp"
#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "platform/vault/credential_store.hpp"
#include "support/ipc_call.hpp"
#include "support/keyring_session.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace vault = vorn::platform::vault;
using namespace vorn::commands::github_oauth;
using vorn::ipc::records::GitHubTokenStore;
using vorn::ipc::to_json_text;
using vorn::test::KeyringSuite;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The error of a result, or "<succeeded>".
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<succeeded>") : r.error();
}

constexpr const char* TOKEN = "gho_16C7e42F292c6912E7710c838347Ae178B4a";

class TokenStore : public KeyringSuite {
 protected:
  void SetUp() override {
    vault::configure({std::nullopt, std::chrono::seconds(5)});
    ASSERT_TRUE(vorn::commands::secret::vault_delete(GITHUB_TOKEN_VAULT_KEY));
  }
  void TearDown() override { (void)vorn::commands::secret::vault_delete(GITHUB_TOKEN_VAULT_KEY); }

  fs::path legacy() const { return profile_ / "vorn" / "teams" / "github.json"; }
  std::string vault_value() const {
    auto r = session->secret_tool_lookup(GITHUB_TOKEN_VAULT_KEY);
    return r.exit_code == 0 ? r.out : "<none>";
  }
  // The lines of the login store's own target.
  static std::vector<std::string> store_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find("|app_lib::commands::github_oauth|") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Every line logged meanwhile, at every level.
  std::string all_lines(const LogCapture& logs) const {
    std::string all;
    for (const auto& l : logs.lines()) all += l + "\n";
    return all;
  }

  TempDir tmp_;
  fs::path profile_ = tmp_.path / "com.vorn.app";
};

}  // namespace

TEST_F(TokenStore, WriteThenReadThroughTheKeyring) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage, vorn::log::Level::Trace);
  auto none = teams_github_token_read(profile_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(teams_github_token_clear(profile_));

  GitHubTokenStore s{TOKEN, "octocat", std::nullopt, std::nullopt, -1714565007000};
  ASSERT_TRUE(teams_github_token_write(s));
  EXPECT_EQ(vault_value(),
            std::string(R"({"token":")") + TOKEN + R"(","login":"octocat","name":null,"email":null,"updatedAt":-1714565007000})");
  auto back = teams_github_token_read(profile_);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error());
  EXPECT_EQ(to_json_text(**back), vault_value());

  // Replaced, not added to.
  s.name = "The Octocat";
  s.email = "octo@example.com";
  ASSERT_TRUE(teams_github_token_write(s));
  EXPECT_EQ((*teams_github_token_read(profile_))->name.value_or(""), "The Octocat");

  EXPECT_EQ(store_lines(logs), std::vector<std::string>(2, "INFO|app_lib::commands::github_oauth|github oauth token stored "
                                                      "in OS credential vault"));
  EXPECT_EQ(all_lines(logs).find(TOKEN), std::string::npos);
}

TEST_F(TokenStore, ALegacyFileMovesIntoTheVaultOnce) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage, vorn::log::Level::Trace);
  write_file_text(legacy(), std::string("{\n  \"updatedAt\": 17,\n  \"extra\": {\"x\": [1]},\n  \"login\": \"octo\",\n"
                                        "  \"token\": \"") + TOKEN + "\"\n}\n");
  auto moved = teams_github_token_read(profile_);
  ASSERT_TRUE(moved && *moved) << (moved ? "none" : moved.error());
  EXPECT_EQ((*moved)->token, TOKEN);
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(vault_value(),
            std::string(R"({"token":")") + TOKEN + R"(","login":"octo","name":null,"email":null,"updatedAt":17})");
  EXPECT_EQ(store_lines(logs), std::vector<std::string>{"INFO|app_lib::commands::github_oauth|migrated github oauth token "
                                                   "from legacy file to OS credential vault"});
  // The next read answers from the vault and logs nothing.
  EXPECT_EQ((*teams_github_token_read(profile_))->login, "octo");
  EXPECT_EQ(store_lines(logs).size(), 1u);
  EXPECT_EQ(all_lines(logs).find(TOKEN), std::string::npos);

  // Without a local profile folder the legacy file is relative to the working folder.
  EXPECT_EQ(legacy_github_token_path(std::nullopt), fs::path("vorn-teams-github.json"));
}

TEST_F(TokenStore, AVaultEntryWinsAndClearRemovesBoth) {
  write_file_text(legacy(), R"({"token":"gho_legacy","login":"old","updatedAt":1})");
  ASSERT_TRUE(teams_github_token_write({TOKEN, "new", std::nullopt, std::nullopt, 2}));
  EXPECT_EQ((*teams_github_token_read(profile_))->login, "new");
  EXPECT_TRUE(fs::exists(legacy()));

  ASSERT_TRUE(teams_github_token_clear(profile_));
  EXPECT_EQ(vault_value(), "<none>");
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(*teams_github_token_read(profile_));
}

TEST_F(TokenStore, FailureTextsLeaveTheLegacyFileInPlace) {
  // Not a record: the file stays.
  write_file_text(legacy(), R"({"token":"gho_x","login":"l"})");
  EXPECT_EQ(error_of(teams_github_token_read(profile_)),
            "teams_github_token_read: parse legacy file: missing field `updatedAt` at line 1 column 29");
  EXPECT_TRUE(fs::exists(legacy()));

  // A vault value that is no record wins over a valid legacy file.
  write_file_text(legacy(), R"({"token":"gho_x","login":"l","updatedAt":1})");
  ASSERT_TRUE(vorn::commands::secret::vault_write(GITHUB_TOKEN_VAULT_KEY, "not json"));
  EXPECT_EQ(error_of(teams_github_token_read(profile_)),
            "teams_github_token_read: parse vault entry: expected ident at line 1 column 2");
  ASSERT_TRUE(vorn::commands::secret::vault_delete(GITHUB_TOKEN_VAULT_KEY));

  // The vault refuses the value: the file stays for the next try.
  write_file_text(legacy(), R"({"token":")" + std::string(1300, 'g') + R"(","login":"l","updatedAt":1})");
  auto refused = teams_github_token_read(profile_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("vault: write failed: ", 0), 0u) << refused.error();
  EXPECT_EQ(refused.error().find("ggggg"), std::string::npos);
  EXPECT_TRUE(fs::exists(legacy()));

  // A folder where the file should be.
  fs::remove(legacy());
  fs::create_directories(legacy());
  EXPECT_EQ(error_of(teams_github_token_read(profile_)),
            "teams_github_token_read: read legacy file: Is a directory (os error 21)");
  EXPECT_EQ(error_of(teams_github_token_clear(profile_)),
            "teams_github_token_clear: remove legacy file: Is a directory (os error 21)");
}

TEST_F(TokenStore, CommandsTakeTheRecordStrictly) {
  vorn::HeadlessOptions o;
  vorn::AppPaths p;
  p.local_data = profile_;
  p.config = tmp_.path / "config";
  o.paths = p;
  auto app = vorn::build_headless_app(std::move(o));
  using vorn::testing::ipc_call;
  EXPECT_EQ(ipc_call(app.handle, "teams_github_token_read").json, "null");
  auto w = ipc_call(app.handle, "teams_github_token_write",
                    R"({"payload":{"login":"l","token":"t","updatedAt":5,"email":"e@x","other":true}})");
  ASSERT_TRUE(w.ok) << w.json;
  EXPECT_EQ(w.json, "null");
  EXPECT_EQ(ipc_call(app.handle, "teams_github_token_read").json,
            R"({"token":"t","login":"l","name":null,"email":"e@x","updatedAt":5})");
  EXPECT_EQ(ipc_call(app.handle, "teams_github_token_write", R"({"payload":{"token":"t","login":"l","updatedAt":1.5}})")
                .error(),
            "invalid args `payload` for command `teams_github_token_write`: invalid type: floating point `1.5`, "
            "expected i64");
  EXPECT_EQ(ipc_call(app.handle, "teams_github_token_clear").json, "null");
  EXPECT_EQ(ipc_call(app.handle, "teams_github_token_read").json, "null");
}
