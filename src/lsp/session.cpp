/*
 * Starts, writes to and stops language-server processes, keeping one session per id in the map of
 * `LspState`. A start guards the path, finds a program, ends the previous session of that id,
 * spawns the server, puts the session into the map and only then starts its reader thread. The
 * map's lock protects the entries, while each session has a gate of its own that keeps frames from
 * mixing. `ReplySlot` hands one reply from the reader to the waiting request, and `ReaderEnd`
 * tells the exit path that a reader has finished.
 */
#include "lsp/session.hpp"

#include <fcntl.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text/case.hpp"
#include "base/text/unicode_class.hpp"
#include "base/text/utf8.hpp"
#include "ipc/path_guard.hpp"
#include "lsp/framing.hpp"
#include "lsp/messaging.hpp"

namespace vorn::lsp {

namespace {

constexpr std::size_t ID_PATH_CHARS = 24;

// Joins the payload bits of a sequence already checked to be well-formed with length `n`; it
// checks nothing itself. E2 82 AC with n = 3 gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode_utf8(std::string_view bytes, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Ends a session's server (its whole tree) and reaps it; failures are
// nothing to report.
void end_server(LspSession& session) {
  if (session.process.valid()) session.process.kill_tree_and_reap();
}

}  // namespace

// ---- ReplySlot -------------------------------------------------------------------

bool ReplySlot::send(Result<std::string> message) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The first message wins; a later one is dropped and reported by false.
    if (message_) return false;
    message_ = std::move(message);
  }
  ready_.notify_all();
  return true;
}

std::optional<Result<std::string>> ReplySlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  // The condition also covers a message sent before the wait began, which returns at once, and
  // wake-ups without a message, which go on waiting.
  ready_.wait_for(l, timeout, [&] { return message_.has_value(); });
  // Returns a copy and leaves the slot filled, so a second `send` is still refused. It is empty
  // after a timeout.
  return message_;
}

// ---- ReaderEnd -------------------------------------------------------------------

void ReaderEnd::mark() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    ended_flag_ = true;
  }
  ended_.notify_all();
}

bool ReaderEnd::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mutex_);
  // Returns the flag's state, so a deadline already past gives the answer without waiting.
  return ended_.wait_until(l, deadline, [&] { return ended_flag_; });
}

// ---- LspSession ------------------------------------------------------------------

