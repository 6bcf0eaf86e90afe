/*
 * Runs Node.js controller processes and exchanges JSON lines with them through non-blocking pipes.
 * start_controller writes the script, spawns node and stores a BrowserInstance in the shared map;
 * controller_request then writes one line to it and reads lines until one answers that request.
 * Unread output and the count of overdue replies live in the instance and carry over from one
 * request to the next. The instance has no lock of its own, so callers must hold the map's lock
 * during an exchange. Dropping an instance ends its process tree.
 */
#include "commands/browser/controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/end_all.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/private_temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/unique_fd.hpp"
#include "commands/browser/controller_script.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::browser {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t READ_SIZE = 8192;

// The cap keeps the signed conversion and the addition to the clock's time point from overflowing
// when a caller passes a huge limit.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t ms) {
  constexpr std::uint64_t LONGEST = 10ull * 365 * 24 * 3600 * 1000;  // ten years
  return now + milliseconds(static_cast<std::int64_t>(std::min(ms, LONGEST)));
}

// Milliseconds left until `deadline` for poll, at least 0.
int poll_wait(Clock::time_point deadline) {
  // Rounded up, so 0.4 ms left becomes 1 ms; rounded down it would be 0 and the caller's loop
  // would spin until the deadline.
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  // A single poll lasts at most 1 s. With 3500 ms left it gets 1000, and the callers loop and
  // compute the rest again.
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

// Owns the child and both pipe ends. Output is gathered in buffer_ and handed out line by line,
// and owed_ remembers replies that are still due from requests that were given up.
class BrowserInstance {
 public:
  explicit BrowserInstance(platform::Child child) : child_(std::move(child)) {
    stdin_ = child_.take_stdin();
    stdout_ = child_.take_stdout();
    // Both ends must be non-blocking, or a controller that stops reading or writing could hold a
    // call beyond its deadline. The existing flags are read first and kept.
    if (stdin_.valid()) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
    if (stdout_.valid()) ::fcntl(stdout_.get(), F_SETFL, ::fcntl(stdout_.get(), F_GETFL) | O_NONBLOCK);
  }

  // The Child's destructor kills what is left of the tree and reaps it.
  ~BrowserInstance() = default;

  int pid() const { return child_.pid(); }

  // Kills the tree and waits for the controller, for a replacement.
  void kill_and_wait() {
    if (child_.valid()) child_.kill_tree_and_reap();
  }

  // Sends the text and its newline, then reads until a line qualifies as the reply. The text must
  // not contain a newline itself, since the controller takes one object per line.
  Result<std::string> request(std::string_view text, std::uint64_t id, std::uint64_t timeout_ms) {
    if (!stdin_.valid()) return err("Playwright controller stdin not available");
    const auto write_deadline = deadline_after(Clock::now(), timeout_ms);
    if (auto w = write_all(text, write_deadline); !w) return errf("Failed to write to controller: {}", w.error());
    if (auto w = write_all("\n", write_deadline); !w) return errf("Failed to write newline: {}", w.error());
    if (!stdout_.valid()) return err("Playwright controller stdout not available");

    // A new deadline, so time spent on writing is not taken from the wait for the reply. Skipped
    // lines do not extend it.
    const auto deadline = deadline_after(Clock::now(), timeout_ms);
    for (;;) {
      std::string line;
      auto got = next_line(deadline, line);
      if (!got) {
        // Only a time-out leaves a reply owing. After a read error or the end of the output the
        // error is passed on and nothing is counted.
        if (got.error() == TIMED_OUT) {
          // Its reply may still come: the next request of this id skips it.
          ++owed_[id];
          return errf("Playwright controller timed out after {}ms", timeout_ms);
        }
        return err(got.error());
      }
      std::string_view trimmed = trim_white_space(line);
      if (trimmed.empty()) continue;
      // Example: a navigate (id 2) times out, so owed_[2] is 1. The next navigate reads the late
      // reply first, lowers the count to 0, erases the entry and skips the line; the following
      // line with id 2 is its own answer. This relies on replies to one id arriving in the order
      // of their requests. A line without a readable id is returned as the reply and left to the
      // caller's parser.
      if (auto other = reply_id(trimmed)) {
        auto owed = owed_.find(*other);
        if (owed != owed_.end()) {
          // A late reply to a request that timed out.
          if (--owed->second == 0) owed_.erase(owed);
          continue;
        }
        if (*other != id) continue;  // no reply to this request
      }
      return std::string(trimmed);
    }
  }

 private:
  // A marker for request, not a text for users. The leading control byte keeps it apart from the
  // readable error texts of next_line.
  static constexpr const char* TIMED_OUT = "\x01timed out";

  // The numeric "id" of a reply line, when it is a JSON object with one.
  static std::optional<std::uint64_t> reply_id(std::string_view line) {
    // The line must not be empty, which request ensures by skipping blank lines first. Lines that
    // are plainly no object are spared the parse.
    if (line.front() != '{') return std::nullopt;
    // With exceptions turned off, malformed JSON gives a discarded value, handled below as a line
    // without an id.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto it = value.find("id");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  }

  // A pipe may accept just part of the bytes, so `done` tracks the progress and the loop sends the
  // rest. The deadline is looked at when the pipe is full, not after each successful write.
  Result<void> write_all(std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Clock::now() >= deadline) return err(os_error_text(ETIMEDOUT));
        pollfd p{stdin_.get(), POLLOUT, 0};
        ::poll(&p, 1, poll_wait(deadline));
        continue;
      }
      return err(os_error_text(errno));
    }
    return {};
  }

  // The next line of the controller's output (without its "\n"); at the end
  // of the output a last unterminated line counts as a line. Errors: the
  // read error or end texts, or TIMED_OUT.
  Result<void> next_line(Clock::time_point deadline, std::string& out) {
    for (;;) {
      // Buffered lines come before any poll. One read can bring several lines, and poll would not
      // report those already taken out of the pipe. This also delivers a complete line that is in
      // the buffer when the deadline has passed.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        out.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        // Checked per line and not per read, because a read can end in the middle of a multi-byte
        // character. The bad line has already left the buffer, so the next call goes on behind it.
        if (!utf8_valid(out)) return errf("Failed to read from controller: {}", INVALID_UTF8_TEXT);
        return {};
      }
      if (ended_) {
        if (!buffer_.empty()) {
          out = std::exchange(buffer_, {});
          if (!utf8_valid(out)) return errf("Failed to read from controller: {}", INVALID_UTF8_TEXT);
          return {};
        }
        return err("Playwright controller closed stdout");
      }
      if (Clock::now() >= deadline) return err(TIMED_OUT);
      pollfd p{stdout_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, poll_wait(deadline));
      if (r < 0 && errno != EINTR) return errf("Failed to read from controller: {}", os_error_text(errno));
      // Either a slice of at most 1 s ran out or a signal came; the loop goes back to the deadline
      // check.
      if (r <= 0) continue;
      char buf[READ_SIZE];
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // The end is noted, not reported at once: the next round first hands out what is still in
        // the buffer.
        ended_ = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errf("Failed to read from controller: {}", os_error_text(errno));
      }
    }
  }

  // Declared first and therefore destroyed last: the pipe ends are closed before the Child's
  // destructor kills and reaps the tree.
  platform::Child child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string buffer_;  // read but not yet taken
  bool ended_ = false;
  // Requests of each id that timed out and whose reply has not come yet.
  std::map<std::uint64_t, std::uint64_t> owed_;
};

