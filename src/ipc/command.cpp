/*
 * Carries a command's arguments in and its answer out as JSON. A call keeps its parsed arguments,
 * the value readers look keys up in them and word the errors, and the answer functions turn
 * results into JSON text or pass the error on unchanged.
 */
#include "ipc/command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"

namespace vorn::ipc {

using nlohmann::json;

namespace {
// Writes compact text. Invalid UTF-8 becomes the replacement character, where the library's
// default would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

Answer answer_null() { return JsonText{"null"}; }
Answer answer_bool(bool value) { return JsonText{value ? "true" : "false"}; }
// Going through the library adds the quotes and escapes, so a line break inside the value becomes
// a backslash and an "n".
Answer answer_string(std::string_view value) { return JsonText{dump(json(value))}; }
Answer answer_i64(std::int64_t value) { return JsonText{std::to_string(value)}; }
Answer answer_u64(std::uint64_t value) { return JsonText{std::to_string(value)}; }
Answer answer_string_list(const std::vector<std::string>& values) { return JsonText{dump(json(values))}; }
Answer answer_json(const json& value) { return JsonText{dump(value)}; }

Answer null_or_error(const Result<void>& result) {
  if (!result) return err(result.error());
  return answer_null();
}

Answer string_or_error(const Result<std::string>& result) {
  if (!result) return err(result.error());
  return answer_string(*result);
}

Answer i64_or_error(const Result<std::int64_t>& result) {
  if (!result) return err(result.error());
  return answer_i64(*result);
}

std::string error_json_text(std::string_view error) { return dump(json(error)); }

Call::Call(std::string command, const std::string& payload_json, bool bytes, AppHandle app)
    : command_(std::move(command)), bytes_(bytes), app_(std::move(app)) {
  if (!bytes_) {
    // A payload that cannot be read as JSON has no keys: its required
    // arguments are reported missing.
    auto read = parse_json_document(payload_json);
    // Only an object is kept. A valid array or number leaves the call without arguments, just like
    // unreadable text.
    if (read && read->value.is_object()) args_ = std::make_unique<JsonDocument>(std::move(*read));
  }
}
Call::Call(std::string command, JsonDocument args, AppHandle app)
    : command_(std::move(command)), app_(std::move(app)) {
  if (args.value.is_object()) args_ = std::make_unique<JsonDocument>(std::move(args));
}
Call::~Call() = default;
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;

// The pointer refers into the call's own document, so it must not be used after the call is
// destroyed.
const json* Call::find(std::string_view key) const {
  if (bytes_ || !args_) return nullptr;
  auto it = args_->value.find(key);
  return it == args_->value.end() ? nullptr : &*it;
}

// A missing key "id" of command "open" reads: invalid args `id` for command `open`: command open
// missing required key id.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

namespace {
std::string bytes_text(const Call& call, std::string_view key) {
  return invalid_args_text(
      key, call.command(),
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command(), key));
}
}  // namespace

// Success always carries a non-null pointer, but the value behind it may be JSON null, which
// counts as present here.
Result<const json*> required_value(const Call& call, std::string_view key) {
  if (call.bytes()) return err(bytes_text(call, key));
  const json* v = call.find(key);
  if (!v) {
    return err(invalid_args_text(key, call.command(),
                                 fmt::format("command {} missing required key {}", call.command(), key)));
  }
  return v;
}

Result<const json*> optional_value(const Call& call, std::string_view key) {
  // Checked before the lookup, which finds nothing in a bytes call and would make the argument
  // look merely absent.
  if (call.bytes()) return err(bytes_text(call, key));
  const json* v = call.find(key);
  // An absent key and an explicit null both succeed with a null pointer, so callers must test it
  // before reading.
  if (!v || v->is_null()) return static_cast<const json*>(nullptr);
  return v;
}

std::string missing_state_text(std::string_view param, std::string_view type_name, std::string_view command) {
  return fmt::format("state `{}` ({}) of command `{}` is not managed", param, type_name, command);
}

Result<json> AnyJson::operator()(const json& v) const { return v; }

// Elements are visited in order and the first error ends the walk, with earlier elements already
// handled. An empty array succeeds without a call.
Result<void> read_each(const json& v, const std::function<Result<void>(const json&)>& each) {
  if (!v.is_array()) return err(invalid_type_text(v, "a sequence"));
  for (const auto& e : v) {
    auto r = each(e);
    if (!r) return r;
  }
  return {};
}

std::string not_implemented_text(std::string_view command) {
  return fmt::format("{}: not implemented yet", command);
}

}  // namespace vorn::ipc
