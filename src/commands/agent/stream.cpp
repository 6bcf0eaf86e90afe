#include "commands/agent/stream.hpp"

#include <fmt/core.h>

#include <cstring>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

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

// ---- the quick reader ------------------------------------------------------
//
// Most lines are read by simdjson, which checks the whole line (structure,
// UTF-8, numbers, nesting up to MAX_MESSAGE_NESTING) much faster than the
// DOM parser above and hands out the values without copying them. It answers
// exactly as the reader above; where it cannot tell (a line it refuses, which
// may still be one the reader above takes, or a cache count of 0 that may have
// been written "-0"), the reader above decides.

namespace quick {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Lines longer than this go to the reader above: the parser keeps the memory
// of the longest line it read for the next one.
constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

// The parser of this thread; it grows with the longest line read so far.
simdjson::dom::parser* parser() {
  constexpr std::size_t FIRST_CAPACITY = 64 * 1024;
  thread_local simdjson::dom::parser p(MAX_LINE_BYTES);
  thread_local bool ready = p.allocate(FIRST_CAPACITY, MAX_MESSAGE_NESTING) == simdjson::SUCCESS;
  return ready ? &p : nullptr;
}

// The line copied where the parser may read past its end.
std::string_view padded_copy(std::string_view line) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < line.size() + simdjson::SIMDJSON_PADDING) buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), line.data(), line.size());
  return {buffer.data(), line.size()};
}

