/*
 * Runs a command line for the interface and returns its captured stdout, stderr and exit code.
 * run_shell has the path guard resolve the folder; execute_shell_run then checks command, folder
 * and denylist, spawns the child in a new session and loops between polling its two pipes and
 * asking whether it has ended, until the deadline. Either way out of that loop kills what is left
 * of the process tree. The denylist matches on a lower-cased copy of the text, while its messages
 * quote the command as typed.
 */
#include "commands/shell/run_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "base/path_status.hpp"
#include "base/text/case.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/text/ascii.hpp"
#include "ipc/path_guard.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::shell {

namespace {

// Looked for anywhere in the lower-cased command, so "mkfs.ext4 x" and "echo mkfs" are both
// refused. Entries in these lists must be lower-case to match at all.
constexpr std::array<std::string_view, 4> FORBIDDEN_SUBSTRINGS = {"reg delete hklm", "bcdedit", "cipher /w", "mkfs"};
constexpr std::array<std::string_view, 6> PIPE_INTERPRETERS = {"sh", "iex", "cmd", "bash", "pwsh", "powershell"};
constexpr std::array<std::string_view, 5> SEGMENT_SEPARATORS = {"||", "&&", ";", "\n", "\r"};
constexpr std::array<std::string_view, 4> RM_PREFIXES = {"rm -rf ", "rm -fr ", "rm -r -f ", "rm -f -r "};
constexpr std::array<std::string_view, 4> WINDOWS_DELETE_PREFIXES = {"del /s /q ", "rd /s /q ", "rmdir /s /q ",
                                                                     "erase /s /q "};

std::string blocked(std::string_view why, std::string_view trimmed) {
  return fmt::format("run_shell: command blocked by safety denylist ({}): {}", why, trimmed);
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept, and a text
// without `sep` comes back whole as one piece. `sep` must not be empty, or the loop would never
// advance.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string_view first_word(std::string_view text) {
  auto words = split_white_space(text);
  return words.empty() ? std::string_view() : words.front();
}

std::string_view trim_char(std::string_view text, char c) { return trim_bytes(text, std::string_view(&c, 1)); }

// The target named after the first occurrence of `prefix` in `segment`:
// its first word with surrounding double, then single quotes removed.
std::optional<std::string_view> delete_target(std::string_view segment, std::string_view prefix) {
  // The prefix may stand anywhere in the segment: sudo rm -rf "/" x gives the quoted word "/",
  // then / once the quotes are removed.
  std::size_t at = segment.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view word = first_word(trim_white_space(segment.substr(at + prefix.size())));
  return trim_char(trim_char(word, '"'), '\'');
}

bool is_drive_or_profile_root(std::string_view target) {
  if (target == "%userprofile%" || target == "%homedrive%%homepath%") return true;
  if (target.size() != 3) return false;
  char letter = target[0];
  bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  return ascii_letter && target[1] == ':' && target[2] == '\\';
}

std::int32_t exit_code_of(const platform::ExitStatus& status) {
  // A signal has no exit code here: reported as a shell reports it.
  if (status.signal != 0) return 128 + status.signal;
  return status.code;
}

// One output pipe of a command, read without blocking as data comes: the
// first `cap` bytes kept, the rest read and dropped.
class CappedOutput {
 public:
  // Non-blocking, so that draining a quiet pipe returns at once and the run loop can serve the
  // other pipe and the deadline.
  explicit CappedOutput(UniqueFd fd) : fd_(std::move(fd)), buf_(std::make_unique<char[]>(SHELL_PIPE_READ)) {
    if (fd_) {
      const int flags = ::fcntl(fd_.get(), F_GETFL);
      if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Reads what the pipe holds now; closes it at its end or on an error.
  void drain() {
    while (fd_) {
      const ssize_t n = ::read(fd_.get(), buf_.get(), SHELL_PIPE_READ);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd_.reset();
        return;
      }
      const std::size_t got = static_cast<std::size_t>(n);
      // With 10 bytes of room and 25 read, 10 are kept and the output counts as cut; output of
      // exactly the cap is not marked. Reading goes on past the cap because a command whose pipe
      // fills up would block.
      const std::size_t fits = kept_.size() >= SHELL_OUTPUT_CAP ? 0 : std::min(got, SHELL_OUTPUT_CAP - kept_.size());
      kept_.append(buf_.get(), fits);
      if (fits < got) cut_ = true;
    }
  }
  std::string text() const {
    std::string t = utf8_lossy(kept_);
    if (cut_) t += TRUNCATED_SUFFIX;
    return t;
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  std::string kept_;
  bool cut_ = false;
};

}  // namespace

std::optional<std::string> shell_denylist_refusal(std::string_view command) {
  const std::string lower = unicode_lowercase(command);
  const std::string_view trimmed = trim_white_space(command);

  for (std::string_view s : FORBIDDEN_SUBSTRINGS) {
    if (lower.find(s) != std::string::npos) return blocked(fmt::format("matched {}", s), trimmed);
  }

  // Pipes: "||" is not a pipe.
  std::string piped;
  piped.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // "a || sh" must not read as a pipe into sh. Pairs are taken from the left, so "|||" is one
    // "||" and then a real pipe.
    if (lower.compare(i, 2, "||") == 0) {
      piped.append(std::string_view("\0;\0", 3));
      ++i;
    } else {
      piped.push_back(lower[i]);
    }
  }
  auto pieces = split_on(piped, "|");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view word = first_word(pieces[i]);
    while (word.ends_with(".exe")) word.remove_suffix(4);
    // The whole word has to match: "curl x | BASH.exe -s" is reduced to bash and refused, while "|
    // shasum" passes.
    if (std::find(PIPE_INTERPRETERS.begin(), PIPE_INTERPRETERS.end(), word) != PIPE_INTERPRETERS.end()) {
      return blocked("pipes output into a shell/script interpreter", trimmed);
    }
  }

