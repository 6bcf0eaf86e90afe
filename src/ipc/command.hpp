#pragma once
// The calling convention of IPC commands: how a command's parameters are
// declared, taken from a call and handed to its body, and how the body's
// answer goes back.
//
// A command is declared by one row in the rows of its subject
// (src/commands/<subject>/rows.cpp, `rows()`), for example:
//
//   sync("git_log", git_log, Req<Str>{"repoPath"}, Opt<U32>{"limit"},
//        St<ProjectRegistry>{"projectRegistry"}),
//
// A command whose body is not built yet names NOT_YET instead of a body.
//
// Parameters are taken one by one in declaration order; the first that fails
// rejects the call and the body does not run. A body is any callable taking
// the parameters' value types in declaration order (by value or by const
// reference; a managed state as std::shared_ptr<S> or as S&) and returning
// `Result<T>` (or nothing, answered null):
//
//   Result<std::vector<GitLogEntry>> git_log(const std::string& repo_path,
//                                            std::optional<std::uint32_t> limit,
//                                            ProjectRegistry& registry);
//
// The answer is written from T: void is null, and any other value (strings,
// numbers, lists, records, optionals) through the ordered JSON writer of
// record.hpp. A body that writes its JSON itself returns `Answer`.
//
// Value types: Str -> std::string, Bool -> bool, U16/U32/U64/Usize ->
// std::uint16_t/std::uint32_t/std::uint64_t/std::uint64_t, I64 ->
// std::int64_t, StrList -> std::vector<std::string>, StrMap ->
// std::map<std::string, std::string>, AnyJson -> nlohmann::json,
// Rec<T> -> T, RecList<T> -> std::vector<T>; Opt<R> wraps the value type in
// std::optional; St<S> -> std::shared_ptr<S>; AppParam -> vorn::AppHandle.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/app_handle.hpp"
#include "ipc/record.hpp"
#include "ipc/value.hpp"
#include "base/result.hpp"

namespace vorn {
class JsonDocument;
}

namespace vorn::ipc {

// ---- answers -----------------------------------------------------------------

// A JSON text, written by the body (keys in the order the body chose).
struct JsonText {
  std::string text;
};

// A body's outcome: the JSON text that resolves the call, or the error string
// that rejects it (sent as a JSON string).
using Answer = Result<JsonText>;

Answer answer_null();
Answer answer_bool(bool value);
Answer answer_string(std::string_view value);
Answer answer_i64(std::int64_t value);
Answer answer_u64(std::uint64_t value);
Answer answer_string_list(const std::vector<std::string>& values);
// Compact text of any JSON value. nlohmann::json keeps object keys sorted:
// records with a documented key order are answered through the record writer
// (answer_record below).
Answer answer_json(const nlohmann::json& value);
// A result record, or a list of them, in its documented key order.
template <class T>
Answer answer_record(const T& value) {
  return JsonText{to_json_text(value)};
}

// A fallible body's result as its answer: the error, or the value answered
// as above.
Answer null_or_error(const Result<void>& result);
Answer string_or_error(const Result<std::string>& result);
Answer i64_or_error(const Result<std::int64_t>& result);
template <class T>
Answer record_or_error(const Result<T>& result) {
  if (!result) return err(result.error());
  return answer_record(*result);
}

// The error value of a rejection: the text as a JSON string.
std::string error_json_text(std::string_view error);

// ---- a call --------------------------------------------------------------------

// One call as the parameters see it: the command name, the payload and the
// application handle of the calling window.
class Call {
 public:
  // `payload_json` is ignored when `bytes` is true. A payload that is not a
  // JSON object has no keys.
  Call(std::string command, const std::string& payload_json, bool bytes, AppHandle app);
  // Named arguments read already; a value that is no object has no keys.
  Call(std::string command, JsonDocument args, AppHandle app);
  ~Call();
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;

  const std::string& command() const { return command_; }
  const AppHandle& app() const { return app_; }
  bool bytes() const { return bytes_; }

  // The value under `key`, or null when the key is missing (or the payload is
  // raw bytes or no object).
  const nlohmann::json* find(std::string_view key) const;
  // The arguments as read, with the keys their objects repeat; none for a
  // raw-bytes payload or one that is no object.
  const JsonDocument* document() const { return bytes_ ? nullptr : args_.get(); }