// Defined here because BrowserInstance is complete only in this file; other files can hold and
// drop a BrowserInstancePtr without seeing the class.
void BrowserInstanceDrop::operator()(BrowserInstance* instance) const { delete instance; }

// The map is allocated and not freed, so no static destructor ends the controllers at exit;
// kill_browser_instance has to do that.
Guarded<BrowserInstances>& browser_instances() {
  static auto* instances = new Guarded<BrowserInstances>();
  return *instances;
}

Result<Guarded<BrowserInstances>::Lock> lock_browser_instances() {
  auto lock = browser_instances().lock();
  if (!lock) return errf("Lock error: {}", lock.error());
  return lock;
}

Result<std::filesystem::path> write_controller_script() {
  auto dir = private_temp_dir();
  if (!dir) return errf("Failed to write Playwright controller script: {}", os_error_text(dir.error()));
  const auto path = *dir / std::string(CONTROLLER_SCRIPT_FILE);
  AtomicWriteOptions options;
  // Readable and writable by the owner alone.
  options.mode = 0600;
  if (auto w = write_file_atomically(path, CONTROLLER_SCRIPT, options); !w) {
    return errf("Failed to write Playwright controller script: {}", os_error_text(w.error().code));
  }
  return path;
}

std::filesystem::path controller_modules_dir(const std::filesystem::path& resources) {
  return resources / "browser-controller" / "node_modules";
}

