// test-labels: integ
// Choosing the brain's place, retrying the engine's start, and importing a
// brain from a git repository (local bare repositories over file://), with
// the real engine restarted on the chosen brain.
#include "commands/brain/queries/config_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/queries/cold_run.hpp"
#include "commands/brain/queries/import_github.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "ipc/record.hpp"
#include "platform/process/process.hpp"
#include "support/git_repo.hpp"
#include "support/https_server.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/real_brain.hpp"

namespace fs = std::filesystem;
namespace q = vorn::commands::brain::queries;
using vorn::test::read_file_text;
using vorn::test::write_file_text;
using vorn::testing::ipc_call;

namespace {

// The value of one variable in a live process's environment.
std::string environ_of(int pid, const std::string& name) {
  const std::string env = read_file_text("/proc/" + std::to_string(pid) + "/environ");
  std::size_t i = 0;
  while (i < env.size()) {
    const std::size_t end = env.find('\0', i);
    const std::string entry = env.substr(i, end - i);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return {};
}

class BrainConfigCommands : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    env_ = std::make_unique<vorn::test::BrainQueryEnv>();
  }
  void TearDown() override {
    env_.reset();
    NoLeftoverProcesses::TearDown();
  }
  std::string config_file() { return read_file_text(env_->tmp.path / "config" / "brain-config.json"); }

  std::unique_ptr<vorn::test::BrainQueryEnv> env_;
};

}  // namespace

TEST_F(BrainConfigCommands, ModesAndPathsAreCheckedBeforeAnythingIsSaved) {
  const std::string file = (env_->tmp.path / "a-file").string();
  write_file_text(file, "x");
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"mode":"Global","path":"/x"})",
       "invalid brain config mode: 'Global' (expected 'project', 'global', or 'custom')"},
      {R"({"mode":"custom","path":"  "})", "brain config mode 'custom' requires a non-empty path"},
      {R"({"mode":"global","path":null})", "brain config mode 'global' requires a non-empty path"},
      {R"({"mode":"global"})", "brain config mode 'global' requires a non-empty path"},
      {R"({"mode":"custom","path":" )" + file + R"( "})", "brain path exists but is not a directory: " + file},
      {R"({"mode":"custom","path":")" + file + R"(/sub"})",
       "brain path '" + file + "/sub' does not exist and could not be created: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto out = ipc_call(env_->app, "set_brain_config", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error(), c.error) << c.args;
  }
  EXPECT_EQ(config_file(), "");
  EXPECT_EQ(env_->engine_pid(), 0);
}

// A folder of the user's typed as the brain: a later wipe or publish would
// reach its files. Only an empty folder or an existing brain is accepted.
TEST_F(BrainConfigCommands, AFolderHoldingTheUsersFilesIsNotMadeABrain) {
  const fs::path docs = env_->tmp.path / "Documents";
  write_file_text(docs / "notes" / "diary.md", "dear diary\n");
  write_file_text(docs / "notes" / "todo.txt", "buy milk\n");
  const fs::path linked = env_->tmp.path / "cloned";
  fs::create_directories(linked);
  fs::create_directory_symlink(docs, linked / "brain");
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {nlohmann::json({{"mode", "custom"}, {"path", docs.string()}}).dump(),
       "brain path '" + docs.string() +
           "' already holds files that VornBrain did not make (such as 'notes/diary.md') \u2014 choose an empty folder or an "
           "existing brain"},
      {nlohmann::json({{"mode", "custom"}, {"path", "/etc"}}).dump(), "brain path '/etc' already holds files"},
      {nlohmann::json({{"mode", "custom"}, {"path", linked.string()}}).dump(),
       "brain path '" + (linked / "brain").string() +
           "' is a symbolic link \u2014 choose the folder it points to instead"},
  };
  for (const auto& c : cases) {
    auto out = ipc_call(env_->app, "set_brain_config", c.args, std::chrono::seconds(60));
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error().substr(0, c.error.size()), c.error) << c.args;
  }
  EXPECT_EQ(config_file(), "");
  EXPECT_EQ(env_->engine_pid(), 0);
  EXPECT_FALSE(fs::exists(docs / ".vornbrain-config.json"));
  EXPECT_FALSE(fs::exists(docs / "_cache"));
  EXPECT_FALSE(fs::exists("/etc/.vornbrain-config.json"));

  // An existing brain elsewhere is accepted as it is.
  const fs::path other = env_->tmp.path / "other-brain";
  write_file_text(other / ".vornbrain-config.json", "{}\n");
  write_file_text(other / "notes" / "learning" / "n1.html", "<article id=\"n1\"><h1>One</h1></article>\n");
  auto ok = ipc_call(env_->app, "set_brain_config", nlohmann::json({{"mode", "custom"}, {"path", other.string()}}).dump(),
                     std::chrono::seconds(60));
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(nlohmann::json::parse(ok.json)["noteCount"], 1);
}

