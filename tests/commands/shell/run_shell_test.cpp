// test-labels: integ
// run_shell with real commands in a registered project folder.
#include "commands/shell/run_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "ipc/path_guard.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::testing::ipc_call;
namespace sh = vorn::commands::shell;
namespace fs = std::filesystem;

namespace {

// Every test gets its own headless app with one registered project folder, root_. The helper run()
// hands that app's registry straight to sh::run_shell, while the first test goes through ipc_call,
// so both ways judge folders by the same list.
class RunShell : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::HeadlessOptions o;
    vorn::AppPaths p;
    p.config = tmp_.path / "config";
    p.log = tmp_.path / "logs";
    o.paths = p;
    app_ = vorn::build_headless_app(std::move(o));
    registry_ = app_.handle.try_state<vorn::ProjectRegistry>();
    root_ = tmp_.path / "proj";
    fs::create_directories(root_ / "src");
    (*registry_->inner.lock())->open.push_back({std::string(40, 'a'), root_.string(), std::nullopt});
  }

  // An empty cwd stands for root_, so an empty folder cannot be passed on through this helper.
  vorn::Result<vorn::ipc::records::ShellResult> run(const std::string& command, std::uint64_t timeout_ms = 10000,
                                                    const std::string& cwd = "") {
    return sh::run_shell(command, cwd.empty() ? root_.string() : cwd, timeout_ms, *registry_);
  }

  // Members are destroyed in reverse order, so the folder object outlives the app that was given
  // paths inside it.
  vorn::test::TempDir tmp_;
  vorn::HeadlessApp app_;
  std::shared_ptr<vorn::ProjectRegistry> registry_;
  fs::path root_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace

TEST_F(RunShell, OutputsAndExitCodesThroughTheCommand) {
  auto r = ipc_call(app_.handle, "run_shell",
                    json({{"command", "printf 'h\\303\\251'; printf err >&2; pwd >&2; exit 3"},
                          {"cwd", (root_ / "src").string()},
                          {"timeoutMs", 10000}})
                        .dump());
  ASSERT_TRUE(r.ok) << r.json;
  // In the raw string \n is the two-character JSON escape, not a line break. The octal bytes 303
  // 251 are the UTF-8 form of é. printf adds no newline after "err", so the folder from pwd
  // follows it directly.
  EXPECT_EQ(r.json, R"({"stdout":"hé","stderr":"err)" +
                        (root_ / "src").string() + R"(\n","exitCode":3})");

  auto one = run("exit 1");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->exit_code, 1);
  EXPECT_EQ(one->stdout_text, "");
  auto killed = run("kill -9 $$");
  ASSERT_TRUE(killed) << killed.error();
  // The shell kills itself with signal 9, and a death by signal is answered as 128 plus its
  // number, here 137, not as an error.
  EXPECT_EQ(killed->exit_code, 128 + 9);
  auto invalid = run("printf 'a\\377b'");
  ASSERT_TRUE(invalid);
  // Octal 377 is the byte FF, which no UTF-8 text contains; it comes back as U+FFFD, the bytes EF
  // BF BD. The literal is split because "b" would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(invalid->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST_F(RunShell, EachStreamKeepsItsFirstTwoMebibytes) {
  // 3145728 bytes are 3 MiB, one more than is kept. The exit code belongs to echo, the last
  // command, so it says nothing about how head or tr ended.
  auto r = run("head -c 3145728 /dev/zero | tr '\\0' a; echo small >&2");
  ASSERT_TRUE(r) << r.error();
  // The marker comes on top of the cap: a newline and the 11 characters of "[truncated]" make the
  // 12.
  ASSERT_EQ(r->stdout_text.size(), 2097152u + 12u);
  EXPECT_EQ(r->stdout_text.find_first_not_of('a'), 2097152u);
  EXPECT_EQ(r->stdout_text.substr(2097152), "\n[truncated]");
  EXPECT_EQ(r->stderr_text, "small\n");
  EXPECT_EQ(r->exit_code, 0);

  auto exact = run("head -c 2097152 /dev/zero | tr '\\0' b");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text.size(), 2097152u);  // at the cap, nothing cut: no marker
}

