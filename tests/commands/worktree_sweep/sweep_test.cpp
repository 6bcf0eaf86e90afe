// test-labels: integ
// The worktree sweep on real repositories and a real journal file.
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/git/worktree.hpp"
#include "commands/journal/store.hpp"
#include "commands/worktree_sweep/sweep.hpp"
#include "base/log.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"

namespace vorn::commands::worktree_sweep {
namespace {
namespace fs = std::filesystem;
using test::git_ok;
using test::git_run;

// Runs the blocking worktree sweep against real git repositories and a journal on disk, then
// checks which folders and branches survive. A typical test creates worktrees through the git
// command, writes mission rows that claim some of them, sweeps, and compares the returned
// counters, the file system, the branches and the log. The fixture's log sink appends to a store
// guarded by a mutex, which the tests search by whole line or by fragment. Rows must be in the
// journal before the sweep starts, since they decide whether a folder is kept, reclaimed with its
// branch, or treated as an orphan.
struct Captured {
  std::mutex m;
  std::vector<std::pair<log::Level, std::string>> lines;
  bool has(log::Level level, const std::string& text) {
    std::lock_guard g(m);
    for (const auto& [l, t] : lines) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  // Counts lines, not occurrences: the comparison with npos adds 0 or 1 per line. A result of 0
  // for a folder's path shows that the log never mentioned it.
  std::size_t count_with(const std::string& part) {
    std::lock_guard g(m);
    std::size_t n = 0;
    for (const auto& [l, t] : lines) n += t.find(part) != std::string::npos;
    return n;
  }
};

class SweepTest : public test::MissionRepoTest {
 protected:
  void SetUp() override {
    MissionRepoTest::SetUp();
    {
      // The lock lives only in this inner block, so the registry is free again before a test hands
      // it to the sweep.
      auto l = registry.inner.lock();
      project_id = (*l)->open.front().id;
    }
    journal = journal::open_journal(tmp.path() / "data");
    // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body but still
    // runs TearDown.
    ASSERT_TRUE(journal->persistent);
    // The sink holds a pointer to this fixture, so it must not outlive it; TearDown replaces it.
    // The message is copied into a string because the captured line is read long after the
    // callback has returned.
    log::install([this](const log::Record& r) {
      std::lock_guard g(logs.m);
      logs.lines.emplace_back(r.level, std::string(r.message));
    }, log::Level::Debug);
    // Time stands still at 0 and sleeping returns at once, so code that waits through this clock
    // costs the tests no real time.
    clock.now_ms = [] { return std::int64_t{0}; };
    clock.sleep = [](std::chrono::milliseconds) {};
  }
  void TearDown() override {
    // The sink goes first, because it writes into members of this object.
    log::install({});
    NoLeftoverProcesses::TearDown();
  }
  // Returns the new worktree's path. A helper that returns a value cannot use ASSERT, so a failure
  // is recorded and the caller goes on with an empty string.
  std::string create(const std::string& branch) {
    auto r = git::agent_create_worktree(registry, repo.string(), branch, std::nullopt, std::nullopt, clock);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }
  // Writes one mission row. The tests call it again with the same id to move a mission to a new
  // state, relying on INSERT OR REPLACE. An empty `project` means the registered one. The journal
  // stays locked until the method returns, so the row is complete before the next sweep begins.
  void mission(const std::string& id, const std::string& status, bool archived, const std::string& branch,
               std::int64_t updated, const std::string& project = "") {
    auto db = journal->db.lock();
    ASSERT_TRUE(db.has_value());
    // Doubled braces are literal ones in fmt: "done", true and "agent/M12-fix" give
    // {"status":"done","archived":true,"worktree":"agent/M12-fix"}.
    auto data = fmt::format(R"({{"status":"{}","archived":{},"worktree":"{}"}})", status, archived, branch);
    auto sql = fmt::format("INSERT OR REPLACE INTO missions_current VALUES ('{}', '{}', '{}', '{}', {})", id,
                           project.empty() ? project_id : project, status, data, updated);
    ASSERT_TRUE((**db).exec(sql.c_str()));
  }
  bool branch_exists(const std::string& b) {
    // The full refs/heads/ name keeps a tag or remote branch of the same name from counting; with
    // --quiet, a missing ref shows only in the exit code.
    return git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}).code == 0;
  }

  std::string project_id;
  std::shared_ptr<journal::JournalState> journal;
  Captured logs;
  Clock clock;
};

TEST_F(SweepTest, NothingToSweepStillLogsTheSummary) {
  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  log_sweep_outcome(s);
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "worktree_sweep: scanned 0 worktree(s), reclaimed 0 archived, 0 clean orphan(s), left 0 dirty "
                       "orphan(s) alone"));
  // A registry without projects is a success with zero counts, not an error.
  ProjectRegistry none;
  auto empty = worktree_sweep_blocking(&none, *journal, clock);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scanned, 0u);
}