LspSession::LspSession(platform::Child child, UniqueFd stdin_pipe)
    : process(std::move(child)), stdin_(std::move(stdin_pipe)) {
  // Writes wait for room with a deadline instead of blocking.
  if (stdin_) {
    int flags = ::fcntl(stdin_.get(), F_GETFL);
    // Adds the flag to those already set. Without it a write to a full pipe would block inside
    // `write`, and `write_all_until` would never get to look at its deadline.
    if (flags >= 0) ::fcntl(stdin_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

Result<void> LspSession::write_frame(std::string_view body, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waiting for the turn and writing share one deadline: with a limit of 1000 ms, 400 ms spent
  // here leave 600 ms for the write.
  TimedGateHold turn(write_gate_, deadline);
  if (!turn) {
    return err(fmt::format("an earlier write to this server has not finished within {}ms", limit.count()));
  }
  // Read only while holding the gate, because the writer before may have set it while this one
  // waited.
  if (write_broken_ || !stdin_) return err("the server's input was closed after a write that did not finish");
  std::string frame = frame_message(body);
  std::size_t written = 0;
  auto r = write_all_until(stdin_.get(), frame, deadline, written);
  // A failure before the first byte leaves the pipe at a frame boundary, so the session stays
  // usable for the next write.
  if (!r && written > 0) {
    // Half a frame is in the pipe: nothing written after it could be read.
    write_broken_ = true;
    stdin_.reset();
  }
  return r;
}

// ---- ids and languages ----------------------------------------------------------

std::string lsp_session_id(std::string_view language, std::string_view repo_path) {
  // Lower-cases the language only; the path keeps its case. "TypeScript" with "/home/a-b" gives
  // "typescript-homea-b".
  std::string id = unicode_lowercase(language);
  id += '-';
  std::size_t kept = 0;
  std::size_t i = 0;
  // The limit counts kept characters, not bytes: a slash or an invalid byte is skipped without
  // using up any of the 24.
  while (i < repo_path.size() && kept < ID_PATH_CHARS) {
    std::size_t n = utf8_sequence_length(repo_path, i);
    if (n == 0) {
      ++i;
      continue;
    }
    char32_t c = decode_utf8(repo_path, i, n);
    if (c == U'-' || is_unicode_letter_or_number(c)) {
      id.append(repo_path.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return id;
}

// ---- start and stop -------------------------------------------------------------

void stop_lsp_session(LspState& state, const std::string& id) {
  std::shared_ptr<LspSession> old;
  {
    auto map = state.sessions.lock();
    if (!map) {
      VLOG_WARN(TARGET, "stop_lsp_session: lock poisoned \u2014 could not check for a previous session for '{}': {}",
                id, map.error());
      return;
    }
    auto it = (*map)->find(id);
    if (it == (*map)->end()) return;
    // Taken out under the lock but ended after it, so that other sessions stay reachable while the
    // old process is killed and reaped.
    old = std::move(it->second);
    (*map)->erase(it);
  }
  VLOG_INFO(TARGET, "stop_lsp_session: replacing existing session '{}'", id);
  end_server(*old);
}

Result<std::string> lsp_start(const std::string& repo_path, const std::string& language,
                              const std::shared_ptr<LspState>& state, ProjectRegistry& registry, const AppHandle& app,
                              const ServerSearch& search) {
  // Comes first, so a refused path neither starts a probe nor touches a running session.
  auto folder = ipc::guard_path(repo_path, registry, ipc::PathUse::Git);
  if (!folder) return err(folder.error());

  auto command = resolve_lsp_server_command(language, search);
  if (!command) {
    VLOG_WARN(TARGET, "lsp_start: no server found for language '{}'", language);
    // A success value and not an error, which callers must tell apart from an id. The two cannot
    // be equal, since each id contains a "-".
    return std::string("unavailable");
  }

  std::string id = lsp_session_id(language, repo_path);
  // The old server is ended before the new one is spawned, and it stays ended if the spawn then
  // fails.
  stop_lsp_session(*state, id);

  platform::SpawnOptions o;
  o.argv.push_back(command->program);
  o.argv.insert(o.argv.end(), command->args.begin(), command->args.end());
  o.cwd = *folder;
  o.stdin_mode = platform::StdinMode::Pipe;
  o.stdout_mode = platform::OutputMode::Pipe;
  o.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(o);
  if (!child) return err(fmt::format("lsp_start: failed to spawn '{}': {}", command->program, child.error()));

  // From here on, leaving early drops the child, which ends its tree.
  UniqueFd in = child->take_stdin();
  if (!in) return err("lsp_start: no stdin handle");
  UniqueFd out = child->take_stdout();
  if (!out) return err("lsp_start: no stdout handle");

  auto session = std::make_shared<LspSession>(std::move(*child), std::move(in));
  std::shared_ptr<LspSession> displaced;
  {
    auto map = state->sessions.lock();
    if (!map) return err(fmt::format("lsp_start: lock failed: {}", map.error()));
    // Creates an empty entry when the id is new, in which case `displaced` stays null.
    auto& slot = (**map)[id];
    displaced = std::move(slot);  // a concurrent start of the same id
    slot = session;
  }
  if (displaced) end_server(*displaced);

  try {
    // The session must already be in the map: the reader looks itself up there, and would
    // otherwise drop an early reply or fail to mark a server that ends at once as dead.
    spawn_lsp_reader(id, std::move(out), session, state, app);
  } catch (const std::exception& e) {
    // Without a reader nobody would ever see the server's answers: take the
    // session back out and end it.
    {
      auto map = state->sessions.lock();
      if (map) {
        auto it = (*map)->find(id);
        // Another start may have replaced the entry meanwhile, and that session must stay.
        if (it != (*map)->end() && it->second == session) (*map)->erase(it);
      }
    }
    end_server(*session);
    // No thread exists to do this. Without it, an exit that had already taken this session would
    // wait for its reader until the deadline.
    session->reader_end->mark();
    return err(fmt::format("lsp_start: could not start the reader thread: {}", e.what()));
  }

  VLOG_INFO(TARGET, "lsp_start: started '{}' for language '{}'", id, language);
  return id;
}

Result<void> lsp_stop(const std::string& server_id, LspState& state) {
  auto map = state.sessions.lock();
  if (!map) return err(fmt::format("lsp_stop: lock failed: {}", map.error()));
  auto it = (*map)->find(server_id);
  if (it != (*map)->end()) {
    std::shared_ptr<LspSession> session = std::move(it->second);
    (*map)->erase(it);
    // Runs with the map still locked, so it must not wait for the reader, which needs this lock to
    // finish. An unknown id is no error.
    end_server(*session);
    VLOG_INFO(TARGET, "lsp_stop: killed session '{}'", server_id);
  }
  return {};
}

void stop_all_lsp_for_exit(LspState& state) {
  std::map<std::string, std::shared_ptr<LspSession>> taken;
  {
    auto map = state.sessions.lock();
    if (!map) {
      VLOG_WARN(TARGET, "stop_all_lsp_for_exit: lock poisoned \u2014 could not stop LSP sessions: {}", map.error());
      return;
    }
    // Empties the map in one step, so the lock is free while servers are killed and the readers
    // can take it on their way out.
    taken.swap(**map);
  }
  for (auto& [id, session] : taken) {
    VLOG_INFO(TARGET, "stop_all_lsp_for_exit: killing session '{}'", id);
    end_server(*session);
  }
  // Each reader ends at the end of its server's output; the program must not
  // end under a reader still at work.
  const auto deadline = std::chrono::steady_clock::now() + READER_EXIT_WAIT;
  // A separate loop, run after the kills, so that the readers can finish side by side. They share
  // one deadline, which keeps the total wait near `READER_EXIT_WAIT` however many sessions there
  // are.
  for (auto& [id, session] : taken) {
    if (!session->reader_end->wait_until(deadline)) {
      VLOG_DEBUG(TARGET, "stop_all_lsp_for_exit: the reader of '{}' has not ended yet", id);
    }
  }
}

}  // namespace vorn::lsp
