#pragma once
// Language-server sessions: one typescript-language-server child per
// repository and language, registered in `LspState` under its session id.
//
// The server comes with the program: installed at fixed versions into the
// "lsp" folder of the resources (resources/lsp, from its lock file), found
// there before PATH, and never fetched at run time. Without it (and without
// one on PATH) no language is available.
//
// Ending a server ends its whole process tree: the server runs the
// TypeScript server as child processes of its own, which must not outlive it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/timed_gate.hpp"
#include "base/unique_fd.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"

namespace vorn::lsp {

inline constexpr const char* TARGET = "app_lib::lsp";

// How long one frame may take to reach a server's input: waiting for the
// session's writer lock and writing included.
inline constexpr std::chrono::milliseconds LSP_WRITE_DEADLINE{5000};

// The one message a request waits for: the reply's "result" as compact JSON
// text, or an error text. The first message sent is kept; later ones are
// refused, so a send never waits.
class ReplySlot {
 public:
  bool send(Result<std::string> message);
  // The message, or none when nothing came within `timeout`.
  std::optional<Result<std::string>> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> message_;
};

// Set by a session's reader thread as its very last step.
class ReaderEnd {
 public:
  void mark();
  // True once marked, waiting until `deadline` at most.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ended_flag_ = false;
};

// How long the exit clean-up waits for the readers of the servers it ended,
// so that none is still at work while the program ends.
inline constexpr std::chrono::milliseconds READER_EXIT_WAIT{2000};

// One running server.
class LspSession {
 public:
  LspSession(platform::Child process, UniqueFd stdin_pipe);
  LspSession(const LspSession&) = delete;
  LspSession& operator=(const LspSession&) = delete;

  // Guarded by the lock of LspState's map:
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> pending;  // waiting requests by id
  std::int64_t next_id = 1;                                     // the id of the next request
  bool dead = false;                                            // set when the reader ended
  // The server. Touched under the map's lock while the session is in the
  // map, and by whoever took it out of the map afterwards.
  platform::Child process;
  // Shared with the session's reader thread, which outlives the session.
  const std::shared_ptr<ReaderEnd> reader_end = std::make_shared<ReaderEnd>();

  // Writes one frame holding `body` to the server's input. Writers of one
  // session take turns on a lock of its own (never the map's), and each
  // gives up once `limit` has passed, so a server that stops reading holds
  // up only writes to itself. A write cut off in the middle of a frame
  // closes the server's input: nothing can follow a broken frame.
  Result<void> write_frame(std::string_view body, std::chrono::milliseconds limit = LSP_WRITE_DEADLINE);

 private:
  TimedGate write_gate_;
  UniqueFd stdin_;            // guarded by write_gate_
  bool write_broken_ = false; // guarded by write_gate_
};

// A server program and its arguments.
struct ServerCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ServerCommand&) const = default;
};

// Where servers are looked for, in order: each bundled program path, then
// (with `path`) "typescript-language-server" on PATH.
struct ServerSearch {
  std::vector<std::string> bundled;
  bool path = true;
};

// The bundled server under a resources folder:
// "<resources>/lsp/node_modules/.bin/typescript-language-server".
std::string bundled_server_program(const std::filesystem::path& resources);

// The resources beside the running program, then the source folder's
// resources fixed at build time; PATH last.
ServerSearch default_server_search();

// True for "tsx", "jsx", "typescript", "javascript", "typescriptreact",
// "javascriptreact" after lower-casing; nothing else ("ts", "js" neither).
bool is_accepted_language(std::string_view language);

// "{language lower-cased}-{the first 24 letters, digits (any script) and "-"
// of repo_path}": ("TypeScript", "C:\Users\dev\web-app") ->
// "typescript-CUsersdevweb-app".
std::string lsp_session_id(std::string_view language, std::string_view repo_path);

// True when `program` started with the single argument "--version" (all
// three streams on the null device) exits with code 0.
bool probe_command_runs(const std::string& program);

// The server command for an accepted language: the first candidate of
// `search` whose probe succeeds, with the argument "--stdio". None for a
// language not accepted (nothing is probed) or when no candidate runs.
// Nothing is cached.
std::optional<ServerCommand> resolve_lsp_server_command(std::string_view language, const ServerSearch& search);

// `lsp_available`.
bool lsp_available(const std::string& language, const ServerSearch& search = default_server_search());

// `lsp_start`: the session id, or "unavailable" (a success) when the language
// is not accepted or no server runs. The server runs in the folder the path
// guard resolved; a session already registered under the id is ended first.
Result<std::string> lsp_start(const std::string& repo_path, const std::string& language,
                              const std::shared_ptr<LspState>& state, ProjectRegistry& registry, const AppHandle& app,
                              const ServerSearch& search = default_server_search());

// `lsp_stop`: ends and forgets the session; an unknown id is no error.
// Fails only with "lsp_stop: lock failed: {}".
Result<void> lsp_stop(const std::string& server_id, LspState& state);

// Takes the session registered under `id` (if any) out of the map and ends
// its server outside the lock.
void stop_lsp_session(LspState& state, const std::string& id);

// The exit clean-up's step: ends every session, then waits (READER_EXIT_WAIT
// at most) for their readers to finish. Harmless when repeated.
void stop_all_lsp_for_exit(LspState& state);

}  // namespace vorn::lsp
