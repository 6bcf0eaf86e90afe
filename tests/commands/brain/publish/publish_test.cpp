// test-labels: integ
// Publishing a brain folder: real git, local bare repositories standing in
// for GitHub (git's pushInsteadOf sends a push for https://github.com/... or
// git@github.com:... to a folder), the stand-in `gh` of tests/fakes on PATH
// and a loopback server for the REST API.
#include "commands/brain/publish/publish.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/brain/config/app_env.hpp"
#include "commands/github_oauth/github_api.hpp"
#include "ipc/record.hpp"
#include "platform/process/process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace pub = vorn::commands::brain::publish;
namespace cfg = vorn::commands::brain::config;
using namespace std::chrono_literals;
using vorn::test::git_ok;
using vorn::test::git_run;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

std::string overlay_value(const std::string& key) {
  for (const auto& [k, v] : vorn::platform::child_env_overlay()) {
    if (k == key) return v;
  }
  return {};
}

class Publish : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    remotes_ = tmp_.path / "remotes";
    fs::create_directories(remotes_);
    // Pushes to GitHub addresses land in local bare repositories.
    std::ofstream(overlay_value("GIT_CONFIG_GLOBAL"), std::ios::app)
        << "[url \"" << remotes_.string() << "/\"]\n"
        << "\tpushInsteadOf = https://github.com/\n"
        << "\tpushInsteadOf = git@github.com:\n";
    previous_reader_ = cfg::set_app_env_reader_for_test([this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    // A brain in the layout of a project: <project>/.vornbrain/brain.
    brain_ = tmp_.path / "proj" / ".vornbrain" / "brain";
    write_file_text(brain_ / ".vornbrain-config.json", "{\"engine\":\"vornbrain\"}\n");
    write_file_text(brain_ / "notes" / "learning" / "n1.html", "<article id=\"n1\"><h2>One</h2></article>\n");
    write_file_text(brain_ / "_cache" / "index.db", "derived");
    env_["VORNBRAIN_BRAIN_PATH"] = brain_.string();
    publish_folder_ = brain_.parent_path();
    gh_record_ = tmp_.path / "gh.jsonl";
  }
  void TearDown() override {
    cfg::set_app_env_reader_for_test(std::move(previous_reader_));
    NoLeftoverProcesses::TearDown();
  }

  // `gh` (the stand-in) on the PATH of every child.
  void install_fake_gh(const std::string& visibility) {
    const fs::path bin = tmp_.path / "bin";
    fs::create_directories(bin);
    fs::create_symlink(vorn::test::fake_path("fake_gh.py"), bin / "gh");
    const char* path = std::getenv("PATH");
    vorn::platform::set_child_env_var("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    vorn::platform::set_child_env_var("VORN_FAKE_GH_RECORD", gh_record_.string());
    vorn::platform::set_child_env_var("VORN_FAKE_GH_VISIBILITY", visibility);
  }

  fs::path bare(const std::string& owner_name) {
    const fs::path b = remotes_ / owner_name;
    fs::create_directories(b);
    git_ok(b, {"init", "--bare", "-q"});
    return b;
  }

  std::vector<nlohmann::json> gh_runs() {
    std::vector<nlohmann::json> out;
    std::ifstream in(gh_record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string publish(std::optional<std::string> remote = std::nullopt) {
    vorn::ProjectState project;
    auto r = pub::brain_publish_github(remote, project);
    EXPECT_TRUE(r.has_value());
    return r ? vorn::ipc::to_json_text(*r) : std::string();
  }

  TempDir tmp_;
  fs::path remotes_, brain_, publish_folder_, gh_record_;
  std::map<std::string, std::string> env_;
  vorn::EnvReader previous_reader_;
};

}  // namespace

TEST_F(Publish, PrivateOriginConfirmedByGhIsPushedAndAnsweredWithItsWebAddress) {
  install_fake_gh("PRIVATE");
  const fs::path remote = bare("o/n.git");
  vorn::test::init_repo(publish_folder_);
  git_ok(publish_folder_, {"remote", "add", "origin", "git@github.com:o/n.git"});

  EXPECT_EQ(publish("https://ignored.example/x/y"),
            R"({"ok":true,"url":"https://github.com/o/n","message":"Published successfully."})");
  // The ref arrived, with the notes and without the derived files.
  const std::string files = git_ok(remote, {"ls-tree", "-r", "--name-only", "main"});
  EXPECT_NE(files.find("brain/notes/learning/n1.html"), std::string::npos) << files;
  EXPECT_NE(files.find(".gitignore"), std::string::npos);
  EXPECT_EQ(files.find("_cache"), std::string::npos) << files;
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "main"}), "Publish brain");
  // The question named the repository of origin, not whatever gh would pick.
  bool asked = false;
  for (const auto& run : gh_runs()) {
    if (run["args"][0] == "repo" && run["args"][1] == "view") {
      EXPECT_EQ(run["args"], nlohmann::json::parse(R"(["repo","view","o/n","--json","visibility","-q",".visibility"])"));
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(read_file_text(publish_folder_ / ".gitignore"), pub::managed_block());

  // Unchanged and published again: nothing to commit, pushed again, success.
  EXPECT_EQ(publish(), R"({"ok":true,"url":"https://github.com/o/n","message":"Published successfully."})");
}

TEST_F(Publish, AnInternalRepositoryIsRefusedAndReceivesNothing) {
  install_fake_gh("INTERNAL");
  const fs::path remote = bare("o/n.git");
  // A typed address: added as origin (without its user information) before
  // the check, and the folder keeps it after the refusal.
  EXPECT_EQ(publish("  https://someone:hunter2@github.com/o/n.git  "),
            vorn::ipc::to_json_text(pub::PublishResult{
                false, std::nullopt,
                "Refusing to publish: the connected GitHub repository is internal \u2014 the brain (your personal "
                "notes and memory) must never be pushed to a repository that is not private. Make the repository "
                "private on GitHub, or disconnect it and let Vorn create a new private one."}));
  EXPECT_EQ(git_ok(publish_folder_, {"remote", "get-url", "origin"}), "https://github.com/o/n.git");
  EXPECT_EQ(git_ok(remote, {"for-each-ref"}), "");
}

TEST_F(Publish, WithoutGhATokenCreatesAPrivateRepositoryThroughTheRestApi) {
  // No gh anywhere on this machine's PATH; the token comes from GH_TOKEN
  // when GITHUB_TOKEN is empty.
  env_["GITHUB_TOKEN"] = "";
  env_["GH_TOKEN"] = " tok-123";  // sent untrimmed (a blank at the end would be trimmed by HTTP itself)
  const fs::path remote = bare("me/vornbrain-brain.git");
  httplib::Server server;
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> seen;
  server.Post("/user/repos", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(mutex);
      seen.push_back({{"body", req.body},
                      {"auth", req.get_header_value("Authorization")},
                      {"accept", req.get_header_value("Accept")},
                      {"version", req.get_header_value("X-GitHub-Api-Version")},
                      {"agent", req.get_header_value("User-Agent")}});
    }
    res.status = 201;
    res.set_content(R"({"html_url":"https://github.com/me/vornbrain-brain",)"
                    R"("clone_url":"https://github.com/me/vornbrain-brain.git","private":true})",
                    "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  vorn::test::eventually([&] { return server.is_running(); });
  auto settings = vorn::commands::github_oauth::github_settings();
  // Shaped as the real root, with its "/" at the end.
  settings.api_root = "http://127.0.0.1:" + std::to_string(port) + "/";
  vorn::commands::github_oauth::set_github_settings(settings);

  EXPECT_EQ(publish(), R"({"ok":true,"url":"https://github.com/me/vornbrain-brain","message":)"
                       R"("Published successfully (private repo created via GitHub API token)."})");
  server.stop();
  serving.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], R"({"name":"vornbrain-brain","private":true})");
  EXPECT_EQ(seen[0]["auth"], "token  tok-123");
  EXPECT_EQ(seen[0]["accept"], "application/vnd.github+json");
  EXPECT_EQ(seen[0]["version"], "2022-11-28");
  EXPECT_EQ(seen[0]["agent"], "vorn-studio");
  EXPECT_EQ(git_ok(publish_folder_, {"remote", "get-url", "origin"}), "https://github.com/me/vornbrain-brain.git");
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "main"}), "Publish brain");
}

