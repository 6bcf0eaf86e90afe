// test-labels: integ
// Terminal sessions with real shells on real pseudo-terminals, driven through
// the command table as the interface drives them.
#include "commands/terminal/sessions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "platform/process/tree_kill.hpp"
#include "platform/pty/pty.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"
#include "support/thread_count.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::testing::ipc_call;
namespace term = vorn::commands::terminal;

namespace {

// The bytes waiting to be read on the master side of the terminal whose
// slave is `slave_path` ("/dev/pts/N"): this process's descriptor of
// /dev/ptmx for terminal N is asked. -1 when none is found.
int master_bytes_waiting(const std::string& slave_path) {
  const unsigned number = static_cast<unsigned>(std::stoul(slave_path.substr(slave_path.rfind('/') + 1)));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).filename() != "ptmx") continue;
    const int fd = std::stoi(e.path().filename().string());
    unsigned n = 0;
    int waiting = 0;
    if (::ioctl(fd, TIOCGPTN, &n) == 0 && n == number && ::ioctl(fd, FIONREAD, &waiting) == 0) return waiting;
  }
  return -1;
}

class Terminals : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::HeadlessOptions o;
    vorn::AppPaths p;
    p.config = tmp_.path / "config";
    p.log = tmp_.path / "logs";
    o.paths = p;
    app_ = vorn::build_headless_app(std::move(o));
    state_ = app_.handle.try_state<vorn::PtyState>();
  }
  void TearDown() override {
    term::kill_all_terminal_sessions(*state_);
    NoLeftoverProcesses::TearDown();
  }

  // A session through the command; its id.
  std::string spawn(const std::string& cwd_json = "null", std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto r = ipc_call(app_.handle, "terminal_spawn",
                      json::parse(R"({"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
                                  R"(,"cwd":)" + cwd_json + "}")
                          .dump());
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? json::parse(r.json).get<std::string>() : std::string();
  }
  // A session of the given shell (VORN_SHELL), started in the temporary folder.
  std::string spawn_shell(const std::string& shell) {
    term::TerminalSpawnOptions o;
    o.env = [shell](const char* name) -> std::optional<std::string> {
      if (std::string(name) == term::SHELL_ENV) return shell;
      return std::nullopt;
    };
    auto id = term::terminal_spawn_with(state_, app_.handle, 80, 24, tmp_.str(), o);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  vorn::testing::IpcOutcome write(const std::string& id, const std::string& data) {
    return ipc_call(app_.handle, "terminal_write", json({{"id", id}, {"data", data}}).dump());
  }

  // Everything the session printed so far, events joined.
  std::string output(const std::string& id) {
    std::string all;
    for (const auto& e : app_.events->named("terminal://output/" + id)) all += json::parse(e.payload_json).get<std::string>();
    return all;
  }
  // Waits until the output matches `pattern`; the output either way.
  std::string wait_output(const std::string& id, const std::string& pattern,
                          std::chrono::milliseconds limit = vorn::test::kPatience) {
    std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
      out = output(id);
      if (std::regex_search(out, re)) return out;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no output matching " << pattern << " in: " << out;
    return out;
  }
  // The pid the shell printed for "echo PID=$$".
  int shell_pid(const std::string& id) {
    EXPECT_TRUE(write(id, "echo PID=$$\n").ok);
    std::smatch m;
    std::string out = wait_output(id, "PID=([0-9]+)\r\n");
    std::regex re("PID=([0-9]+)\r\n");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  }

  // A call made on a thread of its own (a command runs on the thread that
  // delivers it), given up after `limit`: not answered then.
  vorn::testing::IpcOutcome call_within(const std::string& command, const std::string& payload,
                                        std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<vorn::testing::IpcOutcome>>();
    auto answer = done->get_future();
    std::thread([app = app_.handle, command, payload, done] {
      done->set_value(ipc_call(app, command, payload, 60s));
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return {};
    return answer.get();
  }

  static bool dies_within(int pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      vorn::test::reap_stray_zombies();
      if (!vorn::test::process_alive(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  vorn::test::TempDir tmp_;
  vorn::HeadlessApp app_;
  std::shared_ptr<vorn::PtyState> state_;
};

}  // namespace

TEST(TerminalShellChoice, AllowlistDefaultAndWarning) {
  struct Case {
    std::optional<std::string> env;
    std::string program;
    bool warns;
  } cases[] = {
      {std::nullopt, "bash", false},
      {"bash", "bash", false},
      {"/bin/dash", "/bin/dash", false},
      {"/opt/PWSH", "/opt/PWSH", false},  // the file name compares lower-cased; the path is kept as set
      {"/usr/bin/zsh", "/usr/bin/zsh", false},
      {"sh", "sh", false},
      {"/usr/bin/python3", "bash", true},
      {"bash.exe", "bash", true},
      {"/bin/bash/", "bash", true},
      {"", "bash", true},
      {std::string("\xff"), "bash", false},  // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    auto choice = term::choose_terminal_shell(c.env);
    EXPECT_EQ(choice.program, c.program) << c.env.value_or("<unset>");
    EXPECT_EQ(choice.warning.has_value(), c.warns) << c.env.value_or("<unset>");
  }
  EXPECT_EQ(*term::choose_terminal_shell("/usr/bin/fish").warning,
            "terminal_spawn: VORN_SHELL '/usr/bin/fish' not in allowlist; falling back to bash");
}

TEST(TerminalShellChoice, SpawnFailureMemoryMarkers) {
  struct Case {
    const char* error;
    bool memory;
  } cases[] = {
      {"No such file or directory (os error 2)", false},
      {"Not Enough Memory", true},
      {"failed (os error 8)", true},
      {"ENOMEM", true},
      {"Cannot allocate memory (os error 12)", true},
      {"Resource temporarily unavailable (os error 11)", false},
  };
  for (const auto& c : cases) {
    std::string base = std::string("spawn_command failed for 'bash': ") + c.error;
    EXPECT_EQ(term::spawn_failure_text("bash", c.error), c.memory ? "INSUFFICIENT_MEMORY: " + base : base);
  }
}

TEST_F(Terminals, SpawnEchoSizeResizeAndTheEndOfTheShell) {
  std::string id = spawn();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  ASSERT_TRUE(write(id, "echo hi\n").ok);
  wait_output(id, "[\r\n]hi\r\n");
  ASSERT_TRUE(write(id, "stty size\n").ok);
  wait_output(id, "[\r\n]24 80\r\n");
  auto r = ipc_call(app_.handle, "terminal_resize", R"({"id":")" + id + R"(","cols":120,"rows":40})");
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_TRUE(write(id, "stty size\n").ok);
  wait_output(id, "[\r\n]40 120\r\n");
  // The application's own folder when no cwd is given; TERM is set.
  ASSERT_TRUE(write(id, "echo \"dir=$(pwd) term=$TERM\"\n").ok);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  wait_output(id, std::string("[\r\n]dir=") + here + " term=[a-z0-9-]+\r\n");

  // A job in the background of the interactive shell (a group of its own)
  // does not outlive the shell's end.
  ASSERT_TRUE(write(id, "sleep 300 & echo JOB=$!\n").ok);
  std::smatch m;
  std::string out = wait_output(id, "JOB=([0-9]+)\r\n");
  std::regex job_re("JOB=([0-9]+)\r\n");
  ASSERT_TRUE(std::regex_search(out, m, job_re));
  int job = std::stoi(m[1]);
  ASSERT_TRUE(vorn::test::process_alive(job));
  // One that ignores the hang-up of its terminal as well.
  ASSERT_TRUE(write(id, "(trap '' HUP; exec sleep 301) & echo DEAF=$!\n").ok);
  out = wait_output(id, "DEAF=([0-9]+)\r\n");
  std::regex deaf_re("DEAF=([0-9]+)\r\n");
  ASSERT_TRUE(std::regex_search(out, m, deaf_re));
  int deaf = std::stoi(m[1]);

  ASSERT_TRUE(write(id, "exit\n").ok);
  // The session goes once its shell has ended.
  EXPECT_TRUE(vorn::test::eventually([&] {
    return !ipc_call(app_.handle, "terminal_resize", R"({"id":")" + id + R"(","cols":2,"rows":2})").ok;
  }));
  auto w = write(id, "echo too late\n");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error(), "terminal session '" + id + "' not found");
  EXPECT_TRUE(dies_within(job, vorn::test::kPatience));
  EXPECT_TRUE(dies_within(deaf, vorn::test::kPatience));
  r = ipc_call(app_.handle, "terminal_resize", R"({"id":")" + id + R"(","cols":1,"rows":1})");
  EXPECT_EQ(r.error(), "terminal session '" + id + "' not found");
}

TEST_F(Terminals, FolderErrorsAndAGivenFolder) {
  auto file = tmp_.path / "plain.txt";
  vorn::test::write_file_text(file, "x");
  auto r = ipc_call(app_.handle, "terminal_spawn", json({{"cols", 80}, {"rows", 24}, {"cwd", file.string()}}).dump());
  EXPECT_EQ(r.error(), "Path is not a directory: " + file.string());
  auto missing = tmp_.path / "nowhere";
  r = ipc_call(app_.handle, "terminal_spawn", json({{"cols", 80}, {"rows", 24}, {"cwd", missing.string()}}).dump());
  EXPECT_EQ(r.error(), "Working directory does not exist: " + missing.string());
  EXPECT_TRUE((*state_->sessions.lock())->empty());

  std::string id = spawn(json(tmp_.str()).dump());
  ASSERT_TRUE(write(id, "pwd\n").ok);
  wait_output(id, "[\r\n]" + tmp_.str() + "\r\n");
}

TEST_F(Terminals, KillEndsTheTreeAndForgetsTheSession) {
  std::string a = spawn();
  std::string b = spawn();
  ASSERT_NE(a, b);
  int shell = shell_pid(a);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(write(a, "sleep 300 & echo JOB=$!\n").ok);
  std::string out = wait_output(a, "JOB=([0-9]+)\r\n");
  std::smatch m;
  std::regex job_re("JOB=([0-9]+)\r\n");
  ASSERT_TRUE(std::regex_search(out, m, job_re));
  int job = std::stoi(m[1]);
  // The job in the foreground goes as well (the fixture fails on any process left).
  ASSERT_TRUE(write(a, "sleep 301\n").ok);

  ASSERT_TRUE(write(b, "echo only-b\n").ok);
  wait_output(b, "only-b\r\n");
  EXPECT_EQ(output(a).find("only-b"), std::string::npos);  // each session has its own event

  auto r = ipc_call(app_.handle, "terminal_kill", json({{"id", a}}).dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(dies_within(shell, vorn::test::kPatience));
  EXPECT_TRUE(dies_within(job, vorn::test::kPatience));
  r = ipc_call(app_.handle, "terminal_kill", json({{"id", a}}).dump());
  EXPECT_EQ(r.error(), "terminal session '" + a + "' not found");
  r = ipc_call(app_.handle, "terminal_kill", R"({"id":"never-issued"})");
  EXPECT_EQ(r.error(), "terminal session 'never-issued' not found");
  EXPECT_EQ(write(a, "x").error(), "terminal session '" + a + "' not found");
  // The other session lives on.
  ASSERT_TRUE(write(b, "echo still-b\n").ok);
  wait_output(b, "still-b\r\n");
}

TEST_F(Terminals, ASessionsReaderAndWatchdogEndWithIt) {
  ASSERT_EQ(vorn::test::threads_named("terminal-"), 0u);
  std::string a = spawn();
  std::string b = spawn();
  std::string c = spawn();
  EXPECT_EQ(vorn::test::threads_named("terminal-"), 6u);
  // Killed: the kill answers once both threads of the session were joined.
  ASSERT_TRUE(ipc_call(app_.handle, "terminal_kill", json({{"id", a}}).dump()).ok);
  EXPECT_EQ(vorn::test::threads_named("terminal-"), 4u);
  // Its shell ended: the watchdog forgets the session and both threads go.
  ASSERT_TRUE(write(b, "exit\n").ok);
  EXPECT_TRUE(vorn::test::eventually([] { return vorn::test::threads_named("terminal-") == 2u; }));
  // The program's end: every session's threads are joined by then.
  term::kill_all_terminal_sessions(*state_);
  EXPECT_EQ(vorn::test::threads_named("terminal-"), 0u);
  EXPECT_EQ(write(c, "x").error(), "terminal session '" + c + "' not found");
}

TEST_F(Terminals, KillReachesAJobThatLeftTheSessionAndWhoseParentEnded) {
  std::string id = spawn();
  int shell = shell_pid(id);
  ASSERT_GT(shell, 0);
  // A subshell starts a job in a session of its own and ends at once: the
  // job has neither the shell's session, nor its group, nor a parent in the
  // shell's tree any more.
  ASSERT_TRUE(write(id, "(setsid sleep 303 & echo AWAY=$! SUB=$BASHPID)\n").ok);
  std::string out = wait_output(id, "AWAY=([0-9]+) SUB=([0-9]+)\r\n");
  std::smatch m;
  std::regex re("AWAY=([0-9]+) SUB=([0-9]+)\r\n");
  ASSERT_TRUE(std::regex_search(out, m, re));
  const int away = std::stoi(m[1]);
  const int sub = std::stoi(m[2]);
  // Until the subshell has ended and the job runs `sleep` in its own session.
  vorn::platform::detail::ProcStat st;
  bool settled = false;
  settled = vorn::test::eventually([&] {
    return !vorn::test::process_alive(sub) && vorn::platform::detail::read_proc_stat(away, st) &&
           st.sid == away && st.ppid != sub &&
           vorn::test::read_file_text("/proc/" + std::to_string(away) + "/comm") == "sleep\n";
  });
  ASSERT_TRUE(settled);
  ASSERT_TRUE(vorn::test::process_alive(away));
  ASSERT_TRUE(term::terminal_kill(*state_, id));
  EXPECT_TRUE(dies_within(shell, vorn::test::kPatience));
  EXPECT_TRUE(dies_within(away, vorn::test::kPatience)) << "the job that left the session outlived terminal_kill";
  if (vorn::test::process_alive(away)) ::kill(away, SIGKILL);
}

TEST_F(Terminals, EachAllowedShellRunsAndIsKilled) {
  for (const char* shell : {"bash", "sh", "dash"}) {
    SCOPED_TRACE(shell);
    std::string id = spawn_shell(shell);
    ASSERT_FALSE(id.empty());
    int pid = shell_pid(id);
    ASSERT_GT(pid, 0);
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename().string();
    EXPECT_EQ(exe, std::filesystem::path(std::filesystem::canonical("/bin/" + std::string(shell))).filename().string());
    ASSERT_TRUE(term::terminal_kill(*state_, id));
    EXPECT_TRUE(dies_within(pid, vorn::test::kPatience));
  }
  // A shell outside the allowlist: the default one, with one warning.
  vorn::test::LogCapture logs;
  std::string id = spawn_shell("/usr/bin/env");
  EXPECT_EQ(logs.count("WARN|terminal_spawn: VORN_SHELL '/usr/bin/env' not in allowlist; falling back to bash"), 1u);
  int pid = shell_pid(id);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename(), "bash");
}

TEST_F(Terminals, AWriteWaitingOnAFullTerminalHoldsUpNoOtherTerminal) {
  std::string stuck = spawn();
  std::string other = spawn();
  int stuck_shell = shell_pid(stuck);
  ASSERT_GT(stuck_shell, 0);
  // The shell runs a program that reads nothing: its input queue fills up.
  ASSERT_TRUE(write(stuck, "sleep 300\n").ok);
  // Once the shell has started it, nothing reads the terminal's input.
  const std::string children = "/proc/" + std::to_string(stuck_shell) + "/task/" + std::to_string(stuck_shell) + "/children";
  ASSERT_TRUE(vorn::test::eventually([&] { return !vorn::test::read_file_text(children).empty(); }));
  std::string lines;
  for (int i = 0; i < 64 * 1024; ++i) lines += "xxxxxxxxxxxxxx\n";
  auto blocked = std::async(std::launch::async, [&] { return term::terminal_write(*state_, stuck, lines); });
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::timeout) << "the write should wait on the full terminal";

  // Meanwhile every other command answers, while the write still waits.
  auto w = call_within("terminal_write", json({{"id", other}, {"data", "echo free\n"}}).dump(), vorn::test::kPatience);
  auto r = call_within("terminal_resize", json({{"id", stuck}, {"cols", 100}, {"rows", 30}}).dump(), vorn::test::kPatience);
  auto s3 = call_within("terminal_spawn", R"({"cols":80,"rows":24,"cwd":null})", vorn::test::kPatience);
  EXPECT_TRUE(w.ok && r.ok && s3.ok) << w.json << r.json << s3.json;
  if (w.ok) wait_output(other, "free\r\n");
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the write to the full terminal ended meanwhile";
  if (!w.answered || !r.answered || !s3.answered) {
    // Held up behind the waiting write: end the shell so that the write
    // fails and the test can finish.
    vorn::platform::kill_process_tree(static_cast<std::uint32_t>(stuck_shell));
  }

  // Killing the full terminal ends the waiting write.
  term::terminal_kill(*state_, stuck);
  ASSERT_EQ(blocked.wait_for(vorn::test::kPatience), std::future_status::ready);
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write failed: Input/output error (os error 5)");
}

TEST_F(Terminals, ACharacterCutBetweenTwoReadsArrivesAsReplacementCharacters) {
  auto pty = vorn::platform::open_pty({24, 80});
  ASSERT_TRUE(pty) << pty.error();
  // Bytes written on the slave side before anyone reads. A read of the
  // master never gets more than 4095 of them here (the terminal's line
  // discipline keeps one byte of its 4096-byte buffer free), less than our
  // 4096: the first read ends inside "é" (C3 A9), and each read is decoded
  // on its own.
  vorn::UniqueFd slave(::open(pty->slave.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  std::string bytes(4094, 'a');
  bytes += "\xC3\xA9z";
  ASSERT_EQ(::write(slave.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The line discipline passes them on to the master side on a work queue of
  // its own: wait until its buffer is full.
  ASSERT_TRUE(vorn::test::eventually([&] { return master_bytes_waiting(pty->slave.path()) >= 4095; }))
      << master_bytes_waiting(pty->slave.path());
  auto reader = pty->master.clone_reader();
  ASSERT_TRUE(reader);
  std::thread pump([&, r = std::move(*reader)]() mutable { term::pump_terminal_output(app_.handle, "t", std::move(r)); });
  EXPECT_TRUE(vorn::test::eventually([&] { return app_.events->named("t").size() >= 2; }));
  pty->master.close();
  pump.join();
  auto events = app_.events->named("t");
  ASSERT_EQ(events.size(), 2u);
  std::string first = json::parse(events[0].payload_json).get<std::string>();
  EXPECT_EQ(first.size(), 4094u + 3u);
  EXPECT_TRUE(first == std::string(4094, 'a') + "\xEF\xBF\xBD") << "first read ends: " << first.substr(4090);
  EXPECT_EQ(events[1].payload_json, "\"\xEF\xBF\xBDz\"");
}

TEST_F(Terminals, ExitStopsEverySessionOnceAndLogsTheCount) {
  vorn::test::LogCapture logs;
  std::vector<int> shells;
  for (int i = 0; i < 3; ++i) shells.push_back(shell_pid(spawn()));
  vorn::run_exit_cleanup(app_.handle);
  vorn::run_exit_cleanup(app_.handle);
  vorn::APP_SHUTTING_DOWN.store(false);
  vorn::platform::set_spawns_refused(false);
  for (int pid : shells) EXPECT_TRUE(dies_within(pid, vorn::test::kPatience)) << pid;
  EXPECT_EQ(logs.count("INFO|app exit: stopped 3 terminal session(s)"), 1u);
  std::size_t count_lines = 0;
  for (const auto& line : logs.lines()) count_lines += line.find("terminal session(s)") != std::string::npos;
  EXPECT_EQ(count_lines, 1u);  // the second run found nothing and said nothing
  EXPECT_TRUE((*state_->sessions.lock())->empty());
}

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class TerminalIpc : public vorn::test::TempHomeTest {};

}  // namespace

TEST_F(TerminalIpc, TheProgramsEndStopsItsTerminalsAndWhatRunsInThem) {
  vorn::platform::SpawnOptions o;
  o.argv = {kHarness};
  o.cwd = home_.string();
  o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto harness = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(harness) << harness.error();
  vorn::UniqueFd in = harness->take_stdin();
  vorn::UniqueFd out = harness->take_stdout();
  std::string pending;
  auto next_line = [&]() -> json {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    return json();
  };
  auto send = [&](const json& request) {
    std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };

  std::vector<std::string> ids;
  for (int i = 1; i <= 2; ++i) {
    send({{"id", i}, {"cmd", "terminal_spawn"}, {"args", {{"cols", 80}, {"rows", 24}, {"cwd", home_.string()}}}});
    json answer;
    do answer = next_line(); while (!answer.is_null() && answer.value("id", 0) != i);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    ids.push_back(answer["ok"]);
  }
  send({{"id", 3}, {"cmd", "terminal_write"}, {"args", {{"id", ids[0]}, {"data", "sleep 300 & echo BG\n"}}}});
  std::string seen;
  while (seen.find("BG\r\n") == std::string::npos) {
    json line = next_line();
    ASSERT_FALSE(line.is_null()) << seen;
    if (line.value("event", "") == "terminal://output/" + ids[0]) seen += line["payload"].get<std::string>();
  }

  in.reset();  // the end of the input ends the program, through its exit clean-up
  auto status = harness->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  std::string log = vorn::test::read_file_text(home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log");
  EXPECT_NE(log.find("app exit: stopped 2 terminal session(s)"), std::string::npos) << log;
  // The fixture fails on any process left behind (the shells, the sleep).
}