 private:
  std::string command_;
  std::unique_ptr<JsonDocument> args_;
  bool bytes_ = false;
  AppHandle app_;
};

// "invalid args `{key}` for command `{command}`: {inner}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);

// The value of a required key: fails with the invalid-args text around the
// bytes text or "command {} missing required key {}".
Result<const nlohmann::json*> required_value(const Call& call, std::string_view key);
// The value of an optional key, or null when it is missing or JSON null.
Result<const nlohmann::json*> optional_value(const Call& call, std::string_view key);

// The refusal when a declared managed state was never registered.
std::string missing_state_text(std::string_view param, std::string_view type_name, std::string_view command);

// ---- readers of argument values --------------------------------------------------

struct Str {
  using value_type = std::string;
  static constexpr std::string_view type = "string";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_string(v); }
};
struct Bool {
  using value_type = bool;
  static constexpr std::string_view type = "boolean";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_bool(v); }
};
struct U16 {
  using value_type = std::uint16_t;
  static constexpr std::string_view type = "u16";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_u16(v); }
};
struct U32 {
  using value_type = std::uint32_t;
  static constexpr std::string_view type = "u32";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_u32(v); }
};
struct U64 {
  using value_type = std::uint64_t;
  static constexpr std::string_view type = "u64";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_u64(v); }
};
struct Usize {
  using value_type = std::uint64_t;
  static constexpr std::string_view type = "usize";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_usize(v); }
};
struct I64 {
  using value_type = std::int64_t;
  static constexpr std::string_view type = "i64";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_i64(v); }
};
struct StrList {
  using value_type = std::vector<std::string>;
  static constexpr std::string_view type = "list of strings";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_string_list(v); }
};
struct StrMap {
  using value_type = std::map<std::string, std::string>;
  static constexpr std::string_view type = "string map";
  Result<value_type> operator()(const nlohmann::json& v) const { return read_string_map(v); }
};
// Any JSON value, null included (the key must be present). Its value type is
// nlohmann::json: files using it include <nlohmann/json.hpp>.
struct AnyJson {
  using value_type = nlohmann::json;
  static constexpr std::string_view type = "any JSON value";
  Result<value_type> operator()(const nlohmann::json& v) const;
};

// Calls `each` on every element of an array; "invalid type: {}, expected a
// sequence" for anything else.
Result<void> read_each(const nlohmann::json& v, const std::function<Result<void>(const nlohmann::json&)>& each);

// A named record with a strict reader `static Result<T> from_json(const nlohmann::json&)`.
template <class T>
struct Rec {
  using value_type = T;
  std::string_view type;  // "struct T", for listings
  Result<value_type> operator()(const nlohmann::json& v) const { return T::from_json(v); }
};
template <class T>
struct RecList {
  using value_type = std::vector<T>;
  std::string_view type;  // "list of struct T"
  Result<value_type> operator()(const nlohmann::json& v) const {
    value_type out;
    auto r = read_each(v, [&](const nlohmann::json& e) -> Result<void> {
      auto one = T::from_json(e);
      if (!one) return err(one.error());
      out.push_back(std::move(*one));
      return {};
    });
    if (!r) return err(r.error());
    return out;
  }
};

// ---- parameters ---------------------------------------------------------------

struct ParamInfo {
  enum class What { Value, State, App };
  What what;
  std::string name;  // JSON key of a value argument; parameter name of a state or the handle
  std::string type;  // type word, record description or state type name
  bool optional = false;
};

// A required value argument.
template <class R>
struct Req {
  std::string_view key;
  R read{};
  using value_type = typename R::value_type;
  ParamInfo info() const { return {ParamInfo::What::Value, std::string(key), std::string(read.type), false}; }
  Result<value_type> take(const Call& call) const {
    auto v = required_value(call, key);
    if (!v) return err(v.error());
    RepeatedKeysScope repeats(call.document());
    auto r = read(**v);
    if (!r) return err(invalid_args_text(key, call.command(), r.error()));
    return r;
  }
};

// An optional value argument: a missing key or null is absent.
template <class R>
struct Opt {
  std::string_view key;
  R read{};
  using value_type = std::optional<typename R::value_type>;
  ParamInfo info() const { return {ParamInfo::What::Value, std::string(key), std::string(read.type), true}; }
  Result<value_type> take(const Call& call) const {
    auto v = optional_value(call, key);
    if (!v) return err(v.error());
    if (*v == nullptr) return value_type{};
    RepeatedKeysScope repeats(call.document());
    auto r = read(**v);
    if (!r) return err(invalid_args_text(key, call.command(), r.error()));
    return value_type(std::move(*r));
  }
};

// A managed state, handed over by its type.
template <class S>
struct St {
  std::string_view name;
  using value_type = std::shared_ptr<S>;
  ParamInfo info() const { return {ParamInfo::What::State, std::string(name), demangled_type_name(typeid(S)), false}; }
  Result<value_type> take(const Call& call) const {
    auto s = call.app().template try_state<S>();
    if (!s) return err(missing_state_text(name, demangled_type_name(typeid(S)), call.command()));
    return s;
  }
};