Result<void> start_controller(BrowserInstances& instances, const std::string& name,
                              const std::filesystem::path& modules_dir) {
  // The old controller is ended before anything that can fail, so a failed start leaves the name
  // empty rather than bound to the previous browser.
  if (auto old = take_instance(instances, name)) {
    old->kill_and_wait();
    old.reset();
  }
  auto script = write_controller_script();
  if (!script) return err(script.error());

  platform::SpawnOptions options;
  options.argv = {"node", script->string()};
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  // Never read: discarded, so a controller that writes much there cannot stall.
  options.stderr_mode = platform::OutputMode::Null;
  options.env.emplace_back("NODE_PATH", modules_dir.string());
  const std::string chromium = platform::resolve_executable_on_path("chromium");
  // A slash tells a resolved path such as "/usr/bin/chromium" from a bare name. Without one the
  // variable is listed with no value, so a bare name is not handed to the script as a path.
  if (chromium.find('/') != std::string::npos) {
    options.env.emplace_back("VORN_CHROMIUM_PATH", chromium);
  } else {
    options.env.emplace_back("VORN_CHROMIUM_PATH", std::nullopt);
  }
  auto child = platform::Child::spawn(options);
  if (!child) return errf("Failed to spawn Playwright controller: {}", child.error());
  instances[name] = BrowserInstancePtr(new BrowserInstance(std::move(*child)));
  return {};
}

// The pointer is borrowed: it ends with the map entry, so use it only while the map's lock is
// held.
BrowserInstance* find_instance(BrowserInstances& instances, const std::string& name) {
  auto it = instances.find(name);
  return it == instances.end() ? nullptr : it->second.get();
}

BrowserInstancePtr take_instance(BrowserInstances& instances, const std::string& name) {
  auto it = instances.find(name);
  if (it == instances.end()) return nullptr;
  // Ownership moves out before the erase; erasing the entry first would destroy the instance and
  // kill the controller.
  auto taken = std::move(it->second);
  instances.erase(it);
  return taken;
}

std::string request_text(std::string_view action, std::uint64_t id, const nlohmann::json& params) {
  // nlohmann keeps keys sorted: "action", "id", "params".
  nlohmann::json request = {{"action", action}, {"id", id}, {"params", params}};
  return request.dump();
}

Result<std::string> controller_request(BrowserInstance& instance, std::string_view request, std::uint64_t id,
                                       std::uint64_t timeout_ms) {
  return instance.request(request, id, timeout_ms);
}

void kill_browser_instance() {
  // Resetting each pointer runs BrowserInstanceDrop, which kills that controller's tree.
  end_all_taken(browser_instances(), TARGET, "kill_browser_instance", "browser controller process(es)",
                [](const auto&, auto& instance) { instance.reset(); });
}

// Null stands both for an unknown name and for a poisoned lock.
std::optional<int> browser_instance_pid(const std::string& name) {
  auto lock = browser_instances().lock();
  if (!lock) return std::nullopt;
  auto* instance = find_instance(**lock, name);
  if (!instance) return std::nullopt;
  return instance->pid();
}

}  // namespace vorn::commands::browser