TEST_F(BrainConfigCommands, AMissingCustomPathIsMadeAndTheEngineRestartsOnIt) {
  const std::string root = (env_->tmp.path / "proj").string();
  env_->activate(root, "old-id");
  const std::string chosen = (env_->tmp.path / "new" / "deep").string();
  auto out = ipc_call(env_->app, "set_brain_config", R"({"mode":"custom","path":"  )" + chosen + R"(  "})",
                      std::chrono::seconds(60));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"path":")" + chosen + R"(","source":"ui_config","noteCount":0,"isEmpty":true})");
  EXPECT_EQ(config_file(), "{\n  \"mode\": \"custom\",\n  \"path\": \"" + chosen + "\"\n}");
  // The brain was initialised and the engine serves it.
  EXPECT_TRUE(fs::exists(fs::path(chosen) / ".vornbrain-config.json"));
  const int pid = env_->engine_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(environ_of(pid, "VORNBRAIN_BRAIN_PATH"), chosen);
  EXPECT_FALSE((*env_->registry->inner.lock())->open[0].brain_id);
  EXPECT_FALSE((*env_->brain->inner.lock())->init_failed_reason);

  // Back to the project's brain: the path is ignored, the engine moves.
  auto project = ipc_call(env_->app, "set_brain_config", R"({"mode":"project","path":"/ignored/\u0000"})",
                          std::chrono::seconds(60));
  ASSERT_TRUE(project.ok) << project.json;
  EXPECT_EQ(config_file(), "{\n  \"mode\": \"project\"\n}");
  EXPECT_EQ(nlohmann::json::parse(project.json)["path"], root + "/.vornbrain/brain");
  EXPECT_EQ(nlohmann::json::parse(project.json)["source"], "project");
  EXPECT_EQ(environ_of(env_->engine_pid(), "VORNBRAIN_BRAIN_PATH"), root + "/.vornbrain/brain");
  EXPECT_FALSE(vorn::test::process_alive(pid));
}

TEST_F(BrainConfigCommands, ARetryRunsTheInitialisationPastItsCoolDown) {
  const std::string root = (env_->tmp.path / "proj").string();
  env_->activate(root);
  const fs::path brain = fs::path(root) / ".vornbrain" / "brain";
  vorn::commands::brain::sidecar::write_init_failed_marker(brain / ".vornbrain-init-failed");
  auto out = ipc_call(env_->app, "brain_retry_sidecar", "{}", std::chrono::seconds(60));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "true");
  EXPECT_TRUE(fs::exists(brain / ".vornbrain-config.json"));
  EXPECT_FALSE(fs::exists(brain / ".vornbrain-init-failed"));
  EXPECT_EQ(environ_of(env_->engine_pid(), "VORNBRAIN_BRAIN_PATH"), brain.string());
}

TEST_F(BrainConfigCommands, AFailedInitialisationIsKeptAndTheEngineStartsAnyway) {
  // The brain's parent is a file: init cannot make the brain.
  const std::string root = (env_->tmp.path / "proj").string();
  write_file_text(fs::path(root) / ".vornbrain", "not a folder");
  env_->activate(root);
  auto ready = q::brain_retry_sidecar(env_->app);
  ASSERT_TRUE(ready) << ready.error();
  auto reason = (*env_->brain->inner.lock())->init_failed_reason;
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("init exited with status", 0), 0u) << *reason;
}

