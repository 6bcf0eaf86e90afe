// test-labels: integ
// The git runner against real git: arguments stay whole, both pipes drain at
// once, output is decoded lossily, the environment and stdin are fixed, and a
// time limit kills the tree.
#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "commands/git/runner.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"
#include "support/patience.hpp"

namespace git = vorn::commands::git;
using vorn::test::git_ok;
using vorn::test::TempFolder;

namespace {

class GitRunner : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    vorn::test::init_repo(dir.path());
  }
  TempFolder tmp;
  TempFolder dir;
};

TEST_F(GitRunner, ProgramIsGit) { EXPECT_EQ(git::git_program(), "git"); }

TEST_F(GitRunner, ValuesWithSpacesQuotesAndSemicolonsStayOneArgument) {
  for (std::string value : {"a b", "it's \"quoted\"", "x; touch pwned", "$(touch pwned)", "`touch pwned`",
                            "-n", "tab\there", "*"}) {
    // --sq-quote prints each argument it received as one shell-quoted word.
    auto run = git::run_git(dir.path().string(), {"rev-parse", "--sq-quote", value});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->success()) << run->err;
    std::string quoted;
    for (char c : value) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    EXPECT_EQ(run->out, " '" + quoted + "'\n") << value;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  // And a commit message keeps every byte.
  vorn::test::write_file(dir.path(), "f.txt", "x");
  git_ok(dir.path(), {"add", "f.txt"});
  const std::string message = "fix: a \"b\" ; rm -rf x && echo 'c'";
  auto commit = git::run_git(dir.path().string(), {"commit", "-q", "-m", message});
  ASSERT_TRUE(commit.has_value());
  ASSERT_TRUE(commit->success()) << commit->err;
  EXPECT_EQ(git_ok(dir.path(), {"log", "-1", "--format=%s"}), message);
}

TEST_F(GitRunner, FiveMegabytesOnBothPipesDoNotStall) {
  const std::size_t size = 5 * 1024 * 1024;
  std::string big(size, 'x');
  for (std::size_t i = 0; i < size; i += 97) big[i] = '\n';
  vorn::test::write_file(tmp.path(), "big", big);
  // A git alias that floods standard error first and standard output after:
  // a runner that read one pipe to its end before the other would hang here.
  const std::string alias = "alias.flood=!cat '" + (tmp.path() / "big").string() + "' >&2; cat '" +
                            (tmp.path() / "big").string() + "'";
  auto fut = std::async(std::launch::async,
                        [&] { return git::run_git(dir.path().string(), {"-c", alias, "flood"}); });
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the runner stalled on full pipes";
    std::_Exit(1);
  }
  auto run = fut.get();
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->success());
  EXPECT_EQ(run->out.size(), size);
  EXPECT_EQ(run->err.size(), size);
  EXPECT_EQ(run->out, big);
  EXPECT_EQ(run->err, big);
}

TEST_F(GitRunner, InvalidUtf8BecomesReplacementCharacters) {
  vorn::test::write_file(tmp.path(), "blob", std::string("ok \xff\xfe end \xc3\xa9 \xe2\x82"));
  std::string id = git_ok(dir.path(), {"hash-object", "-w", (tmp.path() / "blob").string()});
  auto run = git::run_git(dir.path().string(), {"cat-file", "-p", id});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xc3\xa9 \xEF\xBF\xBD");
}

TEST_F(GitRunner, NoPasswordPromptAndEmptyStdin) {
  auto run = git::run_git(dir.path().string(),
                          {"-c", "alias.probe=!printf '%s|' \"$GIT_TERMINAL_PROMPT\"; readlink /proc/self/fd/0",
                           "probe"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "0|/dev/null\n");
}

TEST_F(GitRunner, OverlayAddsVariablesForOneRun) {
  git::GitOptions o;
  o.env.emplace_back("VORN_GIT_PROBE", "one two");
  auto run = git::run_git(dir.path().string(), {"-c", "alias.probe=!printf '%s' \"$VORN_GIT_PROBE\"", "probe"}, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "one two");
}

TEST_F(GitRunner, ExitStatusAndStandardErrorOfAFailure) {
  auto run = git::run_git(dir.path().string(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->success());
  EXPECT_EQ(run->status.code, 128);
  EXPECT_NE(run->err.find("fatal:"), std::string::npos);
}

TEST_F(GitRunner, AMissingWorkingFolderIsAStartFailure) {
  auto run = git::run_git((dir.path() / "missing").string(), {"status"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST_F(GitRunner, TimeLimitKillsTheTree) {
  git::GitOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto run = git::run_git(dir.path().string(), {"-c", "alias.nap=!sleep 30; echo late", "nap"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->success());
  EXPECT_EQ(run->out, "");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, vorn::test::kPatience);
  // NoLeftoverProcesses checks that the sleeping shell went with it.
}

}  // namespace