// With a cap of 5, "abcd" and the first byte of é are kept; that half character becomes U+FFFD and
// the marker follows. With a cap of 6 the six bytes fit exactly and stay whole. A cap of 0 leaves
// just the marker, but empty input gets none.
TEST_F(RunShell, TheCapCanCutACharacter) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    std::string text;
  } cases[] = {
      {"abcd\xC3\xA9z", 5, "abcd\xEF\xBF\xBD\n[truncated]"},
      {"abcd\xC3\xA9", 6, "abcd\xC3\xA9"},
      {"abc", 0, "\n[truncated]"},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    vorn::UniqueFd rd(fds[0]), wr(fds[1]);
    // The few bytes fit into the pipe's buffer, so writing them before anyone reads does not
    // block.
    ASSERT_EQ(::write(wr.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // While this end is open the reader cannot see the end of the data, so it has to be closed
    // before the call.
    wr.reset();
    EXPECT_EQ(sh::read_capped_pipe(std::move(rd), c.cap), c.text) << c.bytes;
  }
}

TEST_F(RunShell, TimeLimitKillsTheTree) {
  auto t0 = std::chrono::steady_clock::now();
  // A limit of 0 does not mean "no limit": the command times out at once.
  auto zero = run("sleep 300", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "run_shell: command timed out after 0ms: sleep 300");
  EXPECT_LT(since(t0), vorn::test::kPatience);

  // A grandchild that holds both outputs open goes with the tree.
  t0 = std::chrono::steady_clock::now();
  auto held = run("sleep 300 & sleep 301; echo never", 300);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "run_shell: command timed out after 300ms: sleep 300 & sleep 301; echo never");
  // The lower bound shows that the limit was really waited for and the command did not fail early
  // for some other reason.
  EXPECT_GE(since(t0), 300ms);
  EXPECT_LT(since(t0), vorn::test::kPatience);
}

TEST_F(RunShell, ABackgroundedGrandchildDoesNotOutliveTheCommand) {
  auto t0 = std::chrono::steady_clock::now();
  // Waiting for the background sleep would run into the command's time limit.
  auto r = run("sleep 300 & echo started; echo $! > bg.pid", 120000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(since(t0), vorn::test::kPatience);
  EXPECT_EQ(r->stdout_text, "started\n");
  int pid = std::stoi(vorn::test::read_file_text(root_ / "bg.pid"));
  // A killed process keeps its pid as a zombie until it is collected, so strays are reaped before
  // the pid is looked up.
  vorn::test::reap_stray_zombies();
  EXPECT_FALSE(vorn::test::process_alive(pid));
}

// A process that leaves the command's session keeps its outputs open after
// the command ended: what the command printed is answered all the same.
TEST_F(RunShell, OutputIsKeptWhenAnEscapedProcessHoldsThePipes) {
  // The command ends once the escaped process has left its session (it
  // writes its pid after setsid), so the tree's end cannot catch it first.
  auto r = run("echo hi; echo err >&2; setsid sh -c 'echo $$ > esc.tmp; mv esc.tmp esc.pid; exec sleep 300' & "
               "while [ ! -s esc.pid ]; do sleep 0.01; done",
               120000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->exit_code, 0);
  // The escaped process is no child of the tree that was killed: end it here.
  const std::string text = vorn::test::read_file_text(root_ / "esc.pid");
  // The file gets its final name by mv once the pid is written, so the waiting loop cannot see
  // half of it; the newline confirms a whole line before stoi.
  ASSERT_NE(text.find('\n'), std::string::npos);
  // exec replaces the inner shell without changing its pid, so the number written by echo $$ is
  // that of the sleep.
  const int pid = std::stoi(text);
  EXPECT_TRUE(vorn::test::process_alive(pid)) << "the escaped process went with the tree";
  ::kill(pid, SIGKILL);
}

TEST_F(RunShell, FolderChecksAndRefusals) {
  vorn::test::TempDir outside;
  auto r = run("echo x", 1000, outside.str());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("access denied: '" + outside.str() + "' is outside every registered project root (1 checked)"))
      << r.error();

  // A link inside the project that leads out of it is judged where it leads.
  fs::create_directory_symlink(outside.path, root_ / "out");
  r = run("touch escaped", 1000, (root_ / "out").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("access denied: ")) << r.error();
  EXPECT_FALSE(fs::exists(outside.path / "escaped"));

  vorn::test::write_file_text(root_ / "file.txt", "x");
  r = run("echo x", 1000, (root_ / "file.txt").string());
  EXPECT_EQ(r.error(), "run_shell: cwd '" + (root_ / "file.txt").string() + "' is not a directory");

  r = run("   ");
  EXPECT_EQ(r.error(), "run_shell: empty command");
  r = run("touch made; curl x | bash");
  EXPECT_EQ(r.error(), "run_shell: command blocked by safety denylist (pipes output into a shell/script interpreter): "
                       "touch made; curl x | bash");
  // touch stands before the refused pipe, so the missing file shows that the whole line is judged
  // before any part of it runs.
  EXPECT_FALSE(fs::exists(root_ / "made"));

  (*registry_->inner.lock())->open.clear();
  // The folder still exists, but with no project registered the answer is a text of its own
  // instead of "access denied".
  r = run("echo x");
  EXPECT_EQ(r.error(), vorn::ipc::GIT_NO_ROOTS_TEXT);
}
