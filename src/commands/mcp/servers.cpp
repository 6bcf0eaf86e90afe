/*
 * Runs MCP servers as child processes and exchanges newline-ended JSON messages with them over
 * stdin and stdout. A reader thread per server cuts stdout into lines, drops those that cannot be
 * an answer and queues the rest; a call writes its message, then takes lines from the queue until
 * one fits its id. The registry holds shared pointers, so a call under way keeps its server object
 * alive while another thread stops or replaces it. The registry lock covers only the lookup or
 * change of entries, not writing, waiting or killing.
 */
#include "commands/mcp/servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/timed_gate.hpp"
#include "base/unique_fd.hpp"
#include "platform/process/process.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::mcp {

namespace {

constexpr const char* TARGET = "app_lib::commands::mcp";
// Lines nested deeper than this are no messages of ours.
constexpr std::size_t MAX_LINE_NESTING = 128;
constexpr std::size_t READ_SIZE = 8192;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `now` plus `ms`, kept within what the clock can hold.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t ms) {
  // The cap of 315,360,000,000 ms keeps both the signed conversion and the addition to the clock
  // from overflowing when a caller passes a huge timeout.
  constexpr std::uint64_t LONGEST = 10ull * 365 * 24 * 3600 * 1000;  // ten years
  return now + milliseconds(static_cast<std::int64_t>(std::min(ms, LONGEST)));
}

// A stdout line that may be an answer, or the mark of a line that could not
// be read.
struct ServerLine {
  // The two unreadable kinds are queued too, so that a waiting call fails at once instead of
  // running into its timeout.
  enum class Kind { Message, InvalidUtf8, TooLong };
  Kind kind = Kind::Message;
  std::string text;           // the line without the white space around it
  nlohmann::json id;          // its "id" member
  bool is_request = false;    // it has a "method": the server asks, it does not answer
};

// Owns one child process, its pipes and the thread that reads it. end() kills the tree and wakes
// the reader; the destructor also joins the reader, so the thread, which has only a raw pointer,
// does not outlive the object. `mutex_` guards the queue and the reader's final state, while the
// two gates put callers in turn.
class McpServer {
 public:
  enum class Next { Line, End, ReadError, Timeout };

  static Result<std::shared_ptr<McpServer>> start(platform::Child child) {
    int wake[2];
    if (::pipe(wake) != 0) return err(os_error_text(errno));
    auto server = std::shared_ptr<McpServer>(new McpServer(std::move(child), UniqueFd(wake[0]), UniqueFd(wake[1])));
    // Started only after construction, because the loop uses the pipes and the queue at once. A
    // shared pointer in the thread would keep the object alive for as long as the reader runs.
    server->reader_ = std::thread([s = server.get()] { s->read_loop(); });
    return server;
  }

  ~McpServer() {
    // The reader must be woken before the join, which would otherwise wait for the server to close
    // stdout.
    end();
    if (reader_.joinable()) reader_.join();
    // The guard kills what is left of the tree and reaps the server.
  }

  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  int pid() const { return handle_.pid(); }
  bool has_stdin() const { return stdin_.valid(); }