TEST_F(Publish, GhCreatesThePrivateRepositoryWhenNoneIsConnected) {
  install_fake_gh("PRIVATE");
  vorn::platform::set_child_env_var("VORN_FAKE_GH_USER", "dev");
  const fs::path remote = bare("dev/vornbrain-brain.git");
  EXPECT_EQ(publish(), R"({"ok":true,"url":"https://github.com/dev/vornbrain-brain","message":)"
                       R"("Published successfully (private repo created via gh)."})");
  EXPECT_EQ(git_ok(remote, {"log", "-1", "--format=%s", "main"}), "Publish brain");
}

TEST_F(Publish, AFailingGhCreationDoesNotFallBackToTheRestApi) {
  install_fake_gh("PRIVATE");
  vorn::platform::set_child_env_var("VORN_FAKE_GH_CREATE", "exit:1");
  env_["GITHUB_TOKEN"] = "tok";
  EXPECT_EQ(publish(), vorn::ipc::to_json_text(pub::PublishResult{
                           false, std::nullopt,
                           "Automatic repo creation via gh failed: gh repo create error: create refused. Provide an "
                           "existing GitHub repo URL instead."}));
  // Committed all the same, and still without a remote.
  EXPECT_EQ(git_ok(publish_folder_, {"log", "-1", "--format=%s"}), "Publish brain");
  EXPECT_NE(git_run(publish_folder_, {"remote", "get-url", "origin"}).code, 0);
}

