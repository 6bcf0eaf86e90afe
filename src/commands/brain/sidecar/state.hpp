#pragma once
// What the application knows of its brain engine (BrainState, ipc/states.hpp):
// the copies other code takes of it, the two IPC commands that hand its port
// and token to the interface, and its stop at exit.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* STATE_LOG_TARGET = "app_lib::commands::brain::sidecar::state";
inline constexpr const char* BIN_MISSING_REASON = "sidecar absent (build incomplet)";
// How long the exit clean-up waits for the brain threads to end.
inline constexpr std::chrono::milliseconds BRAIN_WORK_EXIT_WAIT{5000};

using BrainConnection = ipc::records::BrainConnection;

// The port (DEFAULT_BRAIN_PORT when the lock is poisoned).
Result<std::uint16_t> get_brain_port(BrainState& state);

// Port, token and the two reasons; port 37990, an empty token and no
// reasons when the lock is poisoned.
Result<BrainConnection> get_brain_connection(BrainState& state);

// Port and a copy of the token under one lock; (37990, "") when poisoned.
std::pair<std::uint16_t, std::string> snapshot_brain_connection(BrainState& state);

// The exit clean-up's step: stops the engine, ends an "init" in progress and
// waits (at most BRAIN_WORK_EXIT_WAIT) for the brain threads to end;
// harmless when repeated.
void shutdown_brain_sidecar_on_exit(BrainState& state);

}  // namespace vorn::commands::brain::sidecar