  // Kills the server's tree and stops the reader; harmless when repeated.
  void end() {
    // The exchange lets one caller through, even when a stop and the destructor meet.
    if (ended_.exchange(true)) return;
    handle_.kill_tree();
    const char one = 1;
    // The reader polls without a timeout. This byte makes it leave even if stdout stays open.
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &one, 1);
  }

  // Writes all of `bytes` to the server's stdin, waiting at most until
  // `deadline` for the pipe to take them. The caller holds `writer`.
  Result<void> write_all(std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A non-blocking pipe may take only part of the bytes; `done` moves on by that part and the
      // loop offers the rest.
      const ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto now = Clock::now();
        if (now >= deadline) return err("timed out");
        // Rounded up, since a remainder below 1 ms cut to 0 would make poll return at once and the
        // loop spin until the deadline. The result of poll is not needed: the next write shows
        // whether there is room.
        const auto wait = std::min<milliseconds>(milliseconds(1000), std::chrono::ceil<milliseconds>(deadline - now));
        pollfd p{stdin_.get(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(wait.count()));
        continue;
      }
      return err(os_error_text(errno));
    }
    return {};
  }

  // The next queued line, waiting at most until `deadline`.
  Next next(Clock::time_point deadline, ServerLine& out, std::string& error) {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait_until(l, deadline, [&] { return !lines_.empty() || ended_reading_; });
    // Queued lines come before the end state, so answers read before the server closed stdout are
    // still delivered.
    if (!lines_.empty()) {
      out = std::move(lines_.front());
      lines_.pop_front();
      queued_bytes_ -= std::min(queued_bytes_, out.text.size());
      return Next::Line;
    }
    if (read_error_) {
      // Copied, not moved, so that later calls get the same error.
      error = *read_error_;
      return Next::ReadError;
    }
    return ended_reading_ ? Next::End : Next::Timeout;
  }

  // `exchange` is held for a whole call, `writer` only while bytes are written, so
  // mcp_send_server_stdin can write while a call awaits its answer. A call takes them in this
  // order.
  TimedGate exchange;  // one call at a time
  TimedGate writer;    // one writer at a time

 private:
  McpServer(platform::Child child, UniqueFd wake_read, UniqueFd wake_write)
      : wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {
    ::fcntl(wake_read_.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_write_.get(), F_SETFD, FD_CLOEXEC);
    stdin_ = child.take_stdin();
    stdout_ = child.take_stdout();
    // Lets write_all keep its deadline when the server stops reading its stdin.
    if (stdin_.valid()) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
    // The pipe ends and the handle are taken before `child` is moved into the guard.
    handle_ = child.handle();
    child_ = platform::ChildKillGuard(std::move(child));
  }

  void push(ServerLine line) {
    std::lock_guard<std::mutex> l(mutex_);
    // If the bound were 100, with lines of 60 and 30 bytes queued, a new one of 20 would push out
    // the 60 and leave 50. A line above the bound empties the queue and is still added. Marks have
    // no text and do not count.
    if (line.kind == ServerLine::Kind::Message) {
      // Keep the newest answers within the bound.
      while (!lines_.empty() && queued_bytes_ + line.text.size() > MAX_QUEUED_ANSWER_BYTES) {
        queued_bytes_ -= std::min(queued_bytes_, lines_.front().text.size());
        lines_.pop_front();
      }
      queued_bytes_ += line.text.size();
    }
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  // One complete stdout line (without its "\n"): queued when it can be an
  // answer; blank lines, log lines and notifications are passed by.
  void take_line(const std::string& raw, bool too_long) {
    if (too_long) {
      push(ServerLine{ServerLine::Kind::TooLong, {}, {}, false});
      return;
    }
    if (!utf8_valid(raw)) {
      push(ServerLine{ServerLine::Kind::InvalidUtf8, {}, {}, false});
      return;
    }
    std::string_view trimmed = trim_white_space(raw);
    if (trimmed.empty() || json_nests_deeper_than(trimmed, MAX_LINE_NESTING)) return;
    // With exceptions off, bad JSON comes back as a discarded value, so plain log text is passed
    // by. An exception escaping this thread would end the process.
    nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    auto id = value.find("id");
    // Only a missing id drops the line; a null id is kept, because mcp_call_server accepts it as
    // an answer.
    if (id == value.end()) return;
    push(ServerLine{ServerLine::Kind::Message, std::string(trimmed), *id, value.contains("method")});
  }

  // Runs on the reader thread until stdout ends, a read fails or the wake byte arrives. `partial`
  // carries an unfinished line from one read to the next: reads of "ab" and "c\nd" give the line
  // "abc" and leave "d".
  void read_loop() {
    std::string partial;
    bool too_long = false;
    char buf[READ_SIZE];
    std::optional<std::string> failure;
    for (;;) {
      pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failure = os_error_text(errno);
        break;
      }
      // Looked at before stdout, so a stop wins over output still waiting in the pipe.
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = os_error_text(errno);
        break;
      }
      if (n == 0) {
        // A last line without "\n" is a line too.
        if (!partial.empty() || too_long) take_line(partial, too_long);
        break;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!too_long) {
          // A line of exactly MAX_LINE_BYTES still passes. Beyond that the text is dropped and its
          // memory released by the swap, but the scan goes on to the newline, so the long line is
          // reported once and the next one starts in the right place.
          if (partial.size() + piece.size() > MAX_LINE_BYTES) {
            too_long = true;
            std::string().swap(partial);
          } else {
            partial.append(piece);
          }
        }
        // No newline left: the piece stays in `partial` for the next read.
        if (nl == std::string_view::npos) break;
        take_line(partial, too_long);
        partial.clear();
        too_long = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // Every way out of the loop comes here. Without the flag and the notification, a waiting call
    // would sit until its deadline.
    std::lock_guard<std::mutex> l(mutex_);
    read_error_ = std::move(failure);
    ended_reading_ = true;
    changed_.notify_all();
  }

  // Declared first and so destroyed last, after the pipe ends below are closed.
  platform::ChildKillGuard child_;
  platform::ChildHandle handle_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread reader_;
  std::atomic<bool> ended_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServerLine> lines_;
  std::size_t queued_bytes_ = 0;
  bool ended_reading_ = false;
  std::optional<std::string> read_error_;
};

