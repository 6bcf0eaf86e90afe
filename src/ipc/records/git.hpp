/*
 * Plain value records that carry git answers outward; they have no way to be read from JSON. Their
 * flags start as false, so a record nobody filled in claims nothing.
 */
#pragma once
// Records of the git commands (snake_case keys).
#include <string>
#include <vector>

#include "ipc/record.hpp"

namespace vorn::ipc::records {

struct GitStatusEntry {
  std::string path;
  std::string status;  // "renamed", "added", "modified", "deleted" or "untracked"

  void write_json(JsonWriter& w) const;
};

struct GitLogEntry {
  std::string hash;
  std::string subject;
  std::string author;
  std::string date;

  void write_json(JsonWriter& w) const;
};

struct CanPushResult {
  bool has_remote = false;
  bool has_upstream = false;

  void write_json(JsonWriter& w) const;
};

struct OrphanWorktreeEntry {
  std::string name;
  std::string head_sha;
  bool contained_in_target = false;

  void write_json(JsonWriter& w) const;
};

struct OrphanWorktrees {
  // Both lists share one entry type without a marker of its own, so the list an entry sits in is
  // all that tells the two groups apart.
  std::vector<OrphanWorktreeEntry> recoverable;
  std::vector<OrphanWorktreeEntry> empty;

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
