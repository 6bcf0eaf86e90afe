/*
 * Turns journal rows into small mission records, compares them with the worktree folders of each
 * live project root, and removes the folders nobody needs any more. A run gathers the roots, takes
 * the journal lock, loads the missions once and then handles one root after another, adding up the
 * counts. When in doubt it keeps the folder: unreadable mission data, an open mission or an
 * unanswered git status each block a removal. The loop at the end repeats such runs and logs each
 * outcome.
 */
#include "commands/worktree_sweep/sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "commands/git/runner.hpp"
#include "commands/git/worktree.hpp"
#include "commands/journal/dashboards.hpp"
#include "commands/git/worktree_cleanup.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "ipc/path_guard.hpp"

namespace vorn::commands::worktree_sweep {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::commands::worktree_sweep";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string join(const std::string& base, std::string_view part) {
  if (base.empty() || base.back() == '/') return base + std::string(part);
  return base + "/" + std::string(part);
}

// The sub-folders of `folder` (links followed) whose names are valid UTF-8,
// in the order the file system lists them; nothing when it cannot be listed.
std::vector<std::string> sub_folders(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry that disappears between the listing and this check fails stat and is passed over.
    if (::stat(join(folder, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!utf8_valid(name)) continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// Each folder takes one of three ways: missions matching its name decide it alone; failing that,
// an open mission whose id starts the name keeps it; failing that, git status decides.
SweepSummary sweep_root(const std::string& root, const std::vector<SweepMission>& missions, const Clock& clock) {
  SweepSummary s;
  const std::string folder = git::mission_worktrees_parent(root);
  // The names are collected in full before the loop starts, so removing folders does not disturb a
  // directory still being read.
  for (const auto& name : sub_folders(folder)) {
    ++s.scanned;
    const std::string path = join(folder, name);
    std::vector<const SweepMission*> matches;
    for (const auto& m : missions) {
      if (mission_matches_worktree_dir(name, m)) matches.push_back(&m);
    }
    // Several missions can share one branch, and a single open one among them keeps the folder.
    if (!matches.empty()) {
      bool all_closed = true;
      for (const auto* m : matches) all_closed = all_closed && mission_closed(*m);
      if (!all_closed) continue;
      const auto& first = *matches.front();
      VLOG_INFO(LOG_TARGET, "worktree_sweep: reclaiming worktree '{}' — mission '{}' is archived", path,
                first.mission_id);
      // The worktree value is present here, because a mission without one never matches a folder.
      // The missions come newest update first, so the front match is the most recently updated.
      worktree_cleanup::cleanup_worktree_and_branch(root, path, *first.worktree, clock);
      ++s.reclaimed;
      continue;
    }
    bool claimed = false;
    for (const auto& m : missions) {
      // The dash keeps ids apart: an open mission "m1" claims "m1-fix" but not "m10-fix". This
      // covers missions whose recorded branch is absent or does not give this folder name.
      if (name.starts_with(fmt::format("{}-", m.mission_id)) && !mission_closed(m)) {
        claimed = true;
        break;
      }
    }
    if (claimed) continue;
    auto status = git::run_git(path, {"status", "--porcelain"});
    // Porcelain output is empty for a clean tree, so any text means changes. A git call that could
    // not run or that failed counts the same way, because removal needs proof that nothing would
    // be lost.
    if (!status || !status->success() || !status->out.empty()) {
      VLOG_WARN(LOG_TARGET,
                "worktree_sweep: leaving orphan worktree '{}' alone — no matching mission record AND uncommitted "
                "changes present (or unverifiable)",
                path);
      ++s.dirty_orphans;
      continue;
    }
    VLOG_INFO(LOG_TARGET, "worktree_sweep: reclaiming clean orphan worktree '{}' — no matching mission record", path);
    // A failed removal is only logged and the loop goes on; a folder still there is examined again
    // on the next run.
    if (auto removed = worktree_cleanup::remove_worktree_with_retry(root, path, clock); removed) {
      ++s.orphans_removed;
    } else {
      VLOG_WARN(LOG_TARGET, "worktree_sweep: failed to remove orphan '{}': {}", path, removed.error());
    }
  }
  return s;
}

}  // namespace

// The JSON data takes precedence over the status column, field by field, and a field of the wrong
// type is ignored. Text that does not parse yields a discarded value instead of an exception, so
// the mission stays unarchived and without a branch: it can still claim a folder by its id but can
// never release one.
SweepMission sweep_mission_from_row(const journal::MissionRow& row) {
  SweepMission m;
  m.mission_id = row.mission_id;
  m.status = row.status;
  auto data = nlohmann::json::parse(row.data, nullptr, /*allow_exceptions=*/false);
  if (data.is_object()) {
    if (auto it = data.find("status"); it != data.end() && it->is_string()) m.status = it->get<std::string>();
    if (auto it = data.find("archived"); it != data.end() && it->is_boolean()) m.archived = it->get<bool>();
    if (auto it = data.find("worktree"); it != data.end() && it->is_string()) m.worktree = it->get<std::string>();
  }
  return m;
}

// For example "fix/é1" becomes "fix--1": the slash gives one dash and the two bytes of "é" give
// one more.
std::string sanitize_worktree_key(std::string_view text) {
  std::string out;
  std::string decoded = utf8_lossy(text);
  for (std::size_t i = 0; i < decoded.size();) {
    auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b);
      out += (is_ascii_alnum(c) || c == '_' || c == '-') ? c : '-';
      ++i;
      continue;
    }
    // One "-" for the whole multi-byte character.
    std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    // The lead byte gives the length: 0xC3 shifted right by 5 is 0x6, so two bytes are skipped.
    // This relies on the decoding above having left well-formed UTF-8; otherwise the step could
    // land inside a character.
    out += '-';
    i += len;
  }
  return out;
}

