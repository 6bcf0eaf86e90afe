// test-labels: integ
// Team brain sync for real: bare repositories served over git's smart HTTP
// protocol (`git http-backend` behind a loopback HTTPS server with the tests'
// own certificate authority), the application's clone as one member and a
// plain clone as the other. Every git the application runs goes through a
// recording stand-in on PATH that notes its arguments and its GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_*, GIT_CONFIG_VALUE_*,
// GIT_ALLOW_PROTOCOL and GIT_TERMINAL_PROMPT variables before running the
// real git, so the tests see where the token went.
#include "commands/teams/repo_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "platform/process/process.hpp"
#include "support/https_server.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using namespace vorn::commands::teams;
using vorn::ipc::records::TeamRepoSyncResult;
using vorn::ipc::to_json_text;
using vorn::test::HttpsServer;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The error of a result, or "<succeeded>".
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<succeeded>") : r.error();
}

constexpr const char* TOKEN = "ghs_tok3n_XYZ";
// "AUTHORIZATION: basic " + Base64("x-access-token:ghs_tok3n_XYZ")
constexpr const char* TOKEN_B64 = "eC1hY2Nlc3MtdG9rZW46Z2hzX3RvazNuX1hZWg==";
constexpr const char* BLOCK_FIRST_LINE = "# --- VornBrain teams: managed merge drivers (auto-generated) ---";

std::string find_on_path(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One recorded run of git: its arguments and the variables noted.
struct GitRecord {
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool has_env(const std::string& line) const { return std::find(env.begin(), env.end(), line) != env.end(); }
  bool any_config_env() const {
    return std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.rfind("GIT_CONFIG_COUNT", 0) == 0 || e.rfind("GIT_CONFIG_KEY_", 0) == 0 ||
             e.rfind("GIT_CONFIG_VALUE_", 0) == 0;
    });
  }
};