  std::vector<std::string_view> segments = {lower};
  // Each separator splits the pieces left by the one before: "a && b; c" becomes "a " and " b; c",
  // then "a ", " b" and " c". The views point into `lower`, which lives to the end of the
  // function.
  for (std::string_view sep : SEGMENT_SEPARATORS) {
    std::vector<std::string_view> next;
    for (std::string_view seg : segments) {
      for (std::string_view piece : split_on(seg, sep)) next.push_back(piece);
    }
    segments = std::move(next);
  }
  for (std::string_view seg : segments) {
    std::string_view t = trim_white_space(seg);
    std::string_view w = first_word(t);
    if (w == "shutdown") return blocked("system shutdown", trimmed);
    if (w == "format") return blocked("disk format", trimmed);
    for (std::string_view prefix : RM_PREFIXES) {
      auto target = delete_target(t, prefix);
      if (target && (*target == "/" || *target == "~")) return blocked("recursive delete of / or ~", trimmed);
    }
    for (std::string_view prefix : WINDOWS_DELETE_PREFIXES) {
      auto target = delete_target(t, prefix);
      if (target && is_drive_or_profile_root(*target)) {
        return blocked("recursive delete of a drive/profile root", trimmed);
      }
    }
  }
  return std::nullopt;
}

// Takes over the pipe and blocks until its last writer has closed it or a read fails; what was
// read by then is returned in both cases.
std::string read_capped_pipe(UniqueFd pipe, std::size_t cap) {
  std::string kept;
  kept.reserve(std::min(cap, SHELL_PIPE_READ));
  bool cut = false;
  auto buf = std::make_unique<char[]>(SHELL_PIPE_READ);
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf.get(), SHELL_PIPE_READ);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    if (kept.size() >= cap) {
      cut = true;
      continue;
    }
    std::size_t fits = std::min(got, cap - kept.size());
    kept.append(buf.get(), fits);
    if (fits < got) cut = true;
  }
  pipe.reset();
  std::string text = utf8_lossy(kept);
  if (cut) text += TRUNCATED_SUFFIX;
  return text;
}

