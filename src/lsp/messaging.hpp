#pragma once
// Messages to and from the language servers of LspState: JSON-RPC requests
// with a bounded wait for their reply, notifications, and one reader thread
// per server that routes replies to the waiting requests and passes the
// server's notifications to the interface as "lsp://message".
//
// Routing is by the JSON-RPC roles, not by the id alone:
//   - a message without "method" whose "id" is present and not null is a
//     reply, matched to the pending request of this session with that id;
//   - a message with "method" and an "id" that is present and not null is a
//     request from the server: nobody here can answer it, so the reader
//     answers it with the error -32601 (method not found) and passes it on
//     to no one. A server request can therefore never be taken for the reply
//     of one of our requests that happens to carry the same id;
//   - every other message (a notification, or a message whose "id" is null)
//     goes to the interface as "lsp://message".
// Ids of one session run 1, 2, 3, ... and are never reused; a request that
// gave up waiting is removed from `pending`, so a late reply is dropped and
// never answers a later request.
//
// Outgoing messages are written compactly with their members in byte order
// of the keys, and every JSON value passed on is parsed and written again in
// that form.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/owned_thread.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"
#include "lsp/session.hpp"

namespace vorn::lsp {

inline constexpr std::chrono::milliseconds LSP_REPLY_WAIT{5000};
inline constexpr const char* LSP_MESSAGE_EVENT = "lsp://message";
inline constexpr const char* SERVER_DIED_TEXT = "LSP server died";
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;

// `lsp_request`: the reply's "result" as compact JSON text ("null" when it is
// null or missing).
Result<std::string> lsp_request(const std::string& server_id, const std::string& method,
                                const std::string& params_json, LspState& state,
                                std::chrono::milliseconds reply_wait = LSP_REPLY_WAIT);

// `lsp_notify`: writes the notification (also to a session whose reader has
// ended, as long as its input takes it).
Result<void> lsp_notify(const std::string& server_id, const std::string& method, const std::string& params_json,
                        LspState& state);

// The compact texts of a request and a notification.
std::string request_text(std::int64_t id, const std::string& method, const nlohmann::json& params);
std::string notification_text(const std::string& method, const nlohmann::json& params);

// Starts the reader of `own` on a thread of its own. Throws std::system_error
// when the thread cannot be created.
void spawn_lsp_reader(std::string id, UniqueFd stdout_pipe, const std::shared_ptr<LspSession>& own,
                      std::shared_ptr<LspState> state, AppHandle app);

// The owner of the sessions' reader threads: a reader that ended is joined
// when the next one starts; join_until() joins those that end in time. It
// lives as long as the process.
ThreadGroup& lsp_reader_threads();

// The reader's body: reads frames until the server's output ends or breaks
// the framing, then marks its session dead and fails its pending requests
// with "LSP server died". It acts only on `own`: once the map holds another
// session under `id` (a later start), its own session counts as gone.
void run_lsp_reader(const std::string& id, UniqueFd stdout_pipe, const std::weak_ptr<LspSession>& own,
                    const std::shared_ptr<LspState>& state, const AppHandle& app);

}  // namespace vorn::lsp
