#pragma once
// Real git repositories in temporary folders, for tests. Every git that this
// test program starts (also through the application's runner) sees an empty
// global configuration, no system configuration and a fixed author and
// committer, whatever the machine's own configuration says.
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/app.hpp"
#include "ipc/project_registry.hpp"
#include "support/process_census.hpp"

namespace vorn::test {

// A fresh temporary folder, removed with everything in it at destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets the environment of every git child of this test program (empty
// global config, GIT_CONFIG_NOSYSTEM, author and committer "Vorn Test"
// <test@vorn.invalid> at a fixed date). Idempotent; call before starting
// git.
void isolate_git_config();

struct GitResult {
  int code = -1;
  std::string out;  // raw standard output
  std::string err;  // raw standard error
};

// Runs git in `dir` (isolated as above).
GitResult git_run(const std::filesystem::path& dir, const std::vector<std::string>& args);
// The same, failing the current test on a non-zero exit; returns standard
// output without its trailing line ends.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git init -b main` in `dir` (created when missing); no commit.
void init_repo(const std::filesystem::path& dir);
// Writes `content` to dir/name (parents created).
void write_file(const std::filesystem::path& dir, const std::string& name, const std::string& content);
// Writes, stages and commits one file.
void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& content,
                 const std::string& message);

// Commits "README.md" ("first") and a ".gitignore" that keeps the mission
// worktrees under .vorn/ out of the working tree's status.
void commit_mission_files(const std::filesystem::path& repo);

// Adds `root` to the registry as an open project.
void register_root(ProjectRegistry& registry, const std::filesystem::path& root);

// A test with one fresh repository "repo" inside a temporary folder that is
// registered as a project root, and no process left behind at its end.
class GitRepoTest : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    isolate_git_config();
    repo = tmp.path() / "repo";
    init_repo(repo);
    register_root(registry, tmp.path());
  }
  std::string r() const { return repo.string(); }

  TempFolder tmp;
  std::filesystem::path repo;
  ProjectRegistry registry;
};

// A test with one repository "repo" inside a temporary folder, with the
// mission files committed (commit_mission_files) and registered as a project
// root itself, and no process left behind at its end.
class MissionRepoTest : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    repo = tmp.path() / "repo";
    init_repo(repo);
    commit_mission_files(repo);
    register_root(registry, repo);
  }

  TempFolder tmp;
  std::filesystem::path repo;
  ProjectRegistry registry;
};

// A test with a headless application (default paths) and one fresh
// repository "repo" inside a temporary folder that is not registered yet, and
// no process left behind at its end.
class GitAppTest : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    isolate_git_config();
    HeadlessOptions o;
    o.paths = AppPaths{};
    app = build_headless_app(std::move(o));
    repo = tmp.path() / "repo";
    init_repo(repo);
  }

  TempFolder tmp;
  std::filesystem::path repo;
  HeadlessApp app;
};

}  // namespace vorn::test