class TeamRepoSync : public vorn::test::NoLeftoverProcesses {
 protected:
  static void SetUpTestSuite() {
    suite_ = std::make_unique<TempDir>();
    real_git_ = find_on_path("git");
    const fs::path bin = suite_->path / "bin";
    write_file_text(bin / "git",
                    "#!/bin/sh\n"
                    "{\n"
                    "  echo '--- run'\n"
                    "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                    "  env | grep -E '^(GIT_CONFIG_COUNT=|GIT_CONFIG_KEY_|GIT_CONFIG_VALUE_|GIT_ALLOW_PROTOCOL=|GIT_TERMINAL_PROMPT=)' | sort | sed 's/^/env=/'\n"
                    "} >> \"$VORN_GIT_RECORD\" 2>/dev/null\n"
                    "exec \"$VORN_REAL_GIT\" \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    write_file_text(suite_->path / "gitconfig", "");
    fs::create_directories(suite_->path / "home");
    fs::create_directories(suite_->path / "remotes");
    using vorn::platform::set_child_env_var;
    set_child_env_var("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    set_child_env_var("VORN_REAL_GIT", real_git_);
    set_child_env_var("VORN_GIT_RECORD", (suite_->path / "git-runs.log").string());
    set_child_env_var("GIT_CONFIG_GLOBAL", (suite_->path / "gitconfig").string());
    set_child_env_var("GIT_CONFIG_NOSYSTEM", "1");
    set_child_env_var("HOME", (suite_->path / "home").string());
    set_child_env_var("XDG_CONFIG_HOME", (suite_->path / "home" / "xdg").string());
    set_child_env_var("LC_ALL", "C");
    set_child_env_var("GIT_SSL_CAINFO", vorn::test::TestCa::get().ca_file());
    server_ = std::make_unique<HttpsServer>(vorn::test::git_http_backend(suite_->path / "remotes", real_git_));
  }
  static void TearDownTestSuite() {
    server_.reset();
    suite_.reset();
  }

  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    fs::remove(suite_->path / "git-runs.log");
    server_->clear_seen();
  }

  // Runs the real git (the other member's, or the test's own look), failing
  // the test when it fails; answers standard output without its line ends.
  static std::string tgit(const fs::path& dir, std::vector<std::string> args, bool must_succeed = true) {
    vorn::platform::SpawnOptions o;
    o.argv = {real_git_, "-c", "user.name=Other Member", "-c", "user.email=other@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.string();
    auto r = vorn::platform::run_and_collect(o);
    EXPECT_TRUE(r);
    if (!r) return {};
    if (must_succeed) {
      EXPECT_TRUE(r->status.success()) << "git " << args.front() << ": " << r->stderr_bytes;
    }
    std::string out = r->stdout_bytes;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A bare repository "<name>.git" served over HTTPS; answers its URL.
  std::string bare(const std::string& name) {
    const fs::path p = suite_->path / "remotes" / (name + ".git");
    fs::create_directories(p);
    tgit(p, {"init", "--bare", "-q", "-b", "main"});
    return server_->base_url() + "/" + name + ".git";
  }
  fs::path bare_path(const std::string& name) const { return suite_->path / "remotes" / (name + ".git"); }

  // The other member: a plain clone of the bare repository (by its path).
  fs::path other(const std::string& name) {
    const fs::path dir = tmp_.path / ("other-" + name);
    tgit(tmp_.path, {"clone", "-q", bare_path(name).string(), dir.string()});
    return dir;
  }
  static void commit(const fs::path& repo, const std::string& file, const std::string& content,
                     const std::string& message = "change") {
    write_file_text(repo / file, content);
    tgit(repo, {"add", "-A"});
    tgit(repo, {"commit", "-q", "-m", message});
  }

  static std::vector<GitRecord> git_runs() {
    std::vector<GitRecord> runs;
    std::istringstream in(read_file_text(suite_->path / "git-runs.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--- run") {
        runs.emplace_back();
      } else if (!runs.empty() && line.rfind("arg=", 0) == 0) {
        runs.back().args.push_back(line.substr(4));
      } else if (!runs.empty() && line.rfind("env=", 0) == 0) {
        runs.back().env.push_back(line.substr(4));
      }
    }
    return runs;
  }
  // The Authorization headers the server received, in order.
  static std::vector<std::string> authorizations() {
    std::vector<std::string> out;
    for (const auto& s : server_->seen()) out.push_back(s.header("Authorization"));
    return out;
  }

  static std::string json_of(const TeamRepoSyncResult& r) { return to_json_text(r); }
  static std::string expect_json(bool ok, const std::string& action, const std::string& message,
                                 const std::string& url, const fs::path& dir) {
    TeamRepoSyncResult r{ok, action, message, url, dir.string()};
    return to_json_text(r);
  }

  static inline std::unique_ptr<TempDir> suite_;
  static inline std::string real_git_;
  static inline std::unique_ptr<HttpsServer> server_;
  TempDir tmp_;
};

}  // namespace

TEST_F(TeamRepoSync, PullClonesThenMergesWhatTheOtherMemberPushed) {
  const std::string url = bare("brain");
  const fs::path them = other("brain");
  commit(them, "notes/a.html", "<article>a</article>");
  tgit(them, {"push", "-q", "origin", "main"});

  // Into a folder that does not exist yet (nor does its parent).
  const fs::path mine = tmp_.path / "nested" / "brain";
  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)),
            expect_json(true, "cloned", "cloned team brain repo", url, mine));
  EXPECT_EQ(read_file_text(mine / "notes" / "a.html"), "<article>a</article>");
  EXPECT_EQ(read_file_text(mine / ".gitattributes"), GITATTRIBUTES_BLOCK);
  EXPECT_EQ(tgit(mine, {"status", "--porcelain"}), "?? .gitattributes");  // a local change until the next push
  EXPECT_EQ(tgit(mine, {"config", "--local", "user.name"}), "Vorn Team Sync");
  EXPECT_EQ(tgit(mine, {"config", "--local", "user.email"}), SYNC_AUTHOR_EMAIL);

  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)),
            expect_json(true, "up-to-date", "already up to date with origin", url, mine));

  commit(them, "notes/b.html", "<article>b</article>");
  tgit(them, {"push", "-q", "origin", "main"});
  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)),
            expect_json(true, "pulled", "merged origin/main", url, mine));
  EXPECT_EQ(read_file_text(mine / "notes" / "b.html"), "<article>b</article>");

  // Every request carried the header; nothing of it stayed in the repository.
  for (const auto& a : authorizations()) EXPECT_EQ(a, std::string("basic ") + TOKEN_B64);
  const std::string config = read_file_text(mine / ".git" / "config");
  EXPECT_EQ(config.find(TOKEN), std::string::npos);
  EXPECT_EQ(config.find(TOKEN_B64), std::string::npos);
  EXPECT_EQ(config.find("extraheader"), std::string::npos);
}

