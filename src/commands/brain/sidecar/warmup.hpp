#pragma once
// The engine's readiness probe, and the one throw-away recall that exercises
// the engine's recall path after every start that became ready.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* WARMUP_LOG_TARGET = "app_lib::commands::brain::sidecar::warmup";
inline constexpr int READY_PROBE_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds READY_PROBE_PAUSE{500};
inline constexpr std::chrono::seconds READY_PROBE_TIMEOUT{30};
inline constexpr const char* READY_PROBE_TARGET = "/_api/search?q=ping&top=1";
inline constexpr std::chrono::seconds WARMUP_TIMEOUT{240};
inline constexpr const char* WARMUP_PHRASE = "xqzwarmupinternal recall pipeline cache priming diagnostic check";

// Ten attempts, each after a pause of 500 ms: true at the first 2xx answer;
// false at once when the program is shutting down (its engine is being
// stopped). The probe carries the token, so it is sent only once the socket
// listening on the port is held by the engine `engine_pid` (or a process it
// started): a port that another program took before the engine could bind
// it never sees the token, and an attempt that finds it so sends nothing.
bool wait_brain_sidecar_ready(std::uint16_t port, const std::string& token, int engine_pid,
                              const Clock& clock = Clock::real());

// "/_api/recall?q=<phrase, percent-encoded>&maxTokens=16&nudge=tool".
std::string warmup_target();

// One recall with "X-Vorn-Warmup: 1" and a 240 s limit; its outcome is one
// log line. Nothing when the application is shutting down.
void recall_warmup_thread(std::uint16_t port, std::string token);

// A duration in the largest of s, ms, µs and ns that gives an integer part of
// at least 1, trailing zeros of the fraction dropped ("1.5s", "250ms").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace vorn::commands::brain::sidecar
