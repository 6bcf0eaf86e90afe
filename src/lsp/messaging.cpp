/*
 * Sends JSON-RPC requests and notifications to a language server and routes what comes back. A
 * request puts a reply slot into its session's `pending` map under a new id, writes its frame and
 * sleeps on the slot; the reader thread finds the slot by the reply's id, takes it out and fills
 * it. The lock on `state.sessions` guards the session map as well as each session's `pending`,
 * `dead` and `next_id`. It is held for short lookups and released before a frame is written or a
 * reply awaited, so a slow server does not hold up the others.
 */
#include "lsp/messaging.hpp"

#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/owned_thread.hpp"
#include "base/panic.hpp"
#include "base/text/json_nesting.hpp"
#include "ipc/record.hpp"
#include "ipc/records/system.hpp"
#include "lsp/framing.hpp"

namespace vorn::lsp {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 inside a string is replaced instead of making `dump` throw, so writing a message
// cannot fail on its text.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The value of a JSON text, or the parser's error text.
Result<json> parse_json_text(std::string_view text) {
  // Checked before the parser runs, so a text nested too deeply is never turned into a value.
  if (json_nests_deeper_than(text)) return err(TOO_DEEP_TEXT);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Without the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return err(what);
  }
}

// Gives null for a missing key and for a message that is not an object, so callers need not check
// the type first. The pointer refers into `message` and must not outlive it.
const json* member(const json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

std::optional<std::int64_t> as_i64(const json& v) {
  // The library counts unsigned numbers as integers too, so they are kept out here and get a range
  // check below. The parser stores numbers without a minus sign as unsigned, so the ids of our own
  // requests come back through the second branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The reader's own session while the map still holds it under `id`.
std::shared_ptr<LspSession> own_session(std::map<std::string, std::shared_ptr<LspSession>>& map,
                                        const std::string& id, const std::weak_ptr<LspSession>& own) {
  auto mine = own.lock();
  if (!mine) return nullptr;
  auto it = map.find(id);
  // Compares the session itself and not just the id, since a later start may have put another one
  // under the same id. The caller must hold the map's lock.
  if (it == map.end() || it->second != mine) return nullptr;
  return mine;
}

// A request from the server: answered "method not found", passed on to no one.
void refuse_server_request(const std::string& id, const json& request_id, const json* method,
                           const std::weak_ptr<LspSession>& own, LspState& state) {
  std::shared_ptr<LspSession> mine;
  {
    auto map = state.sessions.lock();
    if (!map) return;
    // The shared pointer keeps the session alive after the lock is gone, so the answer can be
    // written without blocking the map.
    mine = own_session(**map, id, own);
  }
  if (!mine) return;
  std::string name = method && method->is_string() ? method->get<std::string>() : std::string();
  // The id goes back exactly as it came, be it a number or a string, since the server matches the
  // answer by it.
  json answer = {{"error", {{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}}},
                 {"id", request_id},
                 {"jsonrpc", "2.0"}};
  auto written = mine->write_frame(compact(answer));
  if (written) {
    VLOG_DEBUG(TARGET, "lsp reader ({}): answered the server's request '{}' with {}", id, name, METHOD_NOT_FOUND);
  } else {
    VLOG_WARN(TARGET, "lsp reader ({}): could not answer the server's request '{}': {}", id, name, written.error());
  }
}

}  // namespace

std::string request_text(std::int64_t id, const std::string& method, const json& params) {
  json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return compact(message);
}

std::string notification_text(const std::string& method, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return compact(message);
}

Result<void> lsp_notify(const std::string& server_id, const std::string& method, const std::string& params_json,
                        LspState& state) {
  // Parsed before the session is looked up, so bad params reach neither the lock nor the server.
  auto params = parse_json_text(params_json);
  if (!params) return err("lsp_notify: invalid params JSON: " + params.error());
  std::string body = notification_text(method, *params);
  std::shared_ptr<LspSession> session;
  {
    auto map = state.sessions.lock();
    if (!map) return err(fmt::format("lsp_notify: lock failed: {}", map.error()));
    auto it = (*map)->find(server_id);
    if (it == (*map)->end()) return err(fmt::format("lsp_notify: no session '{}'", server_id));
    session = it->second;
  }
  auto written = session->write_frame(body);
  if (!written) return err("lsp_notify: stdin write failed: " + written.error());
  return {};
}

Result<std::string> lsp_request(const std::string& server_id, const std::string& method,
                                const std::string& params_json, LspState& state,
                                std::chrono::milliseconds reply_wait) {
  auto params = parse_json_text(params_json);
  if (!params) return err("lsp_request: invalid params JSON: " + params.error());

  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<LspSession> session;
  std::int64_t request_id = 0;
  {
    auto map = state.sessions.lock();
    if (!map) return err(fmt::format("lsp_request: lock failed: {}", map.error()));
    auto it = (*map)->find(server_id);
    if (it == (*map)->end()) return err(fmt::format("lsp_request: no session '{}'", server_id));
    session = it->second;
    // The reader sets `dead` and empties `pending` under this same lock. A request therefore
    // either sees the dead session here or has its slot in place in time to be failed with the
    // others.
    if (session->dead) return err(fmt::format("lsp_request: server '{}' has died", server_id));
    request_id = session->next_id++;
    // Entered before the frame is written: a fast server could otherwise reply while no slot is
    // there, and the reader would drop the reply.
    session->pending[request_id] = slot;
  }

  // Removes the slot of a request that gives up, so that `pending` does not grow. Nothing happens
  // if the reader has already taken it out.
  auto forget = [&] {
    auto map = state.sessions.lock();
    if (map) session->pending.erase(request_id);
  };

  std::string body = request_text(request_id, method, *params);
  {
    auto map = state.sessions.lock();
    if (!map) return err(fmt::format("lsp_request: lock failed (write): {}", map.error()));
    auto it = (*map)->find(server_id);
    // Replaced by a later start: its reader would never route our reply.
    if (it == (*map)->end() || it->second != session) {
      return err(fmt::format("lsp_request: session '{}' gone before write", server_id));
    }
  }
  // Written without the map's lock; the session's own gate keeps frames from different threads
  // apart.
  auto written = session->write_frame(body);
  if (!written) {
    forget();
    return err("lsp_request: stdin write failed: " + written.error());
  }

  auto reply = slot->wait_for(reply_wait);
  // An empty outer value means that no reply came in time. A reply that did come may itself hold
  // an error, either from the server or from a reader that ended, and is handled below.
  if (!reply) {
    forget();
    return err(fmt::format("lsp_request: timeout waiting for response to method '{}'", method));
  }
  if (!*reply) return err("lsp_request: server returned error: " + reply->error());
  return **reply;
}

void spawn_lsp_reader(std::string id, UniqueFd stdout_pipe, const std::shared_ptr<LspSession>& own,
                      std::shared_ptr<LspState> state, AppHandle app) {
  // The thread holds the session only weakly, so a running reader does not keep a stopped session
  // alive. Its `reader_end` is shared separately and can still be marked once the session is gone.
  std::weak_ptr<LspSession> weak = own;
  auto pipe = std::make_shared<UniqueFd>(std::move(stdout_pipe));
  lsp_reader_threads().start("lsp-reader", [id = std::move(id), pipe, weak, state = std::move(state),
                                             app = std::move(app), end = own->reader_end](std::stop_token) mutable {
    // Marked however the body ends.
    struct MarkAtEnd {
      std::shared_ptr<ReaderEnd> end;
      ~MarkAtEnd() { end->mark(); }
    } mark_at_end{end};
    run_lsp_reader(id, std::move(*pipe), weak, state, app);
  });
}

ThreadGroup& lsp_reader_threads() {
  static ThreadGroup* const group = new ThreadGroup();  // never destroyed: see the header
  return *group;
}

void run_lsp_reader(const std::string& id, UniqueFd stdout_pipe, const std::weak_ptr<LspSession>& own,
                    const std::shared_ptr<LspState>& state, const AppHandle& app) {
  FrameReader reader(std::move(stdout_pipe));
  while (true) {
    auto body = reader.read_message();
    // A broken frame ends the reader because the start of the next one is unknown; bad JSON inside
    // a whole frame, as below, costs only that message.
    if (!body) {
      VLOG_WARN(TARGET, "lsp reader ({}): {}", id, body.error());
      break;
    }
    auto message = parse_json_text(*body);
    if (!message) {
      VLOG_WARN(TARGET, "lsp reader ({}): invalid JSON: {}", id, message.error());
      continue;
    }
    const json* message_id = member(*message, "id");
    const json* method = member(*message, "method");
    // An id of null counts as no id, so such a message goes on to the interface.
    const bool has_id = message_id && !message_id->is_null();

    if (has_id && method) {
      refuse_server_request(id, *message_id, method, own, *state);
      continue;
    }

    if (has_id) {
      auto reply_id = as_i64(*message_id);
      if (!reply_id) {
        VLOG_WARN(TARGET, "lsp reader ({}): response id is not i64", id);
        continue;
      }
      auto map = state->sessions.lock();
      if (!map) break;
      auto mine = own_session(**map, id, own);
      if (!mine) continue;
      auto it = mine->pending.find(*reply_id);
      if (it == mine->pending.end()) continue;  // gave up waiting, or never asked
      // Moved out before the erase, which destroys the map's entry and makes `it` invalid.
      auto slot = std::move(it->second);
      mine->pending.erase(it);
      if (const json* error = member(*message, "error")) {
        slot->send(err(compact(*error)));
      } else {
        const json* result = member(*message, "result");
        // A reply with neither "error" nor "result" still wakes the request, with "null" as its
        // text.
        slot->send(result ? compact(*result) : std::string("null"));
      }
      continue;
    }

    ipc::records::LspMessageEvent event;
    // A method that is not a string, or missing params, leaves the event's field at its default;
    // the event is sent all the same.
    if (method && method->is_string()) event.method = method->get<std::string>();
    if (const json* params = member(*message, "params")) event.params_json = compact(*params);
    app.emit_json_text(LSP_MESSAGE_EVENT, ipc::to_json_text(event));
  }

  if (log::enabled(log::Level::Info)) {
    std::size_t waiting = 0;
    {
      // Counts for the log line alone. The lock is released in between, so the number failed below
      // can differ.
      auto map = state->sessions.lock();
      if (map) {
        if (auto mine = own_session(**map, id, own)) waiting = mine->pending.size();
      }
    }
    VLOG_INFO(TARGET, "lsp reader ({}): thread exiting \u2014 draining {} pending requests", id, waiting);
  }
  {
    auto map = state->sessions.lock();
    if (map) {
      if (auto mine = own_session(**map, id, own)) {
        // Set together with emptying `pending`, under one lock, so no request can slip in between
        // and wait for a reader that has ended.
        mine->dead = true;
        auto pending = std::move(mine->pending);
        mine->pending.clear();
        for (auto& [request_id, slot] : pending) slot->send(err(SERVER_DIED_TEXT));
      }
    }
  }
  reader.close();
}

}  // namespace vorn::lsp