TEST_F(TeamRepoSync, TheTokenReachesGitThroughTheEnvironmentOfRemoteRunsOnly) {
  const std::string url = bare("env");
  const fs::path them = other("env");
  commit(them, "notes/a.html", "a");
  tgit(them, {"push", "-q", "origin", "main"});
  const fs::path mine = tmp_.path / "env";
  ASSERT_TRUE(teams_pull_repo(url, mine.string(), TOKEN).ok);
  write_file_text(mine / "notes" / "new.html", "new");
  ASSERT_EQ(teams_push_repo(url, mine.string(), TOKEN, "", "", "").action, "pushed");

  const std::string header = std::string("GIT_CONFIG_VALUE_0=AUTHORIZATION: basic ") + TOKEN_B64;
  std::set<std::string> remote_runs;
  auto runs = git_runs();
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) {
    ASSERT_FALSE(run.args.empty());
    for (const auto& a : run.args) {
      EXPECT_EQ(a.find(TOKEN), std::string::npos) << a;
      EXPECT_EQ(a.find(TOKEN_B64), std::string::npos) << a;
      EXPECT_NE(a, "-c");
    }
    EXPECT_TRUE(run.has_env("GIT_TERMINAL_PROMPT=0")) << run.args.front();
    EXPECT_TRUE(run.has_env("GIT_ALLOW_PROTOCOL=https")) << run.args.front();
    const std::string& sub = run.args.front();
    if (sub == "clone" || sub == "fetch" || sub == "ls-remote" || sub == "push") {
      remote_runs.insert(sub);
      EXPECT_TRUE(run.has_env("GIT_CONFIG_COUNT=1")) << sub;
      EXPECT_TRUE(run.has_env("GIT_CONFIG_KEY_0=http.extraheader")) << sub;
      EXPECT_TRUE(run.has_env(header)) << sub;
    } else {
      EXPECT_FALSE(run.any_config_env()) << sub;
    }
  }
  EXPECT_EQ(remote_runs, (std::set<std::string>{"clone", "push"}));
  // The repository given goes after "--".
  const auto& clone = runs.front();
  EXPECT_EQ(clone.args, (std::vector<std::string>{"clone", "--no-recurse-submodules", "--", url, mine.string()}));
  EXPECT_EQ(read_file_text(mine / ".git" / "config").find(TOKEN_B64), std::string::npos);
}

