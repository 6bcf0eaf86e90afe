/*
 * Polls a freshly started engine over loopback HTTP until it answers, and sends one recall whose
 * reply body is ignored. The readiness wait checks who owns the port before each probe, because
 * the probe carries the token, and it reports the result as a plain bool. The recall runs
 * separately with its own time limit and reports through the log alone, using duration_text for
 * the elapsed time. Both give up when APP_SHUTTING_DOWN is set.
 */
#include "commands/brain/sidecar/warmup.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/text/percent.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "platform/net/listener_owner.hpp"

namespace vorn::commands::brain::sidecar {

bool wait_brain_sidecar_ready(std::uint16_t port, const std::string& token, int engine_pid, const Clock& clock) {
  LoopbackRequest probe;
  probe.port = port;
  probe.target = READY_PROBE_TARGET;
  probe.headers = {bearer_header(token)};
  probe.read_body = false;
  // The engine serves on a socket that listens from its start, so a probe
  // connects at once and waits for the engine's first answer: a slow start
  // is waited for, and one probe's time-out beyond the pauses bounds the
  // whole wait for an engine that never answers.
  const std::int64_t deadline =
      clock.now_ms() + (READY_PROBE_PAUSE * READY_PROBE_ATTEMPTS + READY_PROBE_TIMEOUT).count();
  // Attempts and deadline both limit the loop. The deadline lies 10 * 500 ms + 30 s = 35 s after
  // the start, so ten probes that each run into their time-out cannot add up to five minutes.
  for (int attempt = 1; attempt <= READY_PROBE_ATTEMPTS; ++attempt) {
    clock.sleep(READY_PROBE_PAUSE);
    // The exit clean-up stops the engine; nothing is left to wait for.
    if (APP_SHUTTING_DOWN.load()) return false;
    const std::int64_t left = deadline - clock.now_ms();
    if (left <= 0) break;
    // The last probe gets just the time that remains. If the first starts at 0.5 s and times out
    // at 30.5 s, the second starts at 31 s with 4 s left instead of 30.
    probe.timeout = std::min<std::chrono::milliseconds>(READY_PROBE_TIMEOUT, std::chrono::milliseconds(left));
    // Checked anew on every attempt, since the owner of the port can change between two pauses. A
    // mismatch uses up the attempt but is not final: the engine may not have bound the port yet.
    if (!platform::loopback_listener_belongs_to(port, engine_pid)) {
      VLOG_DEBUG(WARMUP_LOG_TARGET,
                 "VornBrain sidecar readiness: nothing of the engine (pid {}) listens on port {} (attempt {})",
                 engine_pid, port, attempt);
      continue;
    }
    auto reply = loopback_http(probe);
    if (!reply) {
      VLOG_DEBUG(WARMUP_LOG_TARGET, "VornBrain sidecar readiness connect failed: {} (attempt {})", reply.error(),
                 attempt);
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) {
      VLOG_INFO(WARMUP_LOG_TARGET, "VornBrain sidecar ready (port={}, attempt={})", port, attempt);
      return true;
    }
    VLOG_DEBUG(WARMUP_LOG_TARGET, "VornBrain sidecar readiness probe returned {} (attempt {})", reply->status,
               attempt);
  }
  VLOG_WARN(WARMUP_LOG_TARGET, "VornBrain sidecar did not become ready within 5 s (port={}) \u2014 continuing", port);
  return false;
}

// The phrase contains spaces, so it has to be encoded before it can stand in a request target.
std::string warmup_target() {
  return fmt::format("/_api/recall?q={}&maxTokens=16&nudge=tool", percent_encode(WARMUP_PHRASE));
}

void recall_warmup_thread(std::uint16_t port, std::string token) {
  if (APP_SHUTTING_DOWN.load()) return;
  const auto start = std::chrono::steady_clock::now();
  VLOG_DEBUG(WARMUP_LOG_TARGET, "brain sidecar warmup: starting background recall warmup (port={})", port);
  LoopbackRequest request;
  request.port = port;
  request.target = warmup_target();
  request.headers = {bearer_header(token), {"X-Vorn-Warmup", "1"}};
  request.timeout = WARMUP_TIMEOUT;
  request.read_body = false;
  auto reply = loopback_http(request);
  const std::string elapsed = duration_text(std::chrono::steady_clock::now() - start);
  if (!reply) {
    VLOG_WARN(WARMUP_LOG_TARGET, "brain sidecar warmup: background recall warmup failed after {} (port={}): {}",
              elapsed, port, reply.error());
  } else if (reply->status < 200 || reply->status > 299) {
    VLOG_WARN(WARMUP_LOG_TARGET, "brain sidecar warmup: background recall warmup returned {} after {} (port={})",
              status_with_reason(reply->status), elapsed, port);
  } else {
    VLOG_INFO(WARMUP_LOG_TARGET, "brain sidecar warmup: background recall warmup succeeded in {} (port={})", elapsed,
              port);
  }
}

// Negative durations count as 0. The units run from largest to smallest and the first that fits is
// used; ns is accepted even for 0, which gives "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t per;
    int digits;
    const char* name;
  };
  static constexpr Unit UNITS[] = {
      {1000000000ull, 9, "s"}, {1000000ull, 6, "ms"}, {1000ull, 3, "\u00b5s"}, {1ull, 0, "ns"}};
  for (const Unit& u : UNITS) {
    if (ns < u.per && u.per != 1) continue;
    const std::uint64_t whole = ns / u.per;
    std::string frac;
    if (u.digits > 0) {
      // The remainder is padded to the unit's full width before its trailing zeros go. 1050000 ns
      // is 1 ms with remainder 50000, padded to "050000" and cut to "05", giving "1.05ms"; without
      // the padding it would read "1.5ms".
      frac = fmt::format("{:0{}}", ns % u.per, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    return frac.empty() ? fmt::format("{}{}", whole, u.name) : fmt::format("{}.{}{}", whole, frac, u.name);
  }
  return "0ns";
}

}  // namespace vorn::commands::brain::sidecar
