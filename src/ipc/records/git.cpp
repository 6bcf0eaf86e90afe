/*
 * Writes the answers of the git commands as JSON objects whose keys equal the member names.
 * OrphanWorktrees nests two lists of OrphanWorktreeEntry, so a key changed in the entry changes
 * the items of both.
 */
#include "ipc/records/git.hpp"

namespace vorn::ipc::records {

void GitStatusEntry::write_json(JsonWriter& w) const {
  w.begin_object().field("path", path).field("status", status).end_object();
}

void GitLogEntry::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("hash", hash)
      .field("subject", subject)
      .field("author", author)
      .field("date", date)
      .end_object();
}

void CanPushResult::write_json(JsonWriter& w) const {
  w.begin_object().field("has_remote", has_remote).field("has_upstream", has_upstream).end_object();
}

void OrphanWorktreeEntry::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("name", name)
      .field("head_sha", head_sha)
      .field("contained_in_target", contained_in_target)
      .end_object();
}

void OrphanWorktrees::write_json(JsonWriter& w) const {
  // Both calls are unconditional, so a reader finds both keys even when a list has no entries.
  w.begin_object().field("recoverable", recoverable).field("empty", empty).end_object();
}

}  // namespace vorn::ipc::records
