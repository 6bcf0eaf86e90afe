#pragma once
// Reading the agent tools' output, one stream-json line at a time.
//
// The `claude` tool (with "--output-format stream-json --verbose") writes one
// JSON object per line; a `codex` mission hands its lines to the same reader.
// What is read of a line, by its "type":
//   "system"    "subtype" (only "init" is acted on)
//   "assistant" "message"/"content": blocks in order, each with a "type" of
//               "text" ("text"), "tool_use" ("name", "input") or another kind
//               (skipped)
//   "tool_use"  "name", "input" (a tool use given as a line of its own)
//   "result"    "result", "is_error", "usage"/{"input_tokens",
//               "output_tokens", "cache_read_input_tokens"},
//               "total_cost_usd" (else "cost_usd"), "session_id"
// Every other key and every other type is left alone. Nothing in a line can
// fail: empty lines, text that is not one JSON object (trailing text
// included), unknown types and values of unexpected JSON types are skipped
// without a message.
//
// A line becomes zero or more step events (`AgentStepPayload`, sent as
// "agent://step/{mission id}") and updates the mission's `MissionStreamState`,
// from which the run forms its done payload. Only the mission thread reads the
// lines, one at a time, so the state has no lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"

namespace vorn::commands::agent {

// The running totals of one mission. Values are only ever replaced by
// non-zero counts, positive costs and present values, so a later result line
// never erases what an earlier one brought.
struct MissionStreamState {
  std::string result_text;       // last non-empty assistant text, or a non-empty "result"
  std::uint32_t tool_count = 0;  // +1 per "tool_use" content block
  bool is_error = false;         // set by a result with "is_error": true; never cleared
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::string> session_id;
};

// The payload of a step event: the four keys are always written, in the order
// "kind", "name", "summary", "text"; an absent value is null.
struct AgentStepPayload {
  std::string kind;  // "system", "text", "tool" or "result"
  std::optional<std::string> name;
  std::optional<std::string> summary;
  std::optional<std::string> text;

  void write_json(ipc::JsonWriter& w) const;
  bool operator==(const AgentStepPayload&) const = default;
};

// "agent://step/{}" with the mission id.
std::string step_event_name(std::string_view mission_id);

// Receives the step events of one line, in the order of its content blocks.
using StepSink = std::function<void(const AgentStepPayload&)>;

// Reads one output line: updates `state` and hands each step to `send`.
void parse_agent_stream_line(MissionStreamState& state, std::string_view line, const StepSink& send);

// The texts of the "text" blocks of an assistant line, in order, empty texts
// included: none unless the line is an object whose "type" is "assistant"
// and whose "message" has a "content" array; blocks that are not objects,
// whose "type" is not text, or whose "text" is not text are skipped.
std::vector<std::string> assistant_text_blocks(const nlohmann::json& line);

struct ResultUsage {
  std::uint64_t input_tokens = 0;   // 0 when missing
  std::uint64_t output_tokens = 0;  // 0 when missing
  double cost_usd = 0.0;            // 0.0 when missing or not a number
  std::optional<std::uint64_t> cache_read_input_tokens;
};

// Token counts and cost of a result line. A token count is read only when it
// is a JSON whole number without sign, fraction or exponent that fits 64 bits.
// The cost is "total_cost_usd" whenever that key is there (whatever its
// value); "cost_usd" only when it is missing.
ResultUsage read_result_usage(const nlohmann::json& result_line);

// "session_id" of a result line when it is text (even empty).
std::optional<std::string> read_result_session_id(const nlohmann::json& result_line);

// `text` when it has at most `max_bytes` bytes; otherwise its longest prefix of
// whole UTF-8 characters within `max_bytes`, followed by "…".
std::string shorten_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace vorn::commands::agent
