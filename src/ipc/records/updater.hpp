#pragma once
// Records of the updater commands.
#include <optional>
#include <string>

#include "ipc/record.hpp"

namespace vorn::ipc::records {

// The four optional keys are left out when absent.
struct UpdateCheckResult {
  std::string status;  // "up-to-date", "available" or "error"
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // "pubDate"
  std::optional<std::string> message;

  void write_json(JsonWriter& w) const;
};

struct StagedUpdateSummary {
  std::string version;
  std::optional<std::string> notes;  // null when absent

  void write_json(JsonWriter& w) const;
};

struct UpdateAppliedInfo {
  std::string from_version;  // "fromVersion"

  void write_json(JsonWriter& w) const;
};

// Every key is always written, null when it has no value.
struct UpdaterStatus {
  std::string current_version;  // "currentVersion"
  bool auto_update = false;     // "autoUpdate"
  std::optional<StagedUpdateSummary> staged;
  std::optional<std::string> last_check_at;    // "lastCheckAt"
  std::optional<std::string> ignored_version;  // "ignoredVersion"
  std::optional<std::string> last_error;       // "lastError"
  std::optional<UpdateAppliedInfo> update_applied;  // "updateApplied"

  void write_json(JsonWriter& w) const;
};

struct UpdateDownloadResult {
  std::string version;

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