TEST_F(Publish, WithNeitherGhNorTokenAnExistingRemoteIsRefusedUnverified) {
  const fs::path remote = bare("o/n.git");
  vorn::test::init_repo(publish_folder_);
  git_ok(publish_folder_, {"remote", "add", "origin", "https://github.com/o/n.git"});
  const std::string answer = publish();
  EXPECT_NE(answer.find("Refusing to publish: could not verify the connected GitHub repository's visibility."),
            std::string::npos)
      << answer;
  EXPECT_EQ(git_ok(remote, {"for-each-ref"}), "");
}

TEST_F(Publish, AFolderThatIsNotABrainIsNeverPublished) {
  // A custom brain path naming a home folder: files, but no brain markers.
  const fs::path home = tmp_.path / "home";
  write_file_text(home / ".bashrc", "alias ll='ls -l'\n");
  write_file_text(home / "Documents" / "taxes.txt", "private\n");
  env_["VORNBRAIN_BRAIN_PATH"] = home.string();
  install_fake_gh("PRIVATE");
  const std::string answer = publish("https://github.com/o/n.git");
  EXPECT_EQ(answer, vorn::ipc::to_json_text(pub::PublishResult{
                        false, std::nullopt,
                        "Refusing to publish: " + home.string() +
                            " is not a brain folder (it holds no .vornbrain-config.json)."}));
  EXPECT_FALSE(fs::exists(home / ".git"));
  EXPECT_FALSE(fs::exists(home / ".gitignore"));
  EXPECT_TRUE(gh_runs().empty());
}

