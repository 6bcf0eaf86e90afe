/*
 * Reads one event sent by the interface and writes the journal's answers, from stored events and
 * feed items to statistics, missions and clean-up results. JournalEventIn is the one record parsed
 * here; the rest only go out. Keys and member names are the same, and the values are written as
 * they stand, with no totals or consistency checks.
 */
#include "ipc/records/journal.hpp"

#include "ipc/record_fields.hpp"

namespace vorn::ipc::records {

Result<JournalEventIn> JournalEventIn::from_json(const nlohmann::json& v) {
  using R = JournalEventIn;
  // The optional members (the mission, agent and run ids, both token counts and the cost) can
  // record that a value is absent; the other five have no such state. There is no "seq" here: it
  // belongs to the rows written out.
  static const RecordSpec<R> spec{"struct JournalEventIn",
                                  {
                                      field("ts_ms", &R::ts_ms),
                                      field("project_id", &R::project_id),
                                      field("mission_id", &R::mission_id),
                                      field("agent_id", &R::agent_id),
                                      field("run_id", &R::run_id),
                                      field("actor", &R::actor),
                                      field("type", &R::type),
                                      field("payload", &R::payload),
                                      field("tokens_in", &R::tokens_in),
                                      field("tokens_out", &R::tokens_out),
                                      field("cost_usd", &R::cost_usd),
                                  }};
  return spec.read(v);
}

void JournalEventRow::write_json(JsonWriter& w) const {
  // Token counts and cost are plain numbers here but optional in JournalEventIn, so an absent
  // count must have become a number before this record is filled. The three optional ids keep
  // their absence and go out as null.
  w.begin_object()
      .field("seq", seq)
      .field("ts_ms", ts_ms)
      .field("project_id", project_id)
      .field("mission_id", mission_id)
      .field("agent_id", agent_id)
      .field("run_id", run_id)
      .field("actor", actor)
      .field("type", type)
      .field("payload", payload)
      .field("tokens_in", tokens_in)
      .field("tokens_out", tokens_out)
      .field("cost_usd", cost_usd)
      .end_object();
}

void ActivityFeedItem::write_json(JsonWriter& w) const {
  // The kind of event goes out as "event_type" here but as "type" in JournalEventRow, and the
  // payload only as "payload_preview", so a reader cannot use one mapping for both.
  w.begin_object()
      .field("seq", seq)
      .field("ts_ms", ts_ms)
      .field("project_id", project_id)
      .field("mission_id", mission_id)
      .field("event_type", event_type)
      .field("actor", actor)
      .field("payload_preview", payload_preview)
      .end_object();
}

void AgentStatsRow::write_json(JsonWriter& w) const {
  // The counts are independent: runs 5, completed 3 and failed 1 go out exactly so, and nothing
  // here accounts for the fifth run.
  w.begin_object()
      .field("agent_id", agent_id)
      .field("runs", runs)
      .field("completed", completed)
      .field("failed", failed)
      .field("total_tokens", total_tokens)
      .field("total_cost_usd", total_cost_usd)
      .field("last_active_ms", last_active_ms)
      .end_object();
}

void AttentionItem::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("mission_id", mission_id)
      .field("project_id", project_id)
      .field("status", status)
      .field("reason", reason)
      .field("updated_ms", updated_ms)
      .end_object();
}

void FleetOverviewRow::write_json(JsonWriter& w) const {
  // No overall count is written; a reader who wants one adds the six, so running 2, queued 1, done
  // 4 and the rest 0 make 7.
  w.begin_object()
      .field("project_id", project_id)
      .field("running", running)
      .field("queued", queued)
      .field("review", review)
      .field("done", done)
      .field("failed", failed)
      .field("cancelled", cancelled)
      .field("total_cost_usd", total_cost_usd)
      .field("total_tokens", total_tokens)
      .end_object();
}

void MissionRow::write_json(JsonWriter& w) const {
  // The snapshot in data goes through field, not raw, so it arrives as a JSON string that the
  // reader has to parse a second time.
  w.begin_object()
      .field("mission_id", mission_id)
      .field("project_id", project_id)
      .field("status", status)
      .field("data", data)
      .field("updated_ms", updated_ms)
      .end_object();
}

void RetentionResult::write_json(JsonWriter& w) const {
  w.begin_object().field("compacted", compacted).field("vacuumed", vacuumed).end_object();
}

}  // namespace vorn::ipc::records
