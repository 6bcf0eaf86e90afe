#include "lib/crash_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_file.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "platform/fatal_faults.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The guard's process-wide state: the prepared line and the marker's open
// descriptor (-1: not armed, or disarmed). The fault handler reads both.
char g_marker_line[CRASH_MARKER_LINE_BYTES] = {};
std::atomic<bool> g_line_ready{false};
std::atomic<int> g_marker_fd{-1};

constexpr std::size_t CODE_OFFSET = 19;

// Runs on the faulting thread: stores the code, writes the 28 bytes at the
// start of the marker and flushes them. No allocation, no formatting, no lock.
void write_marker_on_fault(std::uint32_t code) noexcept {
  int fd = g_marker_fd.load();
  if (fd < 0 || !g_line_ready.load()) return;
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) g_marker_line[CODE_OFFSET + i] = HEX[(code >> (28 - 4 * i)) & 0xF];
  (void)!pwrite(fd, g_marker_line, CRASH_MARKER_LINE_BYTES, 0);
  (void)fsync(fd);
}

std::uint64_t now_secs(const Clock& clock) {
  std::int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

// Writes the entries to "<file>.tmp" (the extension "json.tmp" in place of
// "json"), then renames it over `file`. Each failure ends the write silently.
void write_history(const fs::path& file, const std::vector<std::uint64_t>& entries) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(entries[i]);
  }
  text += ']';
  (void)write_file_atomically(file, text, {.mode = 0600, .fixed_temp_suffix = ".tmp"});
}

}  // namespace

std::uint32_t crash_code_for_signal(int signo) { return platform::fatal_fault_code(signo); }

std::optional<fs::path> local_app_data_dir_for(std::string_view identifier, const EnvReader& env) {
  auto base = local_data_base(env);
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

std::vector<std::uint64_t> read_crash_history(const fs::path& file) {
  // Strict JSON: only white space may follow the array.
  auto parsed = read_json_file(file);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::uint64_t> out;
  for (const auto& v : *parsed) {
    if (!v.is_number_unsigned()) return {};
    out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

StartupCrashStateManaged evaluate_startup_crash_state(const fs::path& folder, bool restarted, const Clock& clock) {
  const fs::path marker = folder / std::string(CRASH_MARKER_FILE);
  bool unclean = false;
  if (auto text = read_whole_file(marker.string()); text && utf8_valid(*text)) {
    unclean = true;
    std::string shown(trim_bytes(*text, " \t\n\r\f\v"));
    std::fprintf(stderr, "crash_guard: previous session left an unclean-exit marker: %s\n", shown.c_str());
    std::fflush(stderr);
  }
  std::error_code ec;
  fs::remove(marker, ec);

  const fs::path history_file = folder / std::string(CRASH_HISTORY_FILE);
  std::vector<std::uint64_t> history = read_crash_history(history_file);
  const std::uint64_t now = now_secs(clock);

  // Keep the entries of the last 24 hours. An entry dated after now (the
  // clock was set back) is dropped: kept, it would count as recent for as
  // long as the clock stays behind it and could hold the start in safe mode.
  std::vector<std::uint64_t> kept;
  for (auto t : history)
    if (t <= now && now - t <= CRASH_HISTORY_RETENTION_SECS) kept.push_back(t);

  const bool this_start_unclean = unclean || restarted;
  if (this_start_unclean) kept.push_back(now);

  std::uint32_t count = 0;
  for (auto t : kept)
    if (now - t <= UNCLEAN_START_WINDOW_SECS) ++count;

  write_history(history_file, kept);

  StartupCrashStateManaged out;
  out.consecutive = count;
  if (this_start_unclean) out.mode = count < SAFE_MODE_THRESHOLD ? START_MODE_RECOVERED : START_MODE_SAFE_MODE;
  return out;
}

void arm_crash_marker(const fs::path& marker, const Clock& clock) {
  std::string error;
  std::error_code ec;
  const fs::path dir = marker.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    error = fmt::format("create_dir_all({}) failed: {}", dir.string(), ec.message());
  } else {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      error = fmt::format("open failed: {} (os error {})", std::strerror(e), e);
    } else {
      std::uint64_t ts = now_secs(clock) % 10000000000ULL;
      std::string line = fmt::format("ts={:010} code=00000000\n", ts);
      std::memset(g_marker_line, 0, sizeof g_marker_line);
      std::memcpy(g_marker_line, line.data(), std::min(line.size(), sizeof g_marker_line));
      g_line_ready.store(true);
      int old = g_marker_fd.exchange(fd);
      if (old >= 0) ::close(old);
      platform::install_fatal_fault_handler(write_marker_on_fault);
      return;
    }
  }
  std::fprintf(stderr,
               "crash_guard: could not open crash marker file at %s (%s) \u2014 host-crash forensics unavailable "
               "this session\n",
               marker.string().c_str(), error.c_str());
  std::fflush(stderr);
}

void disarm_crash_marker(const fs::path& marker) {
  int fd = g_marker_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::remove(marker, ec);
}

}  // namespace vorn