// A custom brain path equal to the home folder, which holds a brain/ folder
// (even one the engine marked): publishing would make the home folder a
// repository and commit its keys.
TEST_F(Publish, TheHomeFolderAndFoldersHoldingMoreThanTheBrainAreNeverPublished) {
  const fs::path home = tmp_.path / "home";
  write_file_text(home / ".ssh" / "id_rsa", "PRIVATE KEY\n");
  write_file_text(home / ".gitconfig", "[user]\n");
  write_file_text(home / "brain" / ".vornbrain-config.json", "{}\n");
  write_file_text(home / "brain" / "notes" / "learning" / "n.html", "<article id=\"n\"></article>\n");
  env_["HOME"] = home.string();
  install_fake_gh("PRIVATE");
  const std::string home_refusal = " is your home folder or holds it \u2014 only a brain's own folder is published.";
  struct Case {
    std::string brain, refusal;
  } cases[] = {
      {home.string(), "Refusing to publish: " + home.string() + home_refusal},
      {(home / "brain").string(), "Refusing to publish: " + home.string() + home_refusal},
      {tmp_.path.string(), "Refusing to publish: " + tmp_.path.string() + home_refusal},
  };
  for (const auto& c : cases) {
    env_["VORNBRAIN_BRAIN_PATH"] = c.brain;
    EXPECT_EQ(publish("https://github.com/o/n.git"),
              vorn::ipc::to_json_text(pub::PublishResult{false, std::nullopt, c.refusal}))
        << c.brain;
  }
  // Marked by the engine makes no difference for the home folder itself.
  write_file_text(home / ".vornbrain-config.json", "{}\n");
  env_["VORNBRAIN_BRAIN_PATH"] = home.string();
  EXPECT_EQ(publish("https://github.com/o/n.git"),
            vorn::ipc::to_json_text(pub::PublishResult{false, std::nullopt, "Refusing to publish: " + home.string() + home_refusal}));
  EXPECT_FALSE(fs::exists(home / ".git"));
  EXPECT_FALSE(fs::exists(home / ".gitignore"));

  // A ".vornbrain" folder that holds other things beside its brain.
  env_.erase("HOME");
  env_["VORNBRAIN_BRAIN_PATH"] = brain_.string();
  write_file_text(publish_folder_ / "taxes.txt", "private\n");
  EXPECT_EQ(publish("https://github.com/o/n.git"),
            vorn::ipc::to_json_text(pub::PublishResult{
                false, std::nullopt, "Refusing to publish: " + publish_folder_.string() + " holds more than the brain (taxes.txt)."}));
  EXPECT_FALSE(fs::exists(publish_folder_ / ".git"));
  EXPECT_TRUE(gh_runs().empty());
}

