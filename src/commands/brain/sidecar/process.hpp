#pragma once
// The engine process: its start ("serve" on a loopback port, the bearer token
// in its environment), its stop with its whole tree, and the one operation
// every caller uses to (re)start the engine for a brain folder:
// start_or_restart_brain_sidecar, with the cross-process spawn lock, the
// reclaim of an engine recorded by an earlier run, the port (a listening
// socket made here and handed to the engine), the
// readiness probe, the record of the ready engine, the warm-up, and one more
// start on another port when the first did not become ready.
#include <cstdint>
#include <string>

#include "base/clock.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* PROCESS_LOG_TARGET = "app_lib::commands::brain::sidecar::process";

// Under the caller's lock of BrainState: stores `port`, then starts the
// engine; true when the process was created (it is then held in `record`).
// With `listener` (a socket already listening on 127.0.0.1:port) the engine
// serves on that socket instead of binding the port itself: the port is
// never free between its choice and the engine's start, so no other process
// can take it and receive the engine's requests and token.
bool spawn_brain_daemon(BrainStateData& record, const config::BrainBins& bins, const std::string& brain,
                        std::uint16_t port, int listener = -1);

// Under the caller's lock: ends the held engine with its tree and reaps it;
// nothing (and no log line) when none is held. The state file stays.
void stop_brain_daemon(BrainStateData& record);

// True when an engine answered the readiness probe; its port is then in
// BrainState. Takes the BrainState lock itself (the caller must not hold
// it), never while probing. `clock` times the probe's pauses.
bool start_or_restart_brain_sidecar(BrainState& state, const config::BrainBins& bins, const std::string& brain,
                                    std::uint16_t preferred_port, const Clock& clock = Clock::real());

// Starts the detached warm-up thread; nothing once the application is
// shutting down.
void spawn_recall_warmup_thread(std::uint16_t port, std::string token);

}  // namespace vorn::commands::brain::sidecar