// Each folder stands for one outcome. M12 is archived and done, so it is reclaimed; M13 is
// archived but running and M14 is done but not archived, so both stay. M20 and M21 have no mission
// row and differ only in an uncommitted file.
TEST_F(SweepTest, ReclaimsClosedMissionsAndCleanOrphansOnly) {
  auto done = create("agent/M12-fix");
  mission("M12", "done", true, "agent/M12-fix", 10);
  auto running = create("agent/M13-api");
  mission("M13", "running", true, "agent/M13-api", 11);
  auto unarchived = create("agent/M14-doc");
  mission("M14", "done", false, "agent/M14-doc", 12);
  auto clean_orphan = create("agent/M20-old");
  auto dirty_orphan = create("agent/M21-wip");
  test::write_file(fs::path(dirty_orphan), "wip.txt", "unsaved\n");
  // The M7 row names a different branch, so only the id at the start of the folder name ties this
  // folder to its mission.
  auto claimed = create("M7-scratch");
  mission("M7", "running", false, "other/branch", 13);
  // A regular file beside the worktrees must not be counted: the six scanned entries below are the
  // six created folders.
  test::write_file(repo / ".vorn/worktrees", "plain-file", "x");

  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->scanned, 6u);
  EXPECT_EQ(s->reclaimed, 1u);
  EXPECT_EQ(s->orphans_removed, 1u);
  EXPECT_EQ(s->dirty_orphans, 1u);

  EXPECT_FALSE(fs::exists(done));
  // The branch goes together with a reclaimed mission's folder, unlike the branch of an orphan.
  EXPECT_FALSE(branch_exists("agent/M12-fix"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "worktree_sweep: reclaiming worktree '" + done + "' — mission 'M12' is archived"));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(unarchived));
  EXPECT_TRUE(fs::exists(claimed));
  EXPECT_FALSE(fs::exists(clean_orphan));
  EXPECT_TRUE(branch_exists("agent/M20-old"));  // an orphan's branch stays
  EXPECT_TRUE(logs.has(log::Level::Info, "worktree_sweep: reclaiming clean orphan worktree '" + clean_orphan +
                                             "' — no matching mission record"));
  EXPECT_TRUE(fs::exists(dirty_orphan));
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "worktree_sweep: leaving orphan worktree '" + dirty_orphan +
                           "' alone — no matching mission record AND uncommitted changes present (or unverifiable)"));
  EXPECT_EQ(logs.count_with(unarchived), 0u);
  EXPECT_EQ(logs.count_with(running), 0u);

  // Once M7 is archived and finished, its scratch folder is an orphan; once
  // the dirty orphan is clean it goes too.
  mission("M7", "done", true, "other/branch", 14);
  fs::remove(fs::path(dirty_orphan) / "wip.txt");
  // Counters start afresh with each sweep: the 2 below are M7-scratch and M21, without the orphan
  // removed by the first sweep.
  s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->orphans_removed, 2u);
  EXPECT_FALSE(fs::exists(claimed));
  EXPECT_FALSE(fs::exists(dirty_orphan));
  EXPECT_TRUE(branch_exists("agent/M21-wip"));
}

TEST_F(SweepTest, ARootThatIsNoLongerTheRegisteredFolderIsNotSwept) {
  auto orphan = create("agent/M20-old");
  // The registered folder moved away and a link took its name.
  const fs::path moved = tmp.path() / "repo-moved";
  fs::rename(repo, moved);
  fs::create_directory_symlink(moved, repo);
  // The relative part is computed on the text of the paths alone, so it still works now that
  // `repo` is a link. It is then applied to the folder's new place.
  const fs::path orphan_now = moved / fs::path(orphan).lexically_relative(repo);
  ASSERT_TRUE(fs::exists(orphan_now));

  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  // The link leads to the same files, yet nothing is scanned: the root is compared with the folder
  // that was registered, and a mismatch skips the whole project with a warning.
  EXPECT_EQ(s->scanned, 0u);
  EXPECT_TRUE(fs::exists(orphan_now));
  EXPECT_TRUE(logs.has(log::Level::Warn, "worktree_sweep: skipping project root '" + repo.string() +
                                             "': project root '" + repo.string() +
                                             "' is no longer the folder that was registered: it now resolves to '" +
                                             moved.string() + "'"));
}

TEST_F(SweepTest, AFolderThatKeepsTheBranchsLettersIsTheMissions) {
  auto wt = create("agent/M15-été");
  // The slash becomes a dash while the accented letters stay. If the sweep derived another name
  // from the branch, this clean folder would look like an orphan.
  ASSERT_EQ(fs::path(wt).filename(), "agent-M15-été");
  mission("M15", "running", false, "agent/M15-été", 10);
  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->orphans_removed, 0u);
  EXPECT_TRUE(fs::exists(wt));  // clean, but a running mission's

  mission("M15", "done", true, "agent/M15-été", 11);
  s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  // Counting as reclaimed, with the branch deleted below, shows that the folder was matched to its
  // mission; an orphan's branch would have stayed.
  EXPECT_EQ(s->reclaimed, 1u);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(branch_exists("agent/M15-été"));
}