// An imported brain may bring its ".gitignore" as a link to a file of the
// user's: publishing neither writes through it nor replaces it.
TEST_F(Publish, AGitignoreLinkIsNotWrittenThrough) {
  write_file_text(tmp_.path / "victim.txt", "precious");
  fs::create_symlink(tmp_.path / "victim.txt", publish_folder_ / ".gitignore");
  install_fake_gh("PRIVATE");
  EXPECT_EQ(publish("https://github.com/o/n.git"),
            vorn::ipc::to_json_text(pub::PublishResult{
                false, std::nullopt,
                "failed to write .gitignore: " + (publish_folder_ / ".gitignore").string() + " is a symbolic link"}));
  EXPECT_EQ(read_file_text(tmp_.path / "victim.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(publish_folder_ / ".gitignore"));
}

TEST_F(Publish, AFirstPublicationOfCachesOnlyIsRefused) {
  fs::remove_all(brain_ / "notes");
  // Only derived files and the engine's mark remain beside the caches.
  write_file_text(brain_ / "memory.db", "x");
  install_fake_gh("PRIVATE");
  EXPECT_EQ(publish(), vorn::ipc::to_json_text(pub::PublishResult{
                           false, std::nullopt,
                           "Nothing to publish: " + publish_folder_.string() +
                               " only contains excluded/regenerable files (caches). Add content under brain/ before "
                               "publishing."}));
  EXPECT_NE(git_run(publish_folder_, {"rev-parse", "--verify", "-q", "HEAD"}).code, 0);
}

TEST(PublishNames, RepositoryNamesFolderChoiceAndAddresses) {
  const std::pair<std::string, std::string> names[] = {
      {"/p/.vornbrain", "vornbrain-brain"}, {"/p/.VornBrain", "vornbrain-brain"}, {"/p/My Brain!", "My-Brain"},
      {"/p/team_notes.old", "team_notes.old"}, {"/p/---", "vornbrain-brain"}, {"/p/Team Notes 2", "Team-Notes-2"},
      {"/p/caf\u00e9", "caf"},  {"/p/\u00e9\u00e9", "vornbrain-brain"},
  };
  for (const auto& [folder, name] : names) EXPECT_EQ(pub::default_repo_name(folder), name) << folder;

  EXPECT_EQ(pub::publish_folder_for("/p/.vornbrain/brain"), "/p/.vornbrain");
  EXPECT_EQ(pub::publish_folder_for("/p/Brain"), "/p/Brain");
  EXPECT_EQ(pub::publish_folder_for("/p/notes"), "/p/notes");

  const std::pair<std::string, std::string> web[] = {
      {"git@github.com:o/n.git", "https://github.com/o/n"},
      {" https://github.com/o/n.git ", "https://github.com/o/n"},
      {"ssh://git@github.com/o/n.git", "ssh://git@github.com/o/n"},
      {"", ""},
  };
  for (const auto& [in, out] : web) EXPECT_EQ(pub::web_url_of(in), out) << in;

  const auto repo = pub::github_repo_of("ssh://git@github.com/o/a/b.git");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->owner, "o");
  EXPECT_EQ(repo->name, "a/b");
  for (const char* bad : {"https://gitlab.com/o/n", "https://github.com/o", "https://github.com/  /n", "/srv/x.git"}) {
    EXPECT_FALSE(pub::github_repo_of(bad)) << bad;
  }

  const std::pair<std::string, std::string> stripped[] = {
      {"https://u:p@github.com/o/n.git", "https://github.com/o/n.git"},
      {"http://tok@github.com/o/n", "http://github.com/o/n"},
      {"ssh://git:pw@github.com/o/n", "ssh://git@github.com/o/n"},
      {"ssh://git@github.com/o/n", "ssh://git@github.com/o/n"},
      {"git@github.com:o/n.git", "git@github.com:o/n.git"},
      {"https://github.com/o/n@x", "https://github.com/o/n@x"},
  };
  for (const auto& [in, out] : stripped) EXPECT_EQ(pub::strip_url_userinfo(in), out) << in;
}

TEST(PublishGitignore, TheManagedBlockIsKeptInPlaceOrAppended) {
  const std::string& block = pub::managed_block();
  EXPECT_EQ(block.substr(0, 63), std::string(pub::MANAGED_BEGIN) + "\n");
  EXPECT_EQ(pub::MANAGED_BEGIN.size(), 62u);
  EXPECT_EQ(pub::MANAGED_END.size(), 48u);
  EXPECT_NE(block.find("failure-caching \u2014\n# never"), std::string::npos);
  const std::string begin(pub::MANAGED_BEGIN), end(pub::MANAGED_END);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, block},
      {" \n\n\t", block},
      {"node_modules/\n", "node_modules/\n\n" + block},
      {"node_modules/", "node_modules/\n\n" + block},
      // An older block in place: the user's lines around it stay byte for
      // byte, line feeds right after the old end marker go.
      {"a\r\n" + begin + "\nold/\n" + end + "\n\n\nb\n", "a\r\n" + block + "b\n"},
      {"x\n" + end + "\n", "x\n" + end + "\n\n" + block},
      {"x\n" + end + "\n" + begin + "\n", "x\n" + end + "\n" + begin + "\n\n" + block},
  };
  for (const auto& [old, want] : cases) EXPECT_EQ(pub::gitignore_with_managed_block(old), want) << old.value_or("<none>");
}