TEST_F(BrainConfigCommands, WithoutTheEngineTheChoiceIsSavedAndNothingStarts) {
  const std::string root = (env_->tmp.path / "proj").string();
  env_->activate(root, "old-id");
  q::set_brain_bins_for_test(vorn::err(vorn::commands::brain::config::BRAIN_BINS_NOT_FOUND_TEXT));
  const std::string chosen = (env_->tmp.path / "mine").string();
  auto info = q::set_brain_config(env_->app, "global", chosen);
  auto retry = q::brain_retry_sidecar(env_->app);
  q::set_brain_bins_for_test(std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, chosen + "/.vornbrain/brain");
  EXPECT_EQ(config_file(), "{\n  \"mode\": \"global\",\n  \"path\": \"" + chosen + "\"\n}");
  EXPECT_FALSE((*env_->registry->inner.lock())->open[0].brain_id);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_FALSE(*retry);
  EXPECT_EQ(env_->engine_pid(), 0);
  EXPECT_FALSE(fs::exists(info->path));  // no initialisation either
}

class BrainImport : public BrainConfigCommands {
 protected:
  // A bare repository at <tmp>/<name>.git holding `files`.
  std::string bare_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path work = env_->tmp.path / (name + "-work");
    vorn::test::init_repo(work);
    for (const auto& [path, text] : files) vorn::test::write_file(work, path, text);
    vorn::test::git_ok(work, {"add", "-A"});
    vorn::test::git_ok(work, {"commit", "-m", "brain"});
    const fs::path bare = env_->tmp.path / (name + ".git");
    vorn::test::git_ok(env_->tmp.path, {"clone", "--bare", work.string(), bare.string()});
    return "file://" + bare.string();
  }
};

TEST_F(BrainImport, ARepositoryWithABrainFolderBecomesTheCustomBrain) {
  const std::string url = bare_repo("shared", {{"README.md", "# team brain\n"},
                                               {"brain/.vornbrain-config.json", "{}\n"},
                                               {"brain/notes/note/n1.html",
                                                "<article id=\"n1\"><h1>One</h1><p>x</p></article>\n"}});
  const std::string dest = (env_->tmp.path / "imported").string();
  auto out = ipc_call(env_->app, "import_brain_from_github",
                      nlohmann::json({{"url", url}, {"dest", dest}}).dump(), std::chrono::seconds(60));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"path":")" + dest + R"(/brain","source":"ui_config","noteCount":1,"isEmpty":false})");
  EXPECT_EQ(config_file(), "{\n  \"mode\": \"custom\",\n  \"path\": \"" + dest + "\"\n}");
  EXPECT_TRUE(fs::exists(fs::path(dest) / "README.md"));
  EXPECT_EQ(environ_of(env_->engine_pid(), "VORNBRAIN_BRAIN_PATH"), dest + "/brain");
}

TEST_F(BrainImport, ARepositoryThatIsNoBrainIsRemoved) {
  const std::string url = bare_repo("plain", {{"x.txt", "text\n"}, {"NOTES.MD", "upper case\n"}});
  const std::string dest = (env_->tmp.path / "imported").string();
  auto out = q::import_brain_from_github(env_->app, url, dest);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "'" + dest +
                             "' does not look like a VornBrain brain (no brain/ directory, .vornbrain-config.json, or "
                             "note files found) \u2014 refusing to adopt it as the active brain");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(config_file(), "");
  EXPECT_EQ(env_->engine_pid(), 0);
}

