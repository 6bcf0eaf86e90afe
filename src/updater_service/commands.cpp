/*
 * Each command except the restart resolves the data folder and fails when there is none. Checking
 * and downloading build an updater for the call and ask it for a release; the other commands work
 * on the stored state alone. Changes to that state run as load, change, save under
 * state_cycle_lock, so that two commands cannot overwrite each other's fields. The runtime state,
 * shared between calls, holds the download flag and the boot action's result.
 */
#include "updater_service/commands.hpp"

#include <mutex>

#include "base/app_identity.hpp"
#include "base/log.hpp"
#include "ipc/record.hpp"
#include "updater_service/boot_action.hpp"
#include "updater_service/semver.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"
#include "updater_service/times.hpp"
#include "updater_service/updater.hpp"
#include "webview_recovery/window_host.hpp"

namespace vorn::updater_service {

namespace fs = std::filesystem;
using ipc::records::StagedUpdateSummary;
using ipc::records::UpdateAppliedInfo;
using ipc::records::UpdateCheckResult;
using ipc::records::UpdateDownloadResult;
using ipc::records::UpdaterStatus;

namespace {

// Stores when the check ran and how it ended (`error` none: it succeeded).
void record_check(const fs::path& dir, const std::optional<std::string>& error) {
  // Held from the load to the save; a setting stored by another command in between would otherwise
  // be lost.
  std::lock_guard<std::mutex> cycle(state_cycle_lock());
  UpdaterState state = load_updater_state(dir);
  state.last_check_at = rfc3339_utc_now();
  // A successful check passes none here and so wipes the error of an earlier one.
  state.last_error = error;
  // A failed save is only logged, so the caller still gets the result of its check.
  if (auto saved = save_updater_state(dir, state); !saved) {
    if (error) {
      VLOG_WARN(LOG_TARGET, "updater_service: failed to persist check error: {}", saved.error());
    } else {
      VLOG_WARN(LOG_TARGET, "updater_service: failed to persist last_check_at: {}", saved.error());
    }
  }
}

// Clears the download flag on every way out.
struct DownloadFlag {
  std::atomic<bool>& flag;
  ~DownloadFlag() { flag.store(false); }
};

}  // namespace

Result<fs::path> updater_data_dir(const AppHandle& app) {
  if (!app.paths().local_data) {
    return err("could not resolve app data dir: none of LOCALAPPDATA, XDG_DATA_HOME and HOME is set");
  }
  return *app.paths().local_data;
}

// A check that fails is still a successful command: the error goes into `status` and `message` and
// is stored. Only a missing data folder or an updater that cannot be built makes the command
// itself fail, and neither of those is recorded.
Result<UpdateCheckResult> updater_check(const AppHandle& app) {
  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  auto updater = build_updater(app);
  if (!updater) return err(updater.error());

  UpdateCheckResult result;
  auto checked = updater->check();
  // The outer test asks whether the check worked, the inner one whether it found a release.
  if (checked && *checked) {
    const Release& r = **checked;
    result.status = "available";
    result.version = r.version;
    result.notes = r.notes;
    result.pub_date = r.pub_date;
  } else if (checked || is_no_release_for_platform_error(checked.error())) {
    result.status = "up-to-date";
  } else {
    const std::string text = checked.error().text;
    record_check(*dir, text);
    result.status = "error";
    result.message = text;
    return result;
  }
  record_check(*dir, std::nullopt);
  return result;
}

Result<UpdateDownloadResult> updater_download(const AppHandle& app,
                                              const std::shared_ptr<UpdaterRuntimeState>& runtime) {
  // exchange sets the flag and reads its old value in one step, so of two simultaneous calls just
  // one goes on. The guard is made only after that test; a refused call would otherwise clear the
  // flag of the running download.
  if (runtime->download_in_progress.exchange(true)) return err("an update download is already in progress");
  DownloadFlag clear{runtime->download_in_progress};

  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  auto updater = build_updater(app);
  if (!updater) return err(updater.error());

  // Checks again and relies on no earlier updater_check, so the release downloaded is the one
  // found now. The outcome is not recorded as a check.
  auto checked = updater->check();
  if (!checked) {
    if (is_no_release_for_platform_error(checked.error())) return err("no update is available to download");
    return err(checked.error().text);
  }
  if (!*checked) return err("no update is available to download");
  const Release& release = **checked;

  std::uint64_t downloaded = 0;
  auto got = updater->download(release, updates_dir(*dir),
                               [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
                                 // The updater reports the size of each piece, while the event
                                 // carries the running sum: pieces of 1000 and 500 bytes send 1000
                                 // and then 1500.
                                 downloaded += piece;
                                 ipc::JsonWriter w;
                                 w.begin_object().field("downloaded", downloaded).field("total", total).end_object();
                                 app.emit_json_text(DOWNLOAD_PROGRESS_EVENT, w.take());
                               });
  if (!got) return err(got.error());

  // The event below is sent only after staging has succeeded, so a listener that then asks for the
  // state can find the update there.
  auto staged = stage_downloaded(*dir, release.version, got->file, got->sha256, release.notes);
  if (!staged) return err(staged.error());

  ipc::JsonWriter w;
  w.begin_object().field("version", staged->version).end_object();
  app.emit_json_text(STAGED_EVENT, w.take());
  return UpdateDownloadResult{staged->version};
}

Result<UpdaterStatus> updater_state(const AppHandle& app, const std::shared_ptr<UpdaterRuntimeState>& runtime) {
  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  const UpdaterState state = load_updater_state(*dir);

  UpdaterStatus out;
  {
    // The block drops the lock before the rest of the answer is built. A lock that cannot be had
    // costs only `update_applied`; the status is still returned.
    auto applied = runtime->boot_update_applied.lock();
    if (!applied) {
      VLOG_WARN(LOG_TARGET, "updater_service: boot_update_applied lock poisoned: {}", applied.error());
    } else if (**applied) {
      // The three stars go through the lock result, the guard and the optional to the earlier
      // version's text.
      out.update_applied = UpdateAppliedInfo{***applied};
    }
  }
  auto version = parse_semver(APP_VERSION);
  // Shows the parsed version in its normal form, or the raw text when it does not parse.
  out.current_version = version ? version->to_string() : std::string(APP_VERSION);
  out.auto_update = state.auto_update;
  if (state.staged) out.staged = StagedUpdateSummary{state.staged->version, state.staged->notes};
  out.last_check_at = state.last_check_at;
  out.ignored_version = state.ignored_version;
  out.last_error = state.last_error;
  return out;
}

Result<void> updater_set_auto(const AppHandle& app, bool enabled) {
  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  std::lock_guard<std::mutex> cycle(state_cycle_lock());
  UpdaterState state = load_updater_state(*dir);
  state.auto_update = enabled;
  return save_updater_state(*dir, state);
}

Result<void> updater_ignore_version(const AppHandle& app, const std::string& version) {
  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  std::lock_guard<std::mutex> cycle(state_cycle_lock());
  UpdaterState state = load_updater_state(*dir);
  // Replaces the version ignored before, as the state holds a single one.
  state.ignored_version = version;
  return save_updater_state(*dir, state);
}

Result<void> updater_clear_staged(const AppHandle& app) {
  auto dir = updater_data_dir(app);
  if (!dir) return err(dir.error());
  const UpdaterState state = load_updater_state(*dir);
  // state_cycle_lock is not taken here because clear_staged_update takes it itself and would
  // deadlock. With nothing staged the command succeeds without a change.
  if (state.staged) clear_staged_update(*dir, state.staged->file);
  return {};
}

Result<void> request_restart_for_staged_update(const AppHandle& app) {
  // Without a window host nothing happens and the command still succeeds.
  if (auto host = webview_recovery::window_host(app)) host->request_restart();
  return {};
}

}  // namespace vorn::updater_service
