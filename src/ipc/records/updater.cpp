/*
 * Writes the updater's answers, with two ways of showing a missing value. UpdateCheckResult leaves
 * the key out, while StagedUpdateSummary and UpdaterStatus write null, so swapping field and
 * field_if changes what a reader sees.
 */
#include "ipc/records/updater.hpp"

namespace vorn::ipc::records {

void UpdateCheckResult::write_json(JsonWriter& w) const {
  // With no optional set, the whole answer is {"status":"up-to-date"}.
  w.begin_object()
      .field("status", status)
      .field_if("version", version)
      .field_if("notes", notes)
      .field_if("pubDate", pub_date)
      .field_if("message", message)
      .end_object();
}

void StagedUpdateSummary::write_json(JsonWriter& w) const {
  w.begin_object().field("version", version).field("notes", notes).end_object();
}

void UpdateAppliedInfo::write_json(JsonWriter& w) const {
  w.begin_object().field("fromVersion", from_version).end_object();
}

void UpdaterStatus::write_json(JsonWriter& w) const {
  // A staged update or an applied one appears as a nested object, for example
  // "updateApplied":{"fromVersion":"1.0"}, or as null.
  w.begin_object()
      .field("currentVersion", current_version)
      .field("autoUpdate", auto_update)
      .field("staged", staged)
      .field("lastCheckAt", last_check_at)
      .field("ignoredVersion", ignored_version)
      .field("lastError", last_error)
      .field("updateApplied", update_applied)
      .end_object();
}

void UpdateDownloadResult::write_json(JsonWriter& w) const {
  w.begin_object().field("version", version).end_object();
}

}  // namespace vorn::ipc::records