TEST_F(TeamRepoSync, PushCommitsAsTheSyncIdentityOnceAndThenHasNothingToPush) {
  const std::string url = bare("push");
  const fs::path mine = tmp_.path / "brain";
  write_file_text(mine / "notes" / "x.html", "<article>x</article>");

  EXPECT_EQ(json_of(teams_push_repo(url, mine.string(), TOKEN, " ", "", "  ")),
            expect_json(true, "pushed", "pushed team brain changes", url, mine));
  const fs::path remote = bare_path("push");
  const std::string branch = tgit(mine, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(tgit(remote, {"log", "-1", "--format=%an <%ae>|%cn|%s", branch}),
            std::string("Vorn Team Sync <") + SYNC_AUTHOR_EMAIL + ">|Vorn Team Sync|chore(vornbrain): sync team brain");
  EXPECT_EQ(tgit(remote, {"show", branch + ":.gitattributes"}) + "\n", GITATTRIBUTES_BLOCK);
  EXPECT_EQ(tgit(remote, {"show", branch + ":notes/x.html"}), "<article>x</article>");
  bool pushed_with_header = false;
  for (const auto& s : server_->seen()) {
    if (s.path.ends_with("git-receive-pack")) {
      EXPECT_EQ(s.header("Authorization"), std::string("basic ") + TOKEN_B64);
      pushed_with_header = true;
    }
  }
  EXPECT_TRUE(pushed_with_header);

  EXPECT_EQ(json_of(teams_push_repo(url, mine.string(), TOKEN, "", "", "")),
            expect_json(true, "nothing-to-push", "no local changes to push", url, mine));
  EXPECT_EQ(count_of(read_file_text(mine / ".gitattributes"), BLOCK_FIRST_LINE), 1u);
  EXPECT_EQ(read_file_text(mine / ".git" / "config").find(TOKEN_B64), std::string::npos);

  // The given author and message, trimmed.
  write_file_text(mine / "notes" / "y.html", "y");
  EXPECT_TRUE(teams_push_repo(url, mine.string(), TOKEN, " Ada ", " ada@example.com ", " add y\n").ok);
  EXPECT_EQ(tgit(remote, {"log", "-1", "--format=%an <%ae>|%s", branch}), "Ada <ada@example.com>|add y");
}

TEST_F(TeamRepoSync, LocalCommitsMissingFromTheRemoteArePushedNotReportedAsNothing) {
  const std::string url = bare("ahead");
  const fs::path them = other("ahead");
  commit(them, "notes/a.html", "a");
  tgit(them, {"push", "-q", "origin", "main"});
  const fs::path mine = tmp_.path / "ahead";
  ASSERT_TRUE(teams_pull_repo(url, mine.string(), TOKEN).ok);
  ASSERT_EQ(teams_push_repo(url, mine.string(), TOKEN, "", "", "").action, "pushed");

  // A commit made outside the sync: the working tree is clean, the remote lacks it.
  commit(mine, "notes/local.html", "local");
  EXPECT_EQ(tgit(mine, {"status", "--porcelain"}), "");
  EXPECT_EQ(json_of(teams_push_repo(url, mine.string(), TOKEN, "", "", "")),
            expect_json(true, "pushed", "pushed team brain changes", url, mine));
  EXPECT_EQ(tgit(bare_path("ahead"), {"show", "main:notes/local.html"}), "local");
  EXPECT_EQ(teams_push_repo(url, mine.string(), TOKEN, "", "", "").action, "nothing-to-push");
}

TEST_F(TeamRepoSync, PullRefusesAForeignFolderAndNamesARemoteWithoutItsBranches) {
  const std::string url = bare("branches");
  const fs::path busy = tmp_.path / "busy";
  write_file_text(busy / "mine.txt", "do not clobber");
  EXPECT_EQ(json_of(teams_pull_repo(url, busy.string(), TOKEN)),
            expect_json(false, "error",
                        "destination directory exists and is not a git clone \u2014 refusing to clobber it", url, busy));
  EXPECT_EQ(read_file_text(busy / "mine.txt"), "do not clobber");
  EXPECT_TRUE(server_->seen().empty());

  // An empty folder takes the clone of an empty repository.
  const fs::path mine = tmp_.path / "mine";
  fs::create_directories(mine);
  EXPECT_EQ(teams_pull_repo(url, mine.string(), TOKEN).action, "cloned");
  const std::string nothing = "remote has no branch yet \u2014 nothing to pull";
  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)), expect_json(true, "up-to-date", nothing, url, mine));

  // A branch that only ends in "main" is not main.
  const fs::path them = other("branches");
  commit(them, "notes/f.html", "feature");
  tgit(them, {"push", "-q", "origin", "HEAD:refs/heads/feature/main"});
  EXPECT_EQ(teams_pull_repo(url, mine.string(), TOKEN).message, nothing);

  // master alone: the first pull into a repository without commits.
  tgit(them, {"push", "-q", "origin", "HEAD:refs/heads/master"});
  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)),
            expect_json(true, "pulled", "initial pull from origin/master", url, mine));
  EXPECT_EQ(read_file_text(mine / "notes" / "f.html"), "feature");

  // Both: main is taken.
  commit(them, "notes/m.html", "main only");
  tgit(them, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  EXPECT_EQ(teams_pull_repo(url, mine.string(), TOKEN).message, "merged origin/main");
  EXPECT_EQ(read_file_text(mine / "notes" / "m.html"), "main only");
}

