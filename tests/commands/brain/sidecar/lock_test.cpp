// test-labels: integ
// The engine's spawn lock and state file, with real processes: a race of 16
// processes on a stale lock, and the reclaim of a recorded engine that spares
// a pid that went to another program.
//
// This program is also the racing worker: started as
//   <program> --lock-worker <local data dir> <brain> <results dir>
// it takes the lock once its standard input ends (the test closes all the
// workers' inputs at once), writes "held" or "busy" to <results dir>/<pid>,
// and holds a lock it got until every worker has written its result.
#include "commands/brain/sidecar/lock.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "commands/brain/config/app_env.hpp"
#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace cfg = vorn::commands::brain::config;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The parent and the workers run the same binary, so they agree on this number. It is the count of
// workers started, of ready files awaited, and of results the holder waits for.
constexpr int RACERS = 16;
// The outcome of a race depends on timing, so it is run again with a new stale lock and an empty
// results folder each time.
constexpr int ROUNDS = 8;

// Replaces the application's environment lookup: one variable answers with the folder and every
// other name reads as unset. The folder is captured by value because the reader outlives this
// call.
void use_local_data_dir(const std::string& dir) {
  cfg::set_app_env_reader_for_test([dir](const char* name) -> std::optional<std::string> {
    if (std::strcmp(name, "VORN_APP_LOCAL_DATA_DIR") == 0) return dir;
    return std::nullopt;
  });
}

// Polled while other processes add files. A folder that does not exist yet counts as 0, and an
// error during the walk ends the count instead of throwing.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// "<results>-ready": where each worker says it is about to wait for the start.
fs::path ready_dir(const fs::path& results) { return results.string() + "-ready"; }

int lock_worker(const std::string& local, const std::string& brain, const fs::path& results) {
  use_local_data_dir(local);
  // Written before the read below, so a full set of these files means every worker has started and
  // is about to wait.
  write_file_text(ready_dir(results) / std::to_string(::getpid()), "");
  char byte;
  // Bytes are thrown away. Only the end of input, which comes when the test closes its end of the
  // pipe, or a read error lets the worker go on.
  while (::read(0, &byte, 1) > 0) {
  }
  // The guard inside this outcome owns the lock file, so the variable has to live until the
  // function returns.
  sc::SpawnLockOutcome got = sc::acquire_sidecar_spawn_lock(brain);
  const bool held = got.kind == sc::SpawnLockKind::Held;
  // One file per pid keeps the workers from overwriting each other. The holder's own file counts
  // too, so its wait ends at 16 files, not at 15.
  write_file_text(results / std::to_string(::getpid()), held ? "held" : "busy");
  // The holder keeps the lock until every racer has tried.
  if (held) vorn::test::eventually([&] { return count_files(results) >= RACERS; });
  // Returning destroys the outcome and so releases the lock. Both results exit with 0; the test
  // tells them apart by the files alone.
  return 0;
}

// A pid that no process holds any more.
std::uint32_t dead_pid() {
  vorn::platform::SpawnOptions o;
  o.argv = {"/bin/true"};
  auto c = vorn::platform::Child::spawn(o);
  EXPECT_TRUE(c);
  if (!c) return 0;
  const auto pid = static_cast<std::uint32_t>(c->pid());
  // The wait reaps the child. Without it the pid would still exist as a zombie and would not count
  // as gone.
  c->wait();
  return pid;
}

// Points the engine's data folder at a temporary one for each test, and works out the lock and
// state file paths on its own so that they can be compared with the ones the code reports.
class SpawnLock : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // Only named here, not created: tests rely on its absence to see whether the code under test
    // made anything.
    local_ = tmp_.path / "local";
    use_local_data_dir(local_.string());
  }
  void TearDown() override {
    // The reader is global to the process, so it is reset here before it can reach a later test.
    cfg::set_app_env_reader_for_test({});
    NoLeftoverProcesses::TearDown();
  }
  fs::path dir() const { return local_ / "vornbrain-sidecars"; }
  fs::path lock_file(const std::string& brain) const { return dir() / (vorn::sha1_hex(brain) + ".lock"); }
  fs::path state_file(const std::string& brain) const { return dir() / (vorn::sha1_hex(brain) + ".json"); }

  TempDir tmp_;
  fs::path local_;
};

}  // namespace

