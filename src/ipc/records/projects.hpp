#pragma once
// Records of the project, file and secret commands (camelCase keys).
#include <optional>
#include <string>

#include "ipc/record.hpp"

namespace vorn::ipc::records {

// One open project; null values are written, never left out.
struct ProjectEntry {
  std::string id;
  std::string root;
  std::optional<std::string> brain_id;  // "brainId"
  bool active = false;
  std::optional<std::string> git_init_note;  // "gitInitNote"

  void write_json(JsonWriter& w) const;
};

// One entry of a folder listing; kind is "dir" or "file".
struct DirEntryInfo {
  std::string name;
  std::string path;
  std::string kind;

  void write_json(JsonWriter& w) const;
};

struct SecretPresence {
  bool present = false;
  std::optional<std::string> hint;  // null when nothing is stored

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