TEST_F(TeamRepoSync, OnlyHttpsRemotesAndTheUrlIsNeverAnOption) {
  bare("local");
  const fs::path mine = tmp_.path / "mine";
  auto by_path = teams_pull_repo(bare_path("local").string(), mine.string(), TOKEN);
  EXPECT_FALSE(by_path.ok);
  EXPECT_EQ(by_path.message.rfind("git clone: ", 0), 0u) << by_path.message;
  EXPECT_NE(by_path.message.find("transport 'file' not allowed"), std::string::npos) << by_path.message;

  const fs::path marker = tmp_.path / "injected";
  auto option = teams_pull_repo("--upload-pack=touch " + marker.string(), (tmp_.path / "opt").string(), TOKEN);
  EXPECT_FALSE(option.ok);
  EXPECT_EQ(option.message.rfind("git clone: ", 0), 0u) << option.message;
  EXPECT_FALSE(fs::exists(marker));

  // A repository whose origin is not https cannot be pushed to.
  const fs::path plain = tmp_.path / "plain";
  tgit(tmp_.path, {"clone", "-q", bare_path("local").string(), plain.string()});
  write_file_text(plain / "x.txt", "x");
  auto pushed = teams_push_repo("https://ignored.invalid/x.git", plain.string(), TOKEN, "", "", "");
  EXPECT_EQ(pushed.action, "error");
  EXPECT_EQ(pushed.message.rfind("git push: git: ", 0), 0u) << pushed.message;
  EXPECT_NE(pushed.message.find("not allowed"), std::string::npos) << pushed.message;
  EXPECT_EQ(pushed.repo_url, "https://ignored.invalid/x.git");
}

TEST_F(TeamRepoSync, APasswordInTheUrlStaysOffTheCommandLineTheConfigurationAndTheAnswer) {
  const std::string url = bare("pw");
  std::string with_password = url;
  with_password.insert(std::string("https://").size(), "user:s3cret@");
  const fs::path mine = tmp_.path / "pw";
  auto pulled = teams_pull_repo(with_password, mine.string(), TOKEN);
  ASSERT_TRUE(pulled.ok) << pulled.message;
  EXPECT_EQ(pulled.repo_url, url);
  const fs::path fresh = tmp_.path / "pw-fresh";
  fs::create_directories(fresh);
  write_file_text(fresh / "n.html", "n");
  auto pushed = teams_push_repo(with_password, fresh.string(), TOKEN, "", "", "");
  ASSERT_EQ(pushed.action, "pushed") << pushed.message;
  EXPECT_EQ(pushed.repo_url, url);

  auto runs = git_runs();
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) {
    for (const auto& a : run.args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    for (const auto& e : run.env) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  }
  EXPECT_EQ(runs.front().args, (std::vector<std::string>{"clone", "--no-recurse-submodules", "--", url, mine.string()}));
  for (const auto& dir : {mine, fresh}) {
    const std::string config = read_file_text(dir / ".git" / "config");
    EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
    EXPECT_NE(config.find("url = " + url), std::string::npos) << config;
  }
}

