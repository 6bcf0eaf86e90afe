#include "commands/brain/sidecar/process.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/limits/local_port.hpp"
#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/lock.hpp"
#include "commands/brain/sidecar/warmup.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::sidecar {

bool spawn_brain_daemon(BrainStateData& record, const config::BrainBins& bins, const std::string& brain,
                        std::uint16_t port, int listener) {
  record.port = port;
  record.brain = brain;
  platform::SpawnOptions command = brain_command(bins, brain, config::brain_serve_args(port), Telemetry::On);
  command.env.emplace_back(config::BRAIN_SERVE_TOKEN_ENV, record.token);
  if (listener >= 0) {
    command.pass_fd = listener;
    command.env.emplace_back(config::BRAIN_LISTEN_FD_ENV, "3");
  }
  // An engine never outlives the application, however the application ends.
  command.end_with_parent = true;
  auto child = platform::Child::spawn(command);
  if (!child) {
    VLOG_WARN(PROCESS_LOG_TARGET, "VornBrain daemon failed to start on port {}: {}", port, child.error());
    return false;
  }
  VLOG_INFO(PROCESS_LOG_TARGET, "VornBrain daemon started (pid={}, port={})", child->pid(), port);
  record.engine = std::make_shared<platform::Child>(std::move(*child));
  return true;
}

void stop_brain_daemon(BrainStateData& record) {
  std::shared_ptr<platform::Child> engine = std::move(record.engine);
  record.engine.reset();
  if (!engine || !engine->valid()) return;
  const int pid = engine->pid();
  engine->kill_tree_and_reap();
  VLOG_INFO(PROCESS_LOG_TARGET, "VornBrain daemon stopped (pid={})", pid);
}

void spawn_recall_warmup_thread(std::uint16_t port, std::string token) {
  if (APP_SHUTTING_DOWN.load()) return;
  try {
    start_brain_thread("brain-warmup", [port, token = std::move(token)]() mutable {
      try {
        recall_warmup_thread(port, std::move(token));
      } catch (...) {
        VLOG_WARN(WARMUP_LOG_TARGET, "brain sidecar warmup: the warm-up thread failed");
      }
    });
  } catch (const std::exception& e) {
    VLOG_WARN(WARMUP_LOG_TARGET, "brain sidecar warmup: could not start the warm-up thread: {}", e.what());
  }
}

namespace {

struct Spawned {
  bool ok = false;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
};

// Under the lock: the spawn and what the probe needs. A start that finds the
// application shutting down by now ends what it made at once, so no engine
// outlives the exit clean-up.
// The listening socket goes to the engine; this process's copy closes when
// the call returns, so the port is the engine's alone from then on and is
// free again once the engine ends. Without a socket (none could be made)
// the engine binds the preferred port itself.
Spawned spawn_locked(BrainStateData& record, const config::BrainBins& bins, const std::string& brain,
                     std::optional<limits::LocalListener> listener, std::uint16_t preferred) {
  Spawned s;
  const std::uint16_t port = listener ? listener->port : preferred;
  if (APP_SHUTTING_DOWN.load()) {
    record.port = port;
    return s;
  }
  s.ok = spawn_brain_daemon(record, bins, brain, port, listener ? listener->socket.get() : -1);
  if (s.ok && APP_SHUTTING_DOWN.load()) {
    stop_brain_daemon(record);
    s.ok = false;
  }
  if (s.ok) s.pid = static_cast<std::uint32_t>(record.engine->pid());
  s.port = record.port;
  s.token = record.token;
  // Recorded before the readiness wait: an application that is killed while
  // it waits leaves a record by which the next start finds this engine and
  // ends it.
  if (s.ok) write_sidecar_state(brain, s.pid, s.port);
  return s;
}

void on_ready(const std::string& brain, const Spawned& s) {
  clear_init_failed_marker(brain);
  spawn_recall_warmup_thread(s.port, s.token);
}

// After the stop of an engine that never became ready: its record goes too,
// so that the record names only an engine that runs or answered.
void forget_stopped(const std::string& brain, const Spawned& s) {
  if (!s.ok) return;
  auto file = sidecar_state_file_path(brain);
  if (!file) return;
  auto text = read_whole_file(file->string());
  if (!text) return;
  auto record = parse_sidecar_state_record(*text);
  if (record && record->pid == s.pid) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
}

}  // namespace

bool start_or_restart_brain_sidecar(BrainState& state, const config::BrainBins& bins, const std::string& brain,
                                    std::uint16_t preferred_port, const Clock& clock) {
  // 1.
  if (APP_SHUTTING_DOWN.load()) {
    VLOG_DEBUG(PROCESS_LOG_TARGET, "start_or_restart_brain_sidecar: app is shutting down \u2014 skipping spawn");
    return false;
  }
  // 2. The guard, when held, is released on every return below.
  SpawnLockOutcome lock = acquire_sidecar_spawn_lock(brain);
  if (lock.kind == SpawnLockKind::Busy) {
    VLOG_WARN(PROCESS_LOG_TARGET,
              "start_or_restart_brain_sidecar: another process is already starting a sidecar for '{}' \u2014 "
              "skipping this attempt",
              brain);
    return false;
  }
  // 3.
  reclaim_recorded_sidecar(brain);
  // 4, 5.
  Spawned first;
  {
    auto l = state.inner.lock();
    if (!l) {
      VLOG_WARN(PROCESS_LOG_TARGET, "start_or_restart_brain_sidecar: BrainState lock failed: {}", l.error());
      return false;
    }
    stop_brain_daemon(**l);
    first = spawn_locked(**l, bins, brain, limits::listen_local(preferred_port), preferred_port);
  }
  // 6.
  if (first.ok && wait_brain_sidecar_ready(first.port, first.token, static_cast<int>(first.pid), clock)) {
    on_ready(brain, first);
    return true;
  }
  // 7.
  if (APP_SHUTTING_DOWN.load()) {
    VLOG_DEBUG(PROCESS_LOG_TARGET, "start_or_restart_brain_sidecar: app is shutting down \u2014 skipping retry");
    return false;
  }
  // 8, 9, 10.
  Spawned second;
  {
    auto l = state.inner.lock();
    if (!l) {
      VLOG_WARN(PROCESS_LOG_TARGET, "start_or_restart_brain_sidecar: BrainState lock failed on retry: {}", l.error());
      return false;
    }
    stop_brain_daemon(**l);
    forget_stopped(brain, first);
    auto retry = limits::listen_local(first.port);
    if (!retry || retry->port == first.port) return false;
    VLOG_WARN(PROCESS_LOG_TARGET, "VornBrain sidecar not healthy on port {} \u2014 retrying on free port {}",
              first.port, retry->port);
    const std::uint16_t retry_port = retry->port;
    second = spawn_locked(**l, bins, brain, std::move(retry), retry_port);
  }
  // 11.
  if (second.ok && wait_brain_sidecar_ready(second.port, second.token, static_cast<int>(second.pid), clock)) {
    on_ready(brain, second);
    return true;
  }
  return false;
}

}  // namespace vorn::commands::brain::sidecar