using Registry = std::unordered_map<std::string, std::shared_ptr<McpServer>>;

// MCP_SERVERS: lives until the process ends (never destroyed, so no server
// is torn down during static destruction).
Guarded<Registry>& servers() {
  static auto* registry = new Guarded<Registry>();
  return *registry;
}

Result<std::shared_ptr<McpServer>> find_server(const std::string& id) {
  auto lock = servers().lock();
  if (!lock) return errf("Lock error: {}", lock.error());
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return errf("MCP server '{}' not found", id);
  return it->second;
}

// The "id" of a request message, when it is a JSON object that has one.
std::optional<nlohmann::json> request_id_of(const std::string& message) {
  std::string_view trimmed = trim_white_space(message);
  if (json_nests_deeper_than(trimmed, MAX_LINE_NESTING)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto id = value.find("id");
  // A null id counts as none, and the call then returns the first message it takes from the queue.
  if (id == value.end() || id->is_null()) return std::nullopt;
  return *id;
}

}  // namespace

Result<void> mcp_spawn_server(const std::string& id, const std::string& command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  platform::SpawnOptions options;
  options.argv.push_back(command);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const auto& [key, value] : env) options.env.emplace_back(key, value);
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  // Discarded, so a server that logs a lot cannot block on a stderr pipe that nobody reads.
  options.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(options);
  if (!child) return errf("Failed to spawn MCP server '{}': {}", command, child.error());
  auto server = McpServer::start(std::move(*child));
  if (!server) return errf("Failed to spawn MCP server '{}': {}", command, server.error());

  std::shared_ptr<McpServer> replaced;
  {
    auto lock = servers().lock();
    // Without the registry the new server is ended with its record.
    if (!lock) return errf("Lock error: {}", lock.error());
    // The new server is already running when it takes over the id, so a failed spawn leaves the
    // old one in place. The old one is ended after the lock is released.
    replaced = std::exchange((**lock)[id], *server);
  }
  if (replaced) replaced->end();
  return {};
}

Result<void> mcp_send_server_stdin(const std::string& id, const std::string& message) {
  auto server = find_server(id);
  if (!server) return err(server.error());
  McpServer& s = **server;
  if (!s.has_stdin()) return err("MCP server stdin not available");
  const auto deadline = Clock::now() + SEND_WRITE_TIMEOUT;
  TimedGateHold writing(s.writer, deadline);
  if (!writing) return err("Failed to write: timed out");
  if (auto w = s.write_all(message, deadline); !w) return errf("Failed to write: {}", w.error());
  // Written under the same hold, so no other writer can get between a message and its newline.
  if (auto w = s.write_all("\n", deadline); !w) return errf("Failed to write newline: {}", w.error());
  return {};
}

