#pragma once
// The record of the long brain operation in progress: one process-wide
// BrainOpsStatus, replaced whole by the step runners' three record
// operations and mirrored into <brain>/_cache/ops-status.json, answered by
// the IPC command brain_ops_status.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::sidecar {

using BrainOpsStatus = ipc::records::BrainOpsStatus;

inline constexpr const char* OPS_STATUS_FILE = "ops-status.json";

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string ops_status_timestamp();

// A step's child has just started.
void record_brain_op_running(const std::string& brain_path, const std::string& step, std::uint32_t pid,
                             std::uint64_t timeout_secs);
// The child was killed at its deadline.
void record_brain_op_timed_out(const std::string& brain_path, const std::string& step, std::uint32_t pid,
                               std::uint64_t timeout_secs);
// The child exited, or a sequence of steps ended.
void record_brain_op_idle(const std::string& brain_path);

// A copy of the held record (created idle at its first use); a fresh idle
// record when its lock was left poisoned.
BrainOpsStatus brain_ops_status();

// The IPC command; never fails.
Result<BrainOpsStatus> brain_ops_status_command();

// The file's form: pretty, two blanks, no line end after the brace.
std::string ops_status_file_text(const BrainOpsStatus& status);

}  // namespace vorn::commands::brain::sidecar