TEST_F(BrainImport, DestinationsAndUrlsThatAreRefused) {
  const std::string url = bare_repo("plain", {{"a.json", "{}\n"}});
  EXPECT_EQ(q::clone_brain_repository("  \t", "/x").error(), "import_brain_from_github: url must not be empty");
  const fs::path full = env_->tmp.path / "full";
  write_file_text(full / "keep.txt", "mine");
  EXPECT_EQ(q::clone_brain_repository(url, full.string()).error(),
            "destination '" + full.string() + "' already exists and is not empty \u2014 choose an empty or new folder");
  EXPECT_EQ(q::clone_brain_repository(url, (full / "keep.txt").string()).error(),
            "cannot read destination '" + (full / "keep.txt").string() + "': Not a directory (os error 20)");
  const fs::path empty = env_->tmp.path / "empty";
  fs::create_directories(empty);
  EXPECT_TRUE(q::clone_brain_repository(url, empty.string()));
  EXPECT_TRUE(fs::exists(empty / "a.json"));

  // A URL that looks like an option is the repository's address.
  const fs::path marker = env_->tmp.path / "ran";
  const std::string option = "--upload-pack=touch " + marker.string();
  auto as_option = q::clone_brain_repository(option, (env_->tmp.path / "dest-1").string());
  ASSERT_FALSE(as_option);
  EXPECT_EQ(as_option.error().rfind("git clone failed: fatal: repository '" + option + "' does not exist", 0), 0u)
      << as_option.error();
  // Only the https, ssh and file transports: not git://, nor one that runs a command.
  vorn::test::ReservedPort reserved;  // nothing listens on it
  const std::string plain_git = "git://127.0.0.1:" + std::to_string(reserved.port()) + "/x";
  for (const std::string& url : {plain_git, "ext::sh -c touch% " + marker.string()}) {
    auto r = q::clone_brain_repository(url, (env_->tmp.path / "dest-2").string());
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().find("not allowed"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BrainImport, CredentialsInTheUrlNeverReachTheError) {
  EXPECT_EQ(q::url_without_user_info("https://user:s3cret@example.invalid/x.git"), "https://example.invalid/x.git");
  EXPECT_EQ(q::url_without_user_info("https://example.invalid/a@b"), "https://example.invalid/a@b");
  EXPECT_EQ(q::url_without_user_info("git@host:x.git"), "git@host:x.git");
  vorn::test::ReservedPort reserved;  // nothing listens on it
  const int port = reserved.port();
  const std::string url = "https://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x.git";
  auto r = q::clone_brain_repository(url, (env_->tmp.path / "d").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("git clone failed: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

namespace {

// The command lines of the running processes that hold `needle`.
std::vector<std::string> command_lines_with(const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_file_text(it->path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

TEST_F(BrainImport, ACloneOfAServerThatNeverAnswersEndsAtItsTimeLimit) {
  // A listener that takes connections and never says a word.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.git";
  const fs::path dest = env_->tmp.path / "never";
  auto r = q::clone_brain_repository(url, dest.string(), std::chrono::seconds(1));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git clone timed out after 1 s: the server did not finish sending the repository");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(BrainImport, ACloneOverHttpsKeepsNoCredentialsInItsConfiguration) {
  vorn::platform::set_child_env_var("GIT_SSL_CAINFO", vorn::test::TestCa::get().ca_file());
  const fs::path remotes = env_->tmp.path / "remotes";
  fs::create_directories(remotes);
  const std::string file_url = bare_repo("shared", {{"README.md", "# brain\n"}});
  fs::rename(file_url.substr(7), remotes / "shared.git");
  // The server asks for the user name and password; while git talks to it,
  // no process shows the password in its arguments.
  auto backend = vorn::test::git_http_backend(remotes, "git");
  std::mutex m;
  std::vector<std::string> leaks;
  int authorised = 0;
  vorn::test::HttpsServer server([&](const httplib::Request& req, httplib::Response& res) {
    auto seen = command_lines_with("s3cret");
    std::lock_guard<std::mutex> l(m);
    leaks.insert(leaks.end(), seen.begin(), seen.end());
    if (req.get_header_value("Authorization") != "Basic dXNlcjpzM2NyZXQ=") {  // user:s3cret
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"brains\"");
      return;
    }
    ++authorised;
    backend(req, res);
  });
  const std::string dest = (env_->tmp.path / "imported").string();
  const std::string url = "https://user:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/shared.git";
  auto cloned = q::clone_brain_repository(url, dest);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_TRUE(fs::exists(fs::path(dest) / "README.md"));
  const std::string config = read_file_text(fs::path(dest) / ".git" / "config");
  EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
  EXPECT_NE(config.find("url = https://127.0.0.1:" + std::to_string(server.port()) + "/shared.git"), std::string::npos)
      << config;
  std::lock_guard<std::mutex> l(m);
  EXPECT_GT(authorised, 0);
  EXPECT_EQ(leaks, std::vector<std::string>{});
}