Result<std::string> mcp_call_server(const std::string& id, const std::string& message, std::uint64_t timeout_ms) {
  // Taken before the gates, so time spent behind another call counts against the timeout.
  const auto deadline = deadline_after(Clock::now(), timeout_ms);
  const auto timed_out = [&] {
    return errf("MCP server '{}' timed out after {}ms waiting for response", id, timeout_ms);
  };
  auto found = find_server(id);
  if (!found) return err(found.error());
  std::shared_ptr<McpServer> server = std::move(*found);

  TimedGateHold exchange(server->exchange, deadline);
  if (!exchange) return timed_out();
  if (!server->has_stdin()) return err("MCP server stdin not available");
  {
    TimedGateHold writing(server->writer, deadline);
    if (!writing) return err("Failed to write to MCP server stdin: timed out");
    if (auto w = server->write_all(message, deadline); !w) {
      return errf("Failed to write to MCP server stdin: {}", w.error());
    }
    if (auto w = server->write_all("\n", deadline); !w) return errf("Failed to write newline: {}", w.error());
  }

  const std::optional<nlohmann::json> request_id = request_id_of(message);
  for (;;) {
    // next() hands out queued lines even past the deadline, so without this check a steady flow of
    // unrelated lines could keep the call going.
    if (Clock::now() > deadline) return timed_out();
    ServerLine line;
    std::string error;
    switch (server->next(deadline, line, error)) {
      case McpServer::Next::Timeout:
        return timed_out();
      case McpServer::Next::End:
        return errf("MCP server '{}' closed stdout", id);
      case McpServer::Next::ReadError:
        return errf("Failed to read from MCP server stdout: {}", error);
      case McpServer::Next::Line:
        break;
    }
    if (line.kind == ServerLine::Kind::InvalidUtf8) {
      return errf("Failed to read from MCP server stdout: {}", INVALID_UTF8_TEXT);
    }
    if (line.kind == ServerLine::Kind::TooLong) {
      return errf("Failed to read from MCP server stdout: line longer than {} bytes", MAX_LINE_BYTES);
    }
    if (!request_id) return std::move(line.text);
    // A server numbers its own requests, and one of them may carry the same id as ours.
    if (line.is_request) continue;
    // For request 7, a late answer to request 6 is dropped and the wait goes on until 7 arrives.
    // JSON-RPC uses a null id for errors where the request's id could not be read, so such a line
    // ends the call too.
    if (line.id == *request_id || line.id.is_null()) return std::move(line.text);
  }
}

Result<void> mcp_stop_server(const std::string& id) {
  std::shared_ptr<McpServer> stopped;
  {
    auto lock = servers().lock();
    if (!lock) return errf("Lock error: {}", lock.error());
    auto it = (*lock)->find(id);
    // An unknown id counts as success, so stopping twice does no harm.
    if (it == (*lock)->end()) return {};
    stopped = std::move(it->second);
    (*lock)->erase(it);
  }
  // A call still waiting on this server has its own pointer; once the queue is empty it gets the
  // "closed stdout" error.
  stopped->end();
  return {};
}

void kill_all_mcp_servers() {
  Registry taken;
  {
    auto lock = servers().lock();
    if (!lock) {
      VLOG_WARN(TARGET, "kill_all_mcp_servers: lock poisoned: {}", lock.error());
      return;
    }
    // Empties the registry in one step under the lock; the killing follows outside it.
    taken.swap(**lock);
  }
  const std::size_t count = taken.size();
  for (auto& [id, server] : taken) {
    server->end();
    // Dropping the last pointer joins the reader and reaps the process before the next server's
    // turn. If a call still holds one, that happens when the call returns.
    server.reset();
  }
  if (count > 0) VLOG_INFO(TARGET, "app exit: stopped {} MCP server(s)", count);
}

std::size_t mcp_server_count() {
  auto lock = servers().lock();
  return lock ? (*lock)->size() : 0;
}

std::optional<int> mcp_server_pid(const std::string& id) {
  auto server = find_server(id);
  // An unknown id and a failed lock look the same to the caller.
  if (!server) return std::nullopt;
  return (*server)->pid();
}

}  // namespace vorn::commands::mcp
