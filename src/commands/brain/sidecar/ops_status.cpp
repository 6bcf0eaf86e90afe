/*
 * Holds the latest brain step record in one guarded slot and mirrors it to a file in the brain
 * folder. Each recording function builds a complete new record, which replaces the slot first and
 * the file second, so readers inside the process see it even when the file cannot be written.
 */
#include "commands/brain/sidecar/ops_status.hpp"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/guarded.hpp"
#include "base/whole_file.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::brain::sidecar {

namespace fs = std::filesystem;

namespace {

// Serves both as the slot's first value and as the answer when the slot cannot be locked.
BrainOpsStatus idle_now() {
  BrainOpsStatus s;
  s.updated_at = ops_status_timestamp();
  s.phase = "idle";
  return s;
}

// BRAIN_OPS_STATUS, made on first use.
Guarded<BrainOpsStatus>& slot() {
  // A function-local static is initialised once, even when several threads arrive here first
  // together.
  static Guarded<BrainOpsStatus> status(idle_now());
  return status;
}

void write_ops_status_file(const BrainOpsStatus& record) {
  // The lock ends with this statement, so slow file work below does not hold up readers; a failed
  // lock skips the slot but not the file.
  if (auto l = slot().lock()) **l = record;
  if (!record.brain_path || record.brain_path->empty()) return;
  const fs::path cache = fs::path(*record.brain_path) / "_cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return;
  (void)write_whole_file_in_place((cache / OPS_STATUS_FILE).string(), ops_status_file_text(record));
}

BrainOpsStatus step_record(const char* phase, const std::string& brain_path, const std::string& step,
                           std::uint32_t pid, std::uint64_t timeout_secs) {
  BrainOpsStatus s;
  s.updated_at = ops_status_timestamp();
  s.phase = phase;
  s.step = step;
  s.pid = pid;
  s.timeout_secs = timeout_secs;
  s.brain_path = brain_path;
  return s;
}

}  // namespace

std::string ops_status_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The text takes 20 characters and a terminator, as in "2030-01-02T03:04:05Z".
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

void record_brain_op_running(const std::string& brain_path, const std::string& step, std::uint32_t pid,
                             std::uint64_t timeout_secs) {
  write_ops_status_file(step_record("running", brain_path, step, pid, timeout_secs));
}

void record_brain_op_timed_out(const std::string& brain_path, const std::string& step, std::uint32_t pid,
                               std::uint64_t timeout_secs) {
  BrainOpsStatus s = step_record("timed_out", brain_path, step, pid, timeout_secs);
  // Step "init" with a limit of 30 gives "init killed after 30s".
  s.detail = fmt::format("{} killed after {}s", step, timeout_secs);
  write_ops_status_file(s);
}

// Step, pid and time-out keep their defaults, so nothing of the previous step stays in the slot;
// the path is set because the mirror is skipped without it.
void record_brain_op_idle(const std::string& brain_path) {
  BrainOpsStatus s;
  s.updated_at = ops_status_timestamp();
  s.phase = "idle";
  s.brain_path = brain_path;
  write_ops_status_file(s);
}

BrainOpsStatus brain_ops_status() {
  auto l = slot().lock();
  if (!l) return idle_now();
  return **l;
}

Result<BrainOpsStatus> brain_ops_status_command() { return brain_ops_status(); }

std::string ops_status_file_text(const BrainOpsStatus& status) {
  ipc::JsonWriter w(true);
  status.write_json(w);
  return w.take();
}

}  // namespace vorn::commands::brain::sidecar