Result<ipc::records::ShellResult> execute_shell_run(const ShellRun& run) {
  if (trim_white_space(run.command).empty()) return err("run_shell: empty command");
  const std::string& folder = run.run_in ? *run.run_in : run.cwd;
  if (!is_folder_following_links(folder)) return errf("run_shell: cwd '{}' is not a directory", run.cwd);
  if (auto refusal = shell_denylist_refusal(run.command)) return err(std::move(*refusal));

  platform::SpawnOptions options;
  options.argv = run.argv ? *run.argv : platform::shell_argv(run.command);
  options.cwd = folder;
  options.stdin_mode = platform::StdinMode::Null;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  // A session of its own lets the tree kill reach background processes without touching ours.
  options.session = platform::SessionMode::NewSession;
  auto spawned = platform::Child::spawn(options);
  if (!spawned) return errf("run_shell: failed to spawn '{}': {}", run.command, spawned.error());
  platform::Child child = std::move(*spawned);

  CappedOutput out(child.take_stdout());
  CappedOutput errs(child.take_stderr());

  using clock = std::chrono::steady_clock;
  // A limit beyond any run's life is no limit (and cannot overflow the clock).
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(run.timeout_ms, 1ULL << 40));
  // The cap of 1 << 40 ms is about 34.8 years, or 1.1e18 nanoseconds, which fits a signed 64-bit
  // count.
  const auto deadline = clock::now() + limit;
  for (;;) {
    // Asked before the deadline is checked, so a command that has already ended gives its result
    // even with a limit of 0.
    if (auto status = child.try_wait()) {
      // What the command left in its session or group goes with it. A
      // process that left the session (setsid) may still hold the pipes
      // open: what they hold now is kept, and the call ends here rather
      // than waiting for their end.
      child.kill_tree_with_remains_and_reap();
      out.drain();
      errs.drain();
      ipc::records::ShellResult result;
      result.stdout_text = out.text();
      result.stderr_text = errs.text();
      result.exit_code = exit_code_of(*status);
      return result;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // The cast drops fractions: with 0.9 ms left the count is 0 and the run has timed out.
    if (left.count() <= 0) break;
    // The short wait also lets the loop notice an exit when a surviving process keeps the pipes
    // open and silent.
    const auto wait = std::min(left, SHELL_POLL_INTERVAL);
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    for (CappedOutput* o : {&out, &errs}) {
      if (o->is_open()) fds[count++] = pollfd{o->fd(), POLLIN, 0};
    }
    if (count == 0) {
      child.wait_for(wait);
      continue;
    }
    // A closed pipe also wakes poll; draining then reads its end and drops it, so it cannot wake
    // the next turn.
    if (::poll(fds.data(), count, static_cast<int>(wait.count())) > 0) {
      out.drain();
      errs.drain();
    }
  }

  child.kill_tree_with_remains_and_reap();
  // Output gathered so far is dropped: a time-out returns only the error.
  return errf("run_shell: command timed out after {}ms: {}", run.timeout_ms, run.command);
}

// Runs directly in `cwd` without the path guard, as no registry is passed.
Result<ipc::records::ShellResult> execute_shell_command(const std::string& command, const std::string& cwd,
                                                        std::uint64_t timeout_ms) {
  return execute_shell_run(ShellRun{command, cwd, timeout_ms});
}

Result<ipc::records::ShellResult> run_shell(const std::string& command, const std::string& cwd,
                                            std::uint64_t timeout_ms, ProjectRegistry& registry) {
  auto resolved = ipc::guard_path(cwd, registry, ipc::PathUse::Git);
  if (!resolved) return err(resolved.error());
  ShellRun run{command, cwd, timeout_ms};
  // The child starts in the resolved folder, while `cwd` stays as given for the error messages.
  run.run_in = std::move(*resolved);
  return execute_shell_run(run);
}

}  // namespace vorn::commands::shell
