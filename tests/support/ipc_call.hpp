#pragma once
// Calling IPC commands from tests, through the same path as the shells.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "support/patience.hpp"

namespace vorn::testing {

struct IpcOutcome {
  bool answered = false;  // false when no answer came within the wait
  bool ok = false;        // resolved (true) or rejected (false)
  std::string json;       // the answer's JSON text (a JSON string for an error)
  // The error text (the JSON string decoded) of a rejection.
  std::string error() const;
};

// Sends one call with a JSON payload (an object's text) and waits for its answer.
IpcOutcome ipc_call(const AppHandle& app, const std::string& command, const std::string& payload_json = "{}",
                    std::chrono::milliseconds wait = vorn::test::kPatience);
// The same with a raw-bytes payload.
IpcOutcome ipc_call_bytes(const AppHandle& app, const std::string& command, std::vector<std::uint8_t> bytes,
                          std::chrono::milliseconds wait = vorn::test::kPatience);

}  // namespace vorn::testing