bool mission_matches_worktree_dir(std::string_view dir_name, const SweepMission& mission) {
  if (!mission.worktree) return false;
  // The worktree folder keeps the branch's non-ASCII letters, which the key
  // turns into "-": a folder named either way is the mission's.
  return sanitize_worktree_key(*mission.worktree) == dir_name || git::worktree_dir_name(*mission.worktree) == dir_name;
}

// Both conditions are needed: a "done" mission that is not archived still counts as open, and so
// does an archived one with any other status.
bool mission_closed(const SweepMission& mission) {
  return mission.archived &&
         (mission.status == "done" || mission.status == "failed" || mission.status == "cancelled");
}

Result<SweepSummary> worktree_sweep(journal::Db& db, const std::vector<std::string>& roots, const Clock& clock) {
  // Every mission of every project, newest update first: a mission of one
  // project can claim a folder of another.
  auto rows = journal::journal_missions_current_inner(db, std::nullopt);
  // Stopping here matters: going on with an empty mission list would make every folder look
  // unclaimed, and the clean ones would be removed.
  if (!rows) return err(rows.error());
  std::vector<SweepMission> missions;
  missions.reserve(rows->size());
  for (const auto& row : *rows) missions.push_back(sweep_mission_from_row(row));
  SweepSummary total;
  for (const auto& root : roots) {
    auto s = sweep_root(root, missions, clock);
    total.scanned += s.scanned;
    total.reclaimed += s.reclaimed;
    total.orphans_removed += s.orphans_removed;
    total.dirty_orphans += s.dirty_orphans;
  }
  return total;
}

Result<SweepSummary> worktree_sweep_blocking(ProjectRegistry* registry, journal::JournalState& journal,
                                             const Clock& clock) {
  std::vector<std::string> roots;
  if (registry != nullptr) {
    // The registry lock ends with this block, before the journal lock is taken, so the two are not
    // held together. Without a registry or its lock there are no roots, and the run ends with zero
    // counts unless the journal fails.
    if (auto l = registry->inner.lock(); l) {
      for (const auto& e : (*l)->open) {
        // A root that is no longer the folder that was registered (gone, or
        // now a link) is not swept: its worktrees may be another project's.
        auto live = ipc::live_project_root(e.root);
        if (!live) {
          VLOG_WARN(LOG_TARGET, "worktree_sweep: skipping project root '{}': {}", e.root, live.error());
          continue;
        }
        roots.push_back(std::move(*live));
      }
    }
  }
  // Held until the last folder has been handled: no mission event is written
  // between the query and the removals it decides.
  auto db = journal.db.lock();
  if (!db) return errf("worktree_sweep: journal lock failed: {}", db.error());
  return worktree_sweep(**db, roots, clock);
}

void log_sweep_outcome(const Result<SweepSummary>& outcome) {
  if (!outcome) {
    VLOG_WARN(LOG_TARGET, "worktree_sweep: run failed: {}", outcome.error());
    return;
  }
  VLOG_INFO(LOG_TARGET,
            "worktree_sweep: scanned {} worktree(s), reclaimed {} archived, {} clean orphan(s), left {} dirty "
            "orphan(s) alone",
            outcome->scanned, outcome->reclaimed, outcome->orphans_removed, outcome->dirty_orphans);
}

void worktree_sweep_task(AppHandle app, std::shared_ptr<journal::JournalState> journal, const Clock& clock,
                         std::stop_token stop, Runtime& rt) {
  clock.sleep(std::chrono::milliseconds(SWEEP_START_DELAY_MS));
  while (!stop.stop_requested()) {
    // There are two layers of failure: the outer result tells whether the job ran, the inner one
    // whether the sweep worked. Both are logged and neither ends the loop. The registry is looked
    // up again for each run, and the local pointer keeps it alive during the sweep.
    auto outcome = rt.run_blocking_value<Result<SweepSummary>>([&]() -> Result<SweepSummary> {
      auto registry = app.try_state<ProjectRegistry>();
      return worktree_sweep_blocking(registry.get(), *journal, clock);
    });
    if (!outcome) {
      VLOG_WARN(LOG_TARGET, "worktree_sweep: background task join error: {}", outcome.error());
    } else {
      log_sweep_outcome(*outcome);
    }
    // A stop request is noticed only once this sleep returns.
    clock.sleep(std::chrono::milliseconds(SWEEP_INTERVAL_MS));
  }
}

// The job gets its own copy of the clock, while the runtime is held by reference and must outlive
// the loop.
void spawn_worktree_sweep_task(AppHandle app, std::shared_ptr<journal::JournalState> journal, const Clock& clock,
                               Runtime& rt) {
  // The loop only waits between runs; it waits on a thread of the blocking
  // pool so that no runtime worker is held for a day.
  rt.spawn_blocking([app = std::move(app), journal = std::move(journal), clock, &rt]() mutable {
    // A default-made stop token never reports a request, so this loop has no end of its own.
    worktree_sweep_task(std::move(app), std::move(journal), clock, std::stop_token{}, rt);
  });
}

}  // namespace vorn::commands::worktree_sweep