TEST_F(SpawnLock, WithoutTheLocalDataVariableEverythingIsUnguarded) {
  // Takes the place of the reader that SetUp installed. With no data folder there is no place for
  // a lock, and the start goes ahead without one instead of failing.
  cfg::set_app_env_reader_for_test([](const char*) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(sc::sidecar_state_dir(), std::nullopt);
  auto got = sc::acquire_sidecar_spawn_lock("/b");
  EXPECT_EQ(got.kind, sc::SpawnLockKind::Unguarded);
  EXPECT_FALSE(got.guard.held());
  sc::write_sidecar_state("/b", 1, 2);
  sc::reclaim_recorded_sidecar("/b");
  EXPECT_FALSE(fs::exists(local_));
}

TEST_F(SpawnLock, HeldWritesOurPidAndReleaseDeletesIt) {
  const std::string brain = "C:\\b";
  EXPECT_EQ(sc::sidecar_key_for_brain(brain), vorn::sha1_hex(brain));
  // The key is the hash of the path's exact text, with no case folding, so two spellings of one
  // folder get separate locks.
  EXPECT_NE(sc::sidecar_key_for_brain("C:\\b"), sc::sidecar_key_for_brain("c:\\b"));
  {
    // The inner block bounds the guard's life: the file has to be there inside it and gone right
    // after it.
    auto got = sc::acquire_sidecar_spawn_lock(brain);
    ASSERT_EQ(got.kind, sc::SpawnLockKind::Held);
    EXPECT_EQ(got.guard.path(), lock_file(brain));
    EXPECT_EQ(read_file_text(lock_file(brain)), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(lock_file(brain).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second start in this same process finds the owner alive.
    EXPECT_EQ(sc::acquire_sidecar_spawn_lock(brain).kind, sc::SpawnLockKind::Busy);
    // The refused attempt's outcome has already been destroyed at this point. Only a guard that
    // got the lock may delete the file.
    EXPECT_TRUE(fs::exists(lock_file(brain)));
  }
  EXPECT_FALSE(fs::exists(lock_file(brain)));
  EXPECT_EQ(sc::acquire_sidecar_spawn_lock(brain).kind, sc::SpawnLockKind::Held);
}

// Only a readable pid of a process that is gone makes a lock stale. Whatever does not parse as a
// pid counts as held and stays in place.
TEST_F(SpawnLock, LockFileContents) {
  const std::uint32_t dead = dead_pid();
  struct Case {
    std::string content;
    sc::SpawnLockKind kind;
    bool reclaimed;
  };
  // Blanks around the number and a leading plus sign are accepted. 4294967296 is one more than a
  // 32-bit pid can hold, so it is refused as unreadable and not cut down to 0.
  const std::vector<Case> cases = {
      {std::to_string(dead), sc::SpawnLockKind::Held, true},
      {" " + std::to_string(dead) + "\n", sc::SpawnLockKind::Held, true},
      {"+" + std::to_string(dead), sc::SpawnLockKind::Held, true},
      {std::to_string(::getpid()) + "\r\n", sc::SpawnLockKind::Busy, false},
      {"", sc::SpawnLockKind::Busy, false},
      {"-1", sc::SpawnLockKind::Busy, false},
      {"12ab", sc::SpawnLockKind::Busy, false},
      {"4294967296", sc::SpawnLockKind::Busy, false},
  };
  for (const auto& c : cases) {
    // The content is part of the brain path, so each case hashes to a lock file of its own.
    const std::string brain = "/brain/" + c.content;
    write_file_text(lock_file(brain), c.content);
    LogCapture log;
    // Kept in a variable so that the lock is still held when the file is read back below.
    auto got = sc::acquire_sidecar_spawn_lock(brain);
    EXPECT_EQ(got.kind, c.kind) << "'" << c.content << "'";
    if (c.reclaimed) {
      EXPECT_TRUE(log.has("WARN|brain sidecar spawn lock: reclaiming a stale lock (owner pid " + std::to_string(dead) +
                          " is gone) for '" + brain + "'"));
      EXPECT_EQ(read_file_text(lock_file(brain)), std::to_string(::getpid()));
    } else {
      EXPECT_EQ(read_file_text(lock_file(brain)), c.content);  // left in place
    }
  }
}

TEST_F(SpawnLock, SixteenProcessesRacingAStaleLockNeverBothHoldIt) {
  const std::string brain = (tmp_.path / "brain").string();
  // The real path of this test program, which is started again as the worker.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < ROUNDS; ++round) {
    // A new folder per round, since the handshake counts files: leftovers from the last round
    // would satisfy it at once.
    const fs::path results = tmp_.path / ("round-" + std::to_string(round));
    fs::create_directories(results);
    fs::create_directories(dir());
    // The lock starts out stale, so all the workers compete to reclaim it and not just to create a
    // missing file.
    write_file_text(lock_file(brain), std::to_string(dead_pid()));
    std::vector<vorn::platform::Child> workers;
    std::vector<vorn::UniqueFd> inputs;
    for (int i = 0; i < RACERS; ++i) {
      vorn::platform::SpawnOptions o;
      // With the program name these are five arguments, the count main checks for.
      o.argv = {self, "--lock-worker", local_.string(), brain, results.string()};
      o.stdin_mode = vorn::platform::StdinMode::Pipe;
      o.stdout_mode = vorn::platform::OutputMode::Null;
      o.stderr_mode = vorn::platform::OutputMode::Null;
      auto c = vorn::platform::Child::spawn(o);
      ASSERT_TRUE(c) << c.error();
      // Holding the write end keeps the worker blocked in its read. It is taken before the child
      // is moved into the list.
      inputs.push_back(c->take_stdin());
      workers.push_back(std::move(*c));
    }
    // Every worker is up and waiting (about to block reading its input),
    // then all go at once.
    EXPECT_TRUE(vorn::test::eventually([&] { return count_files(ready_dir(results)) >= RACERS; }));
    // Closes every pipe in one go. Nothing was ever written to them; the end of input is the start
    // signal.
    inputs.clear();
    for (auto& w : workers) {
      auto st = w.wait_for(vorn::test::kPatience);
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->success());
    }
    int held = 0, busy = 0;
    for (const auto& e : fs::directory_iterator(results)) {
      const std::string r = read_file_text(e.path());
      held += r == "held";
      busy += r == "busy";
    }
    // Checked together with the busy count, this also catches a worker that wrote no result: 1
    // held and 15 busy must add up to all 16.
    EXPECT_EQ(held, 1) << "round " << round;
    EXPECT_EQ(busy, RACERS - 1) << "round " << round;
    EXPECT_FALSE(fs::exists(lock_file(brain)));  // the holder let it go
  }
}

TEST(SidecarStateRecord, ReadAndWriteForms) {
  EXPECT_EQ(sc::serialise_sidecar_state_record({4120, 37990}), "{\"pid\":4120,\"port\":37990}");
  // Fields are matched by name, so the swapped order still gives pid 2 and port 1. An unknown
  // field and a final newline are tolerated.
  auto r = sc::parse_sidecar_state_record("{\"port\":1, \"extra\":[], \"pid\":2}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (sc::SidecarStateRecord{2, 1}));
  // Each refused text has one defect: no port, a port above 65535, a negative pid, a repeated key,
  // text after the object.
  EXPECT_FALSE(sc::parse_sidecar_state_record("{\"pid\":1}"));
  EXPECT_FALSE(sc::parse_sidecar_state_record("{\"pid\":1,\"port\":70000}"));
  EXPECT_FALSE(sc::parse_sidecar_state_record("{\"pid\":-1,\"port\":1}"));
  EXPECT_FALSE(sc::parse_sidecar_state_record("{\"pid\":1,\"pid\":1,\"port\":1}"));
  EXPECT_FALSE(sc::parse_sidecar_state_record("{\"pid\":1,\"port\":1} x"));
}

TEST_F(SpawnLock, WriteSidecarStateRecordsThePidAndPort) {
  // Nothing in the fixture made the folder, so the write has to create it.
  sc::write_sidecar_state("/b", 4120, 37990);
  EXPECT_EQ(read_file_text(state_file("/b")), "{\"pid\":4120,\"port\":37990}");
  EXPECT_EQ(sc::sidecar_state_file_path("/b"), state_file("/b"));
}

TEST_F(SpawnLock, ReclaimLeavesBadRecordsAndDeletesDeadOnes) {
  // One record is cut off and the other is valid JSON without a port. Neither names an engine, so
  // both files are left alone.
  write_file_text(state_file("/bad"), "{\"pid\":1");
  write_file_text(state_file("/noport"), "{\"pid\":1}");
  sc::reclaim_recorded_sidecar("/bad");
  sc::reclaim_recorded_sidecar("/noport");
  EXPECT_TRUE(fs::exists(state_file("/bad")));
  EXPECT_TRUE(fs::exists(state_file("/noport")));
  // A complete record whose process is gone is deleted without a log line, as nothing had to be
  // killed.
  sc::write_sidecar_state("/dead", dead_pid(), 5000);
  LogCapture log;
  sc::reclaim_recorded_sidecar("/dead");
  EXPECT_FALSE(fs::exists(state_file("/dead")));
  EXPECT_TRUE(log.lines().empty());
}

namespace {

// A process whose command line reads like the engine's:
// /bin/sh <dir>/vornbrain.js serve --port <port>
vorn::platform::Child start_engine_lookalike(const fs::path& dir, std::uint16_t port) {
  const fs::path script = dir / "vornbrain.js";
  // The background sleep gives the shell a child, so there is a tree to kill, and the wait keeps
  // the shell itself running.
  write_file_text(script, "sleep 60 &\nwait\n");
  vorn::platform::SpawnOptions o;
  o.argv = {"/bin/sh", script.string(), "serve", "--port", std::to_string(port)};
  auto c = vorn::platform::Child::spawn(o);
  EXPECT_TRUE(c) << c.error();
  // Wait until the shell has started its sleep (the tree exists).
  const std::string pid = std::to_string(c->pid());
  EXPECT_TRUE(vorn::test::eventually([&] {
    auto info = vorn::platform::read_process_info(static_cast<std::uint32_t>(c->pid()));
    // Five arguments show that the shell's command line is in place; a non-empty children list
    // shows that the sleep has started.
    return info && info->cmdline.size() == 5 &&
           !read_file_text("/proc/" + pid + "/task/" + pid + "/children").empty();
  }));
  // The caller now owns the process and has to see it ended.
  return std::move(*c);
}

// Sets the access time as well as the modification time, in whole seconds.
void set_mtime(const fs::path& file, std::int64_t unix_secs) {
  timeval times[2] = {{static_cast<time_t>(unix_secs), 0}, {static_cast<time_t>(unix_secs), 0}};
  ::utimes(file.c_str(), times);
}

}  // namespace

TEST_F(SpawnLock, ReclaimKillsTheRecordedEngineWithItsTree) {
  auto engine = start_engine_lookalike(tmp_.path, 4321);
  const auto pid = static_cast<std::uint32_t>(engine.pid());
  sc::write_sidecar_state("/live", pid, 4321);
  LogCapture log;
  sc::reclaim_recorded_sidecar("/live");
  // The shell is this test's own child, so its exit status is collected here. The limit is far
  // below the script's 60 seconds, so a natural end cannot pass for a kill.
  auto st = engine.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(fs::exists(state_file("/live")));
  EXPECT_TRUE(log.has("WARN|brain sidecar: reclaiming a live sidecar (pid=" + std::to_string(pid) +
                      ", port=4321) recorded for '/live' \u2014 tree-killing before spawning a fresh one"));
}

TEST_F(SpawnLock, ReclaimSparesAPidThatIsNotTheRecordedEngine) {
  struct Case {
    std::string name;
    std::uint16_t running_port;  // the port on the process's command line
    std::uint16_t recorded_port;
    bool record_older_than_process;
  };
  // In the first case only the port differs, 4321 running against 4322 recorded. In the second the
  // ports agree and only the times show that the pid was reused.
  const std::vector<Case> cases = {
      {"another program's pid (other port)", 4321, 4322, false},
      {"a process started after the record was written", 4321, 4321, true},
  };
  for (const auto& c : cases) {
    auto other = start_engine_lookalike(tmp_.path, c.running_port);
    const auto pid = static_cast<std::uint32_t>(other.pid());
    sc::write_sidecar_state("/spare", pid, c.recorded_port);
    // The record was written just now, after the process started. Moving it back an hour makes the
    // process younger than its record.
    if (c.record_older_than_process) set_mtime(state_file("/spare"), ::time(nullptr) - 3600);
    LogCapture log;
    sc::reclaim_recorded_sidecar("/spare");
    // An empty result means the process had not ended within the 300 ms. The record is deleted all
    // the same, since it no longer describes an engine.
    EXPECT_FALSE(other.wait_for(std::chrono::milliseconds(300))) << c.name;  // still running
    EXPECT_FALSE(fs::exists(state_file("/spare"))) << c.name;
    EXPECT_FALSE(log.has("WARN|brain sidecar: reclaiming a live sidecar (pid=" + std::to_string(pid) + ", port=" +
                         std::to_string(c.recorded_port) + ") recorded for '/spare' \u2014 tree-killing before "
                         "spawning a fresh one"))
        << c.name;
    // The reclaim spared this process, so the test ends it and its sleep before the next case.
    other.kill_tree_and_reap();
  }
}

TEST(RecordedEngine, TheCommandLineMustBeTheEngineServingThatPort) {
  vorn::platform::ProcessInfo p;
  p.uid = ::getuid();
  p.start_unix_ms = 1000;
  // Changes only the command line and keeps the other fields of p, so the later change of uid
  // applies to the last check.
  auto with = [&](std::vector<std::string> cmd) {
    p.cmdline = std::move(cmd);
    return p;
  };
  EXPECT_TRUE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "--port", "7"}), 7, 1000));
  EXPECT_TRUE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "--port", "7"}), 7, 0));  // slack
  // The process starts at 1000 ms. A record time of 0, one second earlier, is still accepted
  // above; at -5000 the gap is six seconds and the match is refused.
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "--port", "7"}), 7, -5000));
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "--port", "8"}), 7, 1000));
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "search", "--port", "7"}), 7, 1000));
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/other.js", "serve", "--port", "7"}), 7, 1000));
  // All the right words are present, but the port has to come directly after its option.
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "7", "--port"}), 7, 1000));
  // Everything matches except the owner: a process of another user is not taken for the engine.
  p.uid = ::getuid() + 1;
  EXPECT_FALSE(sc::is_recorded_engine(with({"node", "/r/vornbrain.js", "serve", "--port", "7"}), 7, 1000));
}

int main(int argc, char** argv) {
  // Checked before the test framework starts, so a worker runs no tests and its arguments are not
  // parsed as test options.
  if (argc == 5 && std::strcmp(argv[1], "--lock-worker") == 0) return lock_worker(argv[2], argv[3], argv[4]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
