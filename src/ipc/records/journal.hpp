#pragma once
// Records of the journal commands. Their keys are snake_case, taken and
// written alike.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"
#include "base/result.hpp"

namespace vorn::ipc::records {

// One event as the interface sends it ("struct JournalEventIn", 11 fields).
struct JournalEventIn {
  std::int64_t ts_ms = 0;
  std::string project_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::string actor;
  std::string type;
  std::string payload;  // the event's data as JSON text, never parsed here
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<double> cost_usd;  // any JSON number

  static Result<JournalEventIn> from_json(const nlohmann::json& v);
};

// One stored event; every key is always written.
struct JournalEventRow {
  std::int64_t seq = 0;
  std::int64_t ts_ms = 0;
  std::string project_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::string actor;
  std::string type;
  std::string payload;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  double cost_usd = 0.0;  // null when not finite

  void write_json(JsonWriter& w) const;
};

struct ActivityFeedItem {
  std::int64_t seq = 0;
  std::int64_t ts_ms = 0;
  std::string project_id;
  std::optional<std::string> mission_id;
  std::string event_type;
  std::string actor;
  std::string payload_preview;

  void write_json(JsonWriter& w) const;
};

// total_tokens comes before total_cost_usd here, after it in FleetOverviewRow.
struct AgentStatsRow {
  std::string agent_id;
  std::int64_t runs = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  std::int64_t last_active_ms = 0;

  void write_json(JsonWriter& w) const;
};

struct AttentionItem {
  std::string mission_id;
  std::string project_id;
  std::string status;
  std::string reason;
  std::int64_t updated_ms = 0;

  void write_json(JsonWriter& w) const;
};

struct FleetOverviewRow {
  std::string project_id;
  std::int64_t running = 0;
  std::int64_t queued = 0;
  std::int64_t review = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t cancelled = 0;
  double total_cost_usd = 0.0;
  std::int64_t total_tokens = 0;

  void write_json(JsonWriter& w) const;
};

struct MissionRow {
  std::string mission_id;
  std::string project_id;
  std::string status;
  std::string data;  // the mission snapshot as JSON text, written as a string
  std::int64_t updated_ms = 0;

  void write_json(JsonWriter& w) const;
};

struct RetentionResult {
  std::int64_t compacted = 0;
  bool vacuumed = false;

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
