#pragma once
// The journal's records as its bodies use them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::commands::journal {

struct JournalEventIn {
  std::int64_t ts_ms = 0;
  std::string project_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::string actor;
  std::string type;
  std::string payload;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<double> cost_usd;
};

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
  double cost_usd = 0.0;
};

struct MissionRow {
  std::string mission_id;
  std::string project_id;
  std::string status;
  std::string data;
  std::int64_t updated_ms = 0;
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
};

struct AttentionItem {
  std::string mission_id;
  std::string project_id;
  std::string status;
  std::string reason;
  std::int64_t updated_ms = 0;
};

struct ActivityFeedItem {
  std::int64_t seq = 0;
  std::int64_t ts_ms = 0;
  std::string project_id;
  std::optional<std::string> mission_id;
  std::string event_type;
  std::string actor;
  std::string payload_preview;
};

struct AgentStatsRow {
  std::string agent_id;
  std::int64_t runs = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  std::int64_t last_active_ms = 0;
};

struct RetentionResult {
  std::int64_t compacted = 0;
  bool vacuumed = false;
};

}  // namespace vorn::commands::journal
