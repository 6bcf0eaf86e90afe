#include "commands/agent/stream.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/text/json_nesting.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/json_read.hpp"

namespace vorn::commands::agent {

namespace {

using nlohmann::json;
using json_read::member;
using json_read::text_member;

constexpr std::size_t TEXT_SUMMARY_BYTES = 120;
constexpr std::size_t TOOL_INPUT_SUMMARY_BYTES = 80;

// A JSON whole number without sign, fraction or exponent within 64 bits: the
// parser keeps exactly these as unsigned integers ("-0", "1.0", "1e3" and
// numbers beyond 64 bits come out as other number types).
std::optional<std::uint64_t> whole_count(const json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

double cost_value(const json* v) {
  if (!v || !v->is_number()) return 0.0;
  return v->get<double>();
}

// The tool input as compact JSON; objects iterate in ascending byte order of
// their keys, so the text does not depend on the order the tool wrote them in.
std::string compact_input(const json& block) {
  const json* input = member(block, "input");
  if (!input) return {};
  ipc::JsonWriter w;
  w.any(*input);
  return w.take();
}

AgentStepPayload tool_step(const json& block) {
  const std::string* name = text_member(block, "name");
  std::string tool_name = name ? *name : std::string("tool");
  std::string summary = fmt::format("{} {}", tool_name, shorten_to_bytes(compact_input(block), TOOL_INPUT_SUMMARY_BYTES));
  return {.kind = "tool", .name = std::move(tool_name), .summary = std::move(summary), .text = std::nullopt};
}

void read_assistant(MissionStreamState& state, const json& line, const StepSink& send) {
  const json* message = member(line, "message");
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const json& block : *content) {
    const std::string* type = text_member(block, "type");
    if (!type) continue;
    if (*type == "tool_use") {
      state.tool_count += 1;
      send(tool_step(block));
    } else if (*type == "text") {
      const std::string* text = text_member(block, "text");
      if (!text || text->empty()) continue;
      state.result_text = *text;
      send({.kind = "text", .name = std::nullopt, .summary = shorten_to_bytes(*text, TEXT_SUMMARY_BYTES), .text = *text});
    }
  }
}

void read_result(MissionStreamState& state, const json& line, const StepSink& send) {
  if (const std::string* result = text_member(line, "result"); result && !result->empty()) {
    state.result_text = *result;
  }
  if (const json* is_error = member(line, "is_error"); is_error && is_error->is_boolean() && is_error->get<bool>()) {
    state.is_error = true;
  }
  ResultUsage usage = read_result_usage(line);
  if (usage.input_tokens != 0) state.input_tokens = usage.input_tokens;
  if (usage.output_tokens != 0) state.output_tokens = usage.output_tokens;
  if (usage.cost_usd > 0) state.cost_usd = usage.cost_usd;
  if (usage.cache_read_input_tokens) state.cache_read_input_tokens = usage.cache_read_input_tokens;
  if (auto session = read_result_session_id(line)) state.session_id = std::move(session);
  send({.kind = "result",
        .name = std::nullopt,
        .summary = shorten_to_bytes(state.result_text, TEXT_SUMMARY_BYTES),
        .text = state.result_text});
}

}  // namespace

void AgentStepPayload::write_json(ipc::JsonWriter& w) const {
  w.begin_object();
  w.field("kind", kind);
  w.field("name", name);
  w.field("summary", summary);
  w.field("text", text);
  w.end_object();
}

std::string step_event_name(std::string_view mission_id) { return fmt::format("agent://step/{}", mission_id); }

std::string shorten_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back off continuation bytes (10xxxxxx) to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", text.substr(0, cut));
}

std::vector<std::string> assistant_text_blocks(const nlohmann::json& line) {
  std::vector<std::string> texts;
  const std::string* type = text_member(line, "type");
  if (!type || *type != "assistant") return texts;
  const json* message = member(line, "message");
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return texts;
  for (const json& block : *content) {
    const std::string* kind = text_member(block, "type");
    if (!kind || *kind != "text") continue;
    if (const std::string* text = text_member(block, "text")) texts.push_back(*text);
  }
  return texts;
}

ResultUsage read_result_usage(const nlohmann::json& result_line) {
  ResultUsage out;
  const json* usage = member(result_line, "usage");
  if (usage) {
    out.input_tokens = whole_count(member(*usage, "input_tokens")).value_or(0);
    out.output_tokens = whole_count(member(*usage, "output_tokens")).value_or(0);
    out.cache_read_input_tokens = whole_count(member(*usage, "cache_read_input_tokens"));
  }
  const json* total = member(result_line, "total_cost_usd");
  out.cost_usd = cost_value(total ? total : member(result_line, "cost_usd"));
  return out;
}

std::optional<std::string> read_result_session_id(const nlohmann::json& result_line) {
  const std::string* id = text_member(result_line, "session_id");
  if (!id) return std::nullopt;
  return *id;
}

void parse_agent_stream_line(MissionStreamState& state, std::string_view line, const StepSink& send) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return;
  // A line nested deeper than any message the tools write would only cost
  // stack in the parser and the writer; it is skipped like any unreadable one.
  if (json_nests_deeper_than(trimmed)) return;
  json value = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  const std::string* type = text_member(value, "type");
  if (!type) return;
  if (*type == "assistant") {
    read_assistant(state, value, send);
  } else if (*type == "tool_use") {
    send(tool_step(value));
  } else if (*type == "result") {
    read_result(state, value, send);
  } else if (*type == "system") {
    const std::string* subtype = text_member(value, "subtype");
    if (subtype && *subtype == "init") {
      send({.kind = "system", .name = "init", .summary = "Agent initialized", .text = std::nullopt});
    }
  }
}

}  // namespace vorn::commands::agent