TEST_F(TeamRepoSync, ATokenOfBlanksSendsNoHeader) {
  const std::string url = bare("blank");
  const fs::path mine = tmp_.path / "blank";
  write_file_text(mine / "n.html", "n");
  ASSERT_EQ(teams_push_repo(url, mine.string(), " \t ", "", "", "").action, "pushed");
  ASSERT_EQ(teams_pull_repo(url, mine.string(), "").action, "up-to-date");
  ASSERT_FALSE(server_->seen().empty());
  for (const auto& a : authorizations()) EXPECT_EQ(a, "<none>");
  for (const auto& run : git_runs()) EXPECT_FALSE(run.any_config_env()) << run.args.front();
  EXPECT_TRUE(git_auth_env("  \n").empty());
  EXPECT_EQ(git_auth_env(" t "), (std::vector<std::pair<std::string, std::string>>{
                                     {"GIT_CONFIG_COUNT", "1"},
                                     {"GIT_CONFIG_KEY_0", "http.extraheader"},
                                     {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dA=="}}));
}

TEST_F(TeamRepoSync, CanvasConflictsAreResolvedByTheirSaveTime) {
  const std::string url = bare("canvas");
  const fs::path them = other("canvas");
  write_file_text(them / ".gitattributes", GITATTRIBUTES_BLOCK);
  commit(them, "canvas/board.json", R"({"savedAtMs":50,"a":1,"kept":"base"})", "base");
  tgit(them, {"push", "-q", "origin", "main"});
  const fs::path mine = tmp_.path / "canvas";
  ASSERT_TRUE(teams_pull_repo(url, mine.string(), TOKEN).ok);

  commit(mine, "canvas/board.json", R"({"savedAtMs":200,"a":"ours","mine":true,"kept":"base"})", "ours");
  commit(them, "canvas/board.json", R"({"savedAtMs":100,"a":"theirs","theirs":[1,2],"kept":"base"})", "theirs");
  tgit(them, {"push", "-q", "origin", "main"});

  EXPECT_EQ(json_of(teams_pull_repo(url, mine.string(), TOKEN)),
            expect_json(true, "merged", "merged origin/main and resolved 1 canvas file(s)", url, mine));
  EXPECT_EQ(read_file_text(mine / "canvas" / "board.json"),
            "{\n  \"a\": \"ours\",\n  \"kept\": \"base\",\n  \"mine\": true,\n  \"savedAtMs\": 200,\n  \"theirs\": [\n"
            "    1,\n    2\n  ]\n}");
  EXPECT_EQ(tgit(mine, {"status", "--porcelain"}), "");
  EXPECT_EQ(tgit(mine, {"rev-list", "--parents", "-1", "HEAD"}).size(), 3 * 40 + 2);  // a merge commit
}

TEST_F(TeamRepoSync, MergesThatLeaveOtherConflictsFail) {
  const std::string url = bare("conflicts");
  const fs::path them = other("conflicts");
  write_file_text(them / ".gitattributes", GITATTRIBUTES_BLOCK);
  write_file_text(them / "neurons" / "n.html", "base");
  commit(them, "canvas/c.json", R"({"savedAtMs":1})", "base");
  tgit(them, {"push", "-q", "origin", "main"});
  const fs::path mine = tmp_.path / "conflicts";
  ASSERT_TRUE(teams_pull_repo(url, mine.string(), TOKEN).ok);

  // Only a note conflicts.
  commit(mine, "neurons/n.html", "mine");
  commit(them, "neurons/n.html", "theirs");
  tgit(them, {"push", "-q", "origin", "main"});
  auto notes = teams_pull_repo(url, mine.string(), TOKEN);
  EXPECT_FALSE(notes.ok);
  EXPECT_EQ(notes.action, "error");
  EXPECT_EQ(notes.message.rfind("merge failed and no canvas files were left to resolve: git: ", 0), 0u)
      << notes.message;
  tgit(mine, {"merge", "--abort"});

  // A note and a canvas: the canvas is resolved and staged, the commit fails.
  commit(mine, "canvas/c.json", R"({"savedAtMs":5,"x":"mine"})");
  commit(them, "canvas/c.json", R"({"savedAtMs":9,"x":"theirs"})");
  tgit(them, {"push", "-q", "origin", "main"});
  auto both = teams_pull_repo(url, mine.string(), TOKEN);
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.message.rfind("canvas resolved but finalizing merge commit failed: git: ", 0), 0u) << both.message;
  EXPECT_NE(both.message.find(" (merge error was: git: "), std::string::npos) << both.message;
  EXPECT_EQ(read_file_text(mine / "canvas" / "c.json"), "{\n  \"savedAtMs\": 9,\n  \"x\": \"theirs\"\n}");
  EXPECT_EQ(tgit(mine, {"diff", "--cached", "--name-only", "--", "canvas/c.json"}), "canvas/c.json");
}

TEST_F(TeamRepoSync, TheCanvasWriteFollowsNoLinkAndStaysInsideTheBrain) {
  const std::string url = bare("links");
  const fs::path them = other("links");
  write_file_text(them / ".gitattributes", GITATTRIBUTES_BLOCK);
  commit(them, "canvas/c.json", R"({"savedAtMs":1})", "base");
  tgit(them, {"push", "-q", "origin", "main"});
  const fs::path mine = tmp_.path / "links";
  ASSERT_TRUE(teams_pull_repo(url, mine.string(), TOKEN).ok);
  commit(mine, "canvas/c.json", R"({"savedAtMs":5})");
  commit(them, "canvas/c.json", R"({"savedAtMs":9})");
  tgit(them, {"push", "-q", "origin", "main"});
  tgit(mine, {"fetch", "-q", bare_path("links").string(), "main:refs/remotes/origin/main"});
  tgit(mine, {"merge", "--no-edit", "origin/main"}, false);

  const fs::path outside = tmp_.path / "outside.json";
  write_file_text(outside, "untouched");
  fs::remove(mine / "canvas" / "c.json");
  fs::create_symlink(outside, mine / "canvas" / "c.json");
  EXPECT_EQ(error_of(resolve_canvas_conflicts(mine.string())),
            "write merged canvas/c.json: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file_text(outside), "untouched");

  const fs::path outside_dir = tmp_.path / "outside-dir";
  fs::create_directories(outside_dir);
  fs::remove_all(mine / "canvas");
  fs::create_directory_symlink(outside_dir, mine / "canvas");
  EXPECT_EQ(error_of(resolve_canvas_conflicts(mine.string())),
            "write merged canvas/c.json: Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(outside_dir));
}

TEST_F(TeamRepoSync, TheAttributesBlockIsAddedOnceAndNeverThroughALink) {
  const fs::path dir = tmp_.path / "attrs";
  write_file_text(dir / ".gitattributes", "*.png binary");
  ASSERT_TRUE(ensure_team_gitattributes(dir.string()));
  EXPECT_EQ(read_file_text(dir / ".gitattributes"), std::string("*.png binary\n") + GITATTRIBUTES_BLOCK);
  ASSERT_TRUE(ensure_team_gitattributes(dir.string()));
  EXPECT_EQ(count_of(read_file_text(dir / ".gitattributes"), BLOCK_FIRST_LINE), 1u);
  EXPECT_EQ(std::string(GITATTRIBUTES_BLOCK).size(), 155u);

  write_file_text(dir / ".gitattributes", "# VornBrain teams were here\n");
  ASSERT_TRUE(ensure_team_gitattributes(dir.string()));
  EXPECT_EQ(read_file_text(dir / ".gitattributes"), "# VornBrain teams were here\n");

  const fs::path outside = tmp_.path / "outside-attrs";
  write_file_text(outside, "private");
  fs::remove(dir / ".gitattributes");
  fs::create_symlink(outside, dir / ".gitattributes");
  EXPECT_EQ(error_of(ensure_team_gitattributes(dir.string())),
            "write .gitattributes: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file_text(outside), "private");
}

TEST_F(TeamRepoSync, PushIntoAMissingFolderFailsAtInit) {
  const fs::path missing = tmp_.path / "missing";
  auto r = teams_push_repo("https://127.0.0.1:1/x.git", missing.string(), TOKEN, "", "", "");
  EXPECT_EQ(json_of(r), expect_json(false, "error", "git init: git failed to start: No such file or directory (os error 2)",
                                    "https://127.0.0.1:1/x.git", missing));
}

TEST_F(TeamRepoSync, TheCommandsAnswerTheirRecordThroughTheDispatcher) {
  vorn::HeadlessOptions o;
  o.paths = vorn::AppPaths{};
  auto app = vorn::build_headless_app(std::move(o));
  const fs::path busy = tmp_.path / "busy";
  write_file_text(busy / "f", "x");
  auto r = vorn::testing::ipc_call(
      app.handle, "teams_pull_repo",
      R"({"repoUrl":"https://h/r.git","localDir":)" + to_json_text(busy.string()) + R"(,"token":"t"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"ok":false,"action":"error","message":"destination directory exists and is not a git clone )"
                    "\u2014 refusing to clobber it\",\"repoUrl\":\"https://h/r.git\",\"localDir\":" +
                        to_json_text(busy.string()) + "}");
}

TEST(CanvasMerge, TheNewerDocumentWinsMemberByMember) {
  struct Case {
    std::string ours;
    std::string theirs;
    std::string merged;
  };
  const Case cases[] = {
      {R"({"savedAtMs":200,"a":1,"o":{"x":1}})", R"({"savedAtMs":100,"a":2,"b":3,"o":{"y":2}})",
       "{\n  \"a\": 1,\n  \"b\": 3,\n  \"o\": {\n    \"x\": 1\n  },\n  \"savedAtMs\": 200\n}"},
      // A tie and two missing save times: theirs wins.
      {R"({"savedAtMs":7,"a":1})", R"({"savedAtMs":7,"a":2})", "{\n  \"a\": 2,\n  \"savedAtMs\": 7\n}"},
      {R"({"a":1,"c":[]})", R"({"a":2,"d":{}})", "{\n  \"a\": 2,\n  \"c\": [],\n  \"d\": {}\n}"},
      // A save time that is not a 64-bit integer counts as 0.
      {R"({"savedAtMs":1.5e12,"a":1})", R"({"savedAtMs":100,"a":2})", "{\n  \"a\": 2,\n  \"savedAtMs\": 100\n}"},
      {R"({"savedAtMs":99999999999999999999,"a":1})", R"({"savedAtMs":1,"a":2})", "{\n  \"a\": 2,\n  \"savedAtMs\": 1\n}"},
      {R"({"savedAtMs":"300","a":1})", R"({"savedAtMs":-5,"a":2})", "{\n  \"a\": 1,\n  \"savedAtMs\": \"300\"\n}"},
      // Documents that are not objects contribute nothing.
      {"[1,2]", R"({"a":1})", "{\n  \"a\": 1\n}"},
      {"3", "\"x\"", "{}"},
      // Keys in byte order; text kept as it is.
      {R"({"\u00e9":1,"a":"\u00fc\n","B":null})", "{}", "{\n  \"B\": null,\n  \"a\": \"\u00fc\\n\",\n  \"\u00e9\": 1\n}"},
  };
  for (const auto& c : cases) {
    auto m = merge_canvas_documents(c.ours, c.theirs);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, c.merged) << c.ours << " | " << c.theirs;
  }
  EXPECT_EQ(error_of(merge_canvas_documents("{", "{}")),
            "canvas merge: ours unparseable: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(error_of(merge_canvas_documents("{}", "<<<<<<< HEAD")),
            "canvas merge: theirs unparseable: expected value at line 1 column 1");
}