TEST_F(SweepTest, MissionsOfAnyProjectClaimAFolder) {
  // Journaled under another project id (or an id the registry changed since).
  auto live = create("agent/M14-y");
  mission("M14", "running", false, "agent/M14-y", 10, "another-project");
  auto done = create("agent/M30-x");
  mission("M30", "done", true, "agent/M30-x", 11, "another-project");
  // Claimed through the id in its name only, as the row names another branch; that must work
  // across projects too.
  auto scratch = create("M31-scratch");
  mission("M31", "running", false, "other/branch", 12, "another-project");
  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->scanned, 3u);
  EXPECT_EQ(s->reclaimed, 1u);
  EXPECT_EQ(s->orphans_removed, 0u);
  EXPECT_TRUE(fs::exists(live));  // clean, but a running mission's
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_EQ(logs.count_with(live), 0u);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_FALSE(branch_exists("agent/M30-x"));
}

TEST_F(SweepTest, TwoMissionsOnOneFolderMustBothBeClosed) {
  auto wt = create("agent/M40-x");
  mission("M40", "done", true, "agent/M40-x", 10);
  // Archived but still running, so M41 is not closed and keeps the folder, although M40 alone
  // would allow its removal.
  mission("M41", "running", true, "agent.M40-x", 20);  // the same folder key
  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reclaimed, 0u);
  EXPECT_TRUE(fs::exists(wt));
  // A cancelled mission counts as closed, just like a done one.
  mission("M41", "cancelled", true, "agent.M40-x", 20);
  s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reclaimed, 1u);
  EXPECT_FALSE(fs::exists(wt));
  // The newest mission is the one named; its branch does not belong to the
  // folder, so no branch is deleted.
  EXPECT_TRUE(logs.has(log::Level::Info, "worktree_sweep: reclaiming worktree '" + wt + "' — mission 'M41' is archived"));
  EXPECT_TRUE(branch_exists("agent/M40-x"));
}

TEST_F(SweepTest, TheJournalWaitsUntilTheLastFolderIsHandled) {
  auto wt = create("agent/M50-x");
  mission("M50", "done", true, "agent/M50-x", 10);
  // The reclaim line is logged right before the git work starts, on the
  // sweeping thread. Another thread asks for the journal then: it gets it
  // only once the sweep has let go, so after the folder is gone.
  std::optional<bool> folder_there_when_taken;
  std::thread prober;
  // This replaces the fixture's sink, so `logs` receives nothing from here on. Other messages are
  // passed over, because assigning to a thread that is still joinable would end the program.
  log::install([&](const log::Record& r) {
    if (!std::string_view(r.message).starts_with("worktree_sweep: reclaiming worktree")) return;
    // The prober shares ownership of the promise, since it may fulfil it long after this callback
    // has given up waiting and returned.
    auto taken = std::make_shared<std::promise<void>>();
    auto got = taken->get_future();
    prober = std::thread([&, taken] {
      auto db = journal->db.lock();
      folder_there_when_taken = fs::exists(wt);
      taken->set_value();
    });
    // A free journal is taken at once; a held one not before the sweep ends.
    got.wait_for(std::chrono::seconds(2));
  });
  auto s = worktree_sweep_blocking(&registry, *journal, clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(prober.joinable());
  // Joining comes before the read below, as the prober writes that variable without a lock.
  prober.join();
  ASSERT_TRUE(folder_there_when_taken.has_value());
  EXPECT_FALSE(*folder_there_when_taken);
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(SweepTest, TaskWaitsThenRunsDaily) {
  std::mutex m;
  std::vector<std::int64_t> waits;
  std::stop_source stop;
  Clock c;
  c.now_ms = [] { return std::int64_t{0}; };
  // Records each wait and asks for a stop on the third. The order is therefore wait, sweep, wait,
  // sweep, wait, stop, which gives two summaries for three waits.
  c.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard g(m);
    waits.push_back(d.count());
    if (waits.size() == 3) stop.request_stop();
  };
  auto states = std::make_shared<StateRegistry>();
  auto reg = std::make_shared<ProjectRegistry>();
  test::register_root(*reg, repo);
  states->manage(reg);
  AppHandle app(states, std::make_shared<AppPaths>(), {});
  Runtime rt;
  worktree_sweep_task(app, journal, c, stop.get_token(), rt);
  // The first wait is 5 minutes (300,000 ms), the later ones 24 hours (86,400,000 ms).
  EXPECT_EQ(waits, (std::vector<std::int64_t>{300'000, 86'400'000, 86'400'000}));
  EXPECT_EQ(logs.count_with("worktree_sweep: scanned 0 worktree(s)"), 2u);
}

}  // namespace
}  // namespace vorn::commands::worktree_sweep