// The member `key` of `v` when `v` is an object that has it; of a key given
// twice, the last, as the DOM parser keeps it.
std::optional<element> member(element v, std::string_view key) {
  if (v.type() != element_type::OBJECT) return std::nullopt;
  std::optional<element> found;
  for (auto field : simdjson::dom::object(v)) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<std::string_view> text_member(element v, std::string_view key) {
  auto m = member(v, key);
  if (!m || m->type() != element_type::STRING) return std::nullopt;
  return std::string_view(*m);
}

// As `any` of the writer on the DOM value: objects in ascending byte order of
// their keys, a key given twice by its last value.
void write_any(ipc::JsonWriter& w, element v) {
  switch (v.type()) {
    case element_type::ARRAY:
      w.begin_array();
      for (element item : simdjson::dom::array(v)) write_any(w, item);
      w.end_array();
      return;
    case element_type::OBJECT: {
      std::map<std::string_view, element> fields;
      for (auto field : simdjson::dom::object(v)) fields.insert_or_assign(field.key, field.value);
      w.begin_object();
      for (const auto& [k, item] : fields) {
        w.key(k);
        write_any(w, item);
      }
      w.end_object();
      return;
    }
    case element_type::INT64: w.i64(std::int64_t(v)); return;
    case element_type::UINT64: w.u64(std::uint64_t(v)); return;
    case element_type::DOUBLE: w.f64(double(v)); return;
    case element_type::STRING: w.string(std::string_view(v)); return;
    case element_type::BOOL: w.boolean(bool(v)); return;
    case element_type::NULL_VALUE: w.null(); return;
  }
}

AgentStepPayload tool_step(element block) {
  auto name = text_member(block, "name");
  std::string tool_name = name ? std::string(*name) : std::string("tool");
  std::string input;
  if (auto value = member(block, "input")) {
    ipc::JsonWriter w;
    write_any(w, *value);
    input = w.take();
  }
  std::string summary = fmt::format("{} {}", tool_name, shorten_to_bytes(input, TOOL_INPUT_SUMMARY_BYTES));
  return {.kind = "tool", .name = std::move(tool_name), .summary = std::move(summary), .text = std::nullopt};
}

void read_assistant(MissionStreamState& state, element line, const StepSink& send) {
  auto message = member(line, "message");
  auto content = message ? member(*message, "content") : std::nullopt;
  if (!content || content->type() != element_type::ARRAY) return;
  for (element block : simdjson::dom::array(*content)) {
    auto type = text_member(block, "type");
    if (!type) continue;
    if (*type == "tool_use") {
      state.tool_count += 1;
      send(tool_step(block));
    } else if (*type == "text") {
      auto text = text_member(block, "text");
      if (!text || text->empty()) continue;
      state.result_text = std::string(*text);
      send({.kind = "text", .name = std::nullopt, .summary = shorten_to_bytes(*text, TEXT_SUMMARY_BYTES),
            .text = state.result_text});
    }
  }
}

// A count as the DOM reader takes it (a whole number without sign that fits
// 64 bits). `unsure` is set for 0, which the parser also gives for "-0".
std::optional<std::uint64_t> whole_count(std::optional<element> v, bool& unsure) {
  if (!v) return std::nullopt;
  if (v->type() == element_type::UINT64) return std::uint64_t(*v);
  if (v->type() != element_type::INT64) return std::nullopt;
  const std::int64_t n = std::int64_t(*v);
  if (n == 0) unsure = true;
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

double cost_value(std::optional<element> v) {
  if (!v) return 0.0;
  switch (v->type()) {
    case element_type::INT64: return static_cast<double>(std::int64_t(*v));
    case element_type::UINT64: return static_cast<double>(std::uint64_t(*v));
    case element_type::DOUBLE: return double(*v);
    default: return 0.0;
  }
}

// False, with nothing changed, when the DOM reader must decide.
bool read_result(MissionStreamState& state, element line, const StepSink& send) {
  ResultUsage usage;
  if (auto u = member(line, "usage")) {
    bool unsure = false;
    usage.input_tokens = whole_count(member(*u, "input_tokens"), unsure).value_or(0);
    usage.output_tokens = whole_count(member(*u, "output_tokens"), unsure).value_or(0);
    // A 0 there counts as nothing: only the optional cache count tells 0 from absent.
    unsure = false;
    usage.cache_read_input_tokens = whole_count(member(*u, "cache_read_input_tokens"), unsure);
    if (unsure) return false;
  }
  auto total = member(line, "total_cost_usd");
  usage.cost_usd = cost_value(total ? total : member(line, "cost_usd"));

  if (auto result = text_member(line, "result"); result && !result->empty()) state.result_text = std::string(*result);
  if (auto is_error = member(line, "is_error");
      is_error && is_error->type() == element_type::BOOL && bool(*is_error)) {
    state.is_error = true;
  }
  if (usage.input_tokens != 0) state.input_tokens = usage.input_tokens;
  if (usage.output_tokens != 0) state.output_tokens = usage.output_tokens;
  if (usage.cost_usd > 0) state.cost_usd = usage.cost_usd;
  if (usage.cache_read_input_tokens) state.cache_read_input_tokens = usage.cache_read_input_tokens;
  if (auto session = text_member(line, "session_id")) state.session_id = std::string(*session);
  send({.kind = "result",
        .name = std::nullopt,
        .summary = shorten_to_bytes(state.result_text, TEXT_SUMMARY_BYTES),
        .text = state.result_text});
  return true;
}

// Reads a trimmed, non-empty line; false, with nothing changed, when the DOM
// reader must decide.
bool read_line(MissionStreamState& state, std::string_view trimmed, const StepSink& send) {
  simdjson::dom::parser* p = trimmed.size() <= MAX_LINE_BYTES ? parser() : nullptr;
  if (!p) return false;
  const std::string_view text = padded_copy(trimmed);
  element value;
  if (p->parse(text.data(), text.size(), false).get(value) != simdjson::SUCCESS) return false;
  auto type = text_member(value, "type");
  if (!type) return true;
  if (*type == "assistant") {
    read_assistant(state, value, send);
  } else if (*type == "tool_use") {
    send(tool_step(value));
  } else if (*type == "result") {
    return read_result(state, value, send);
  } else if (*type == "system") {
    auto subtype = text_member(value, "subtype");
    if (subtype && *subtype == "init") {
      send({.kind = "system", .name = "init", .summary = "Agent initialized", .text = std::nullopt});
    }
  }
  return true;
}

}  // namespace quick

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
  if (quick::read_line(state, trimmed, send)) return;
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
