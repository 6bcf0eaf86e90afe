/*
 * Builds throwaway git repositories for tests by running the real git program. The helpers that
 * create and commit go through git_ok, which adds exit-code checking to git_run, and git_run sets
 * the isolated child environment before it starts git. A failing git is recorded as a non-fatal
 * test failure, so a helper carries on with its next step. Files are written straight to disk
 * first and only then staged and committed.
 */
#include "support/git_repo.hpp"

#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace vorn::test {
namespace fs = std::filesystem;

// create_directory returns false for a name that is already taken, so a clash simply draws another
// name; an error such as an unwritable folder uses up the 100 tries and ends in the throw.
TempFolder::TempFolder() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / fmt::format("vorn-git-test-{:016x}", (static_cast<std::uint64_t>(rd()) << 32) | rd());
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      // Symbolic links are resolved here so that the path matches the resolved paths git prints.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void isolate_git_config() {
  // The static folder inside lives until the program exits, so the paths in the environment stay
  // valid for later children.
  static std::once_flag once;
  std::call_once(once, [] {
    static TempFolder home;
    auto global = home.path() / "gitconfig";
    std::ofstream(global).flush();
    platform::set_child_env_var("GIT_CONFIG_GLOBAL", global.string());
    platform::set_child_env_var("GIT_CONFIG_NOSYSTEM", "1");
    platform::set_child_env_var("HOME", home.path().string());
    platform::set_child_env_var("XDG_CONFIG_HOME", (home.path() / "xdg").string());
    platform::set_child_env_var("GIT_AUTHOR_NAME", "Vorn Test");
    platform::set_child_env_var("GIT_AUTHOR_EMAIL", "test@vorn.invalid");
    platform::set_child_env_var("GIT_COMMITTER_NAME", "Vorn Test");
    platform::set_child_env_var("GIT_COMMITTER_EMAIL", "test@vorn.invalid");
    // With dates and identity fixed, the same content, message and parent give the same commit
    // hash on each run.
    platform::set_child_env_var("GIT_AUTHOR_DATE", "2024-05-01T14:03:27+0200");
    platform::set_child_env_var("GIT_COMMITTER_DATE", "2024-05-01T14:03:27+0200");
    platform::set_child_env_var("LC_ALL", "C");
  });
}

GitResult git_run(const fs::path& dir, const std::vector<std::string>& args) {
  isolate_git_config();
  platform::SpawnOptions o;
  o.argv.push_back("git");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  auto r = platform::run_and_collect(o);
  if (!r) {
    // The default result has code -1, so git_ok treats a git that never started as failed too.
    ADD_FAILURE() << "git could not be started: " << r.error();
    return {};
  }
  return GitResult{r->status.code, r->stdout_bytes, r->stderr_bytes};
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git_run(dir, args);
  if (r.code != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " failed (" << r.code << "): " << r.err;
  }
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
}

void write_file(const fs::path& dir, const std::string& name, const std::string& content) {
  auto p = dir / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void commit_file(const fs::path& repo, const std::string& name, const std::string& content,
                 const std::string& message) {
  write_file(repo, name, content);
  // The "--" makes git take a name that begins with a dash as a path.
  git_ok(repo, {"add", "--", name});
  git_ok(repo, {"commit", "-q", "-m", message});
}

void commit_mission_files(const fs::path& repo) {
  commit_file(repo, "README.md", "hello\n", "first");
  commit_file(repo, ".gitignore", ".vorn/\n", "ignore the mission worktrees");
}

void register_root(ProjectRegistry& registry, const fs::path& root) {
  auto l = registry.inner.lock();
  ASSERT_TRUE(l.has_value());
  RegistryEntry e;
  // Pads the next position with zeros to 40 digits: in an empty registry the id is 39 zeros and a
  // 1.
  e.id = fmt::format("{:040}", (*l)->open.size() + 1);
  e.root = root.string();
  (*l)->open.push_back(std::move(e));
}

}  // namespace vorn::test
