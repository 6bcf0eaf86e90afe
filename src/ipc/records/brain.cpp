/*
 * Reads the arguments of the brain commands and writes their results as JSON. Each reader runs the
 * value through a table of keys bound to members, and a capture reads its nested insights the same
 * way. The scope reader first picks a form by JSON type. The writers append one object to the
 * caller's writer and choose per key whether an absent value shows as null or drops the key.
 */
#include "ipc/records/brain.hpp"

#include "ipc/record_fields.hpp"

namespace vorn::ipc::records {

Result<InsightPayload> InsightPayload::from_json(const nlohmann::json& v) {
  using R = InsightPayload;
  // "actionable" is required although the member starts as false: only a std::optional member
  // makes a key optional.
  static const RecordSpec<R> spec{"struct InsightPayload",
                                  {field("kind", &R::kind), field("title", &R::title),
                                   field("description", &R::description), field("actionable", &R::actionable),
                                   field("suggestion", &R::suggestion)}};
  return spec.read(v);
}

Result<CaptureEvent> CaptureEvent::from_json(const nlohmann::json& v) {
  using R = CaptureEvent;
  // One unreadable element in "insights" fails the whole event. No row has a second spelling, so
  // "author_id" counts as an unknown key and is skipped, leaving the author id absent.
  static const RecordSpec<R> spec{"struct CaptureEvent",
                                  {
                                      field("kind", &R::kind),
                                      field("title", &R::title),
                                      field("text", &R::text),
                                      field("tags", &R::tags),
                                      field("files", &R::files),
                                      field("source", &R::source),
                                      field("topic", &R::topic),
                                      field("space", &R::space),
                                      field("author", &R::author),
                                      field("authorId", &R::author_id),
                                      field("orgId", &R::org_id),
                                      field("dept", &R::dept),
                                      field("itemKind", &R::item_kind),
                                      field("about", &R::about),
                                      field("project", &R::project),
                                      field("cwd", &R::cwd),
                                      field("insights", &R::insights),
                                      field("upsertIfRicher", &R::upsert_if_richer),
                                      field("stableId", &R::stable_id),
                                  }};
  return spec.read(v);
}

Result<BrainScopeProject> BrainScopeProject::from_json(const nlohmann::json& v) {
  using R = BrainScopeProject;
  static const RecordSpec<R> spec{"struct variant BrainScope::Project", {field("project", &R::project)}};
  return spec.read(v);
}

Result<BrainScope> BrainScope::from_json(const nlohmann::json& v) {
  // The forms are tried in order; the error of each is dropped. The project
  // form is an object only (a one-element array is no scope).
  if (v.is_string()) return BrainScope{v.get<std::string>()};
  if (v.is_object()) {
    // {"project":"a"} gives the project form, while {} or {"project":5} fails here and falls
    // through to the general mismatch text below.
    if (auto p = BrainScopeProject::from_json(v)) return BrainScope{std::move(*p)};
  }
  return err(untagged_mismatch_text("BrainScope"));
}

void BrainConnection::write_json(JsonWriter& w) const {
  // Both reason keys stay in the object when absent, as null, so a reader finds the same four keys
  // every time.
  w.begin_object()
      .field("port", port)
      .field("token", token)
      .field("binMissingReason", bin_missing_reason)
      .field("initFailedReason", init_failed_reason)
      .end_object();
}

void BrainInfo::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("path", path)
      .field("source", source)
      .field("noteCount", note_count)
      .field("isEmpty", is_empty)
      .end_object();
}

void BrainOpsStatus::write_json(JsonWriter& w) const {
  // Only absence drops a key: a pid of 0 or an empty detail is still written.
  w.begin_object()
      .field("updatedAt", updated_at)
      .field("phase", phase)
      .field_if("step", step)
      .field_if("pid", pid)
      .field_if("timeoutSecs", timeout_secs)
      .field_if("detail", detail)
      .field_if("brainPath", brain_path)
      .end_object();
}

void HistorySource::write_json(JsonWriter& w) const {
  // The null for "path" comes from the optional alone; "available" is not consulted, so the caller
  // has to keep the two in step.
  w.begin_object()
      .field("source", source)
      .field("label", label)
      .field("available", available)
      .field("itemCount", item_count)
      .field("path", path)
      .end_object();
}

void SeedEstimate::write_json(JsonWriter& w) const {
  // The order follows the key text, not the struct: "estMinutes" precedes "estTokens" because M
  // sorts before T. A new key belongs at its sorted place.
  w.begin_object()
      .field("backend", backend)
      .field("estMinutes", est_minutes)
      .field("estTokens", est_tokens)
      .field("items", items)
      .field("llmAvailable", llm_available)
      .end_object();
}

void SeedSummary::write_json(JsonWriter& w) const {
  // Sorted by key as well, so "served" comes before "skipped" (e before k).
  w.begin_object()
      .field("imported", imported)
      .field("notesTotal", notes_total)
      .field("served", served)
      .field("skipped", skipped)
      .end_object();
}

void PublishResult::write_json(JsonWriter& w) const {
  w.begin_object().field("ok", ok).field("url", url).field("message", message).end_object();
}

}  // namespace vorn::ipc::records