// The application handle of the calling window; never fails.
struct AppParam {
  std::string_view name = "app";
  using value_type = AppHandle;
  ParamInfo info() const { return {ParamInfo::What::App, std::string(name), "application handle", false}; }
  Result<value_type> take(const Call& call) const { return call.app(); }
};

// ---- commands -----------------------------------------------------------------

enum class Kind {
  Sync,        // runs on the delivering thread
  Dispatcher,  // answered by the dispatcher itself, on the delivering thread
  Async,       // a task on the runtime
};

enum class AsyncForm {
  None,      // not asynchronous
  Blocking,  // the task runs the body on the blocking pool and waits for it
  InTask,    // the body runs within the task (on a pool thread: a long body never holds a worker)
  Detached,  // the body starts on the blocking pool; the call answers null at once
};

// The body with its parameters taken, ready to run.
using BoundBody = std::function<Answer()>;

// A body's result as its answer: the error, null for void, the JSON text an
// `Answer` carries, or the value written by the ordered JSON writer.
template <class T>
Answer to_answer(Result<T>&& result) {
  if (!result) return err(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return answer_null();
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return std::move(*result);
  } else {
    return JsonText{to_json_text(*result)};
  }
}

struct Command {
  std::string name;
  Kind kind = Kind::Sync;
  AsyncForm form = AsyncForm::None;
  std::vector<ParamInfo> params;
  bool implemented = false;
  // Takes the parameters in declaration order and binds them to the body, or
  // fails with the first parameter's refusal.
  std::function<Result<BoundBody>(const Call&)> prepare;
};

// Marks a row whose body is not built yet: after its parameters were taken
// the call is rejected with "{name}: not implemented yet".
struct NotYet {};
inline constexpr NotYet NOT_YET{};

std::string not_implemented_text(std::string_view command);

namespace detail {

// A managed state on its way to a body that takes it as std::shared_ptr<S>
// or as S&.
template <class S>
struct StateArg {
  std::shared_ptr<S> state;
  operator std::shared_ptr<S>() && { return std::move(state); }
  operator S&() const { return *state; }
};

template <class V>
V&& pass(V& value) {
  return std::move(value);
}
template <class S>
StateArg<S> pass(std::shared_ptr<S>& state) {
  return StateArg<S>{std::move(state)};
}

template <class Body, class... P>
Command make_command(std::string_view name, Kind kind, AsyncForm form, Body body, P... params) {
  Command c;
  c.name = std::string(name);
  c.kind = kind;
  c.form = form;
  c.params = {params.info()...};
  c.implemented = !std::is_same_v<Body, NotYet>;
  c.prepare = [body = std::move(body), ps = std::make_tuple(std::move(params)...)](
                  const Call& call) -> Result<BoundBody> {
    using Values = std::tuple<std::optional<typename P::value_type>...>;
    auto values = std::make_shared<Values>();
    std::optional<std::string> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (failure) return;
            auto r = std::get<I>(ps).take(call);
            if (!r) {
              failure = std::move(r.error());
            } else {
              std::get<I>(*values).emplace(std::move(*r));
            }
          }(),
          ...);
    }(std::index_sequence_for<P...>{});
    if (failure) return err(std::move(*failure));
    if constexpr (std::is_same_v<Body, NotYet>) {
      return BoundBody([text = not_implemented_text(call.command())]() -> Answer { return err(text); });
    } else {
      return BoundBody([body, values]() -> Answer {
        return std::apply(
            [&](auto&... v) -> Answer {
              if constexpr (std::is_void_v<decltype(body(pass(*v)...))>) {
                body(pass(*v)...);
                return answer_null();
              } else {
                return to_answer(body(pass(*v)...));
              }
            },
            *values);
      });
    }
  };
  return c;
}

}  // namespace detail

template <class Body, class... P>
Command sync(std::string_view name, Body body, P... params) {
  return detail::make_command(name, Kind::Sync, AsyncForm::None, std::move(body), std::move(params)...);
}
template <class Body, class... P>
Command arm(std::string_view name, Body body, P... params) {
  return detail::make_command(name, Kind::Dispatcher, AsyncForm::None, std::move(body), std::move(params)...);
}
template <class Body, class... P>
Command async_blocking(std::string_view name, Body body, P... params) {
  return detail::make_command(name, Kind::Async, AsyncForm::Blocking, std::move(body), std::move(params)...);
}
template <class Body, class... P>
Command async_in_task(std::string_view name, Body body, P... params) {
  return detail::make_command(name, Kind::Async, AsyncForm::InTask, std::move(body), std::move(params)...);
}
template <class Body, class... P>
Command async_detached(std::string_view name, Body body, P... params) {
  return detail::make_command(name, Kind::Async, AsyncForm::Detached, std::move(body), std::move(params)...);
}

}  // namespace vorn::ipc
