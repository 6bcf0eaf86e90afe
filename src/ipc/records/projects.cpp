/*
 * Writes projects, folder entries and the presence of a secret, each as one flat JSON object with
 * its keys in a fixed order.
 */
#include "ipc/records/projects.hpp"

namespace vorn::ipc::records {

void ProjectEntry::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("id", id)
      .field("root", root)
      .field("brainId", brain_id)
      .field("active", active)
      .field("gitInitNote", git_init_note)
      .end_object();
}

void DirEntryInfo::write_json(JsonWriter& w) const {
  w.begin_object().field("name", name).field("path", path).field("kind", kind).end_object();
}

void SecretPresence::write_json(JsonWriter& w) const {
  // Carries only a flag and a hint; the record has no member for the secret itself, which keeps
  // the value out of this answer.
  w.begin_object().field("present", present).field("hint", hint).end_object();
}

}  // namespace vorn::ipc::records
