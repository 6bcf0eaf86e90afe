#pragma once
// The managed states that exist from the first moment of a run, with their
// shapes and initial values, and `register_managed_states`, which registers
// them in their fixed order. (`JournalState` is not among them: the set-up
// hook registers it once the journal is open.)
//
// Every state is one process-wide object held by shared_ptr in the
// StateRegistry. To keep a state beyond a call (a thread, a task), keep a copy
// of the shared_ptr from `AppHandle::try_state<T>()`: that copy is the state's
// shared handle. Each state guards its data with its own Guarded<> or is an
// atomic; StartupCrashStateManaged and TelaniCdpProxyState never change.
//
// States that hold objects of later subsystems (child processes, terminal
// sessions, language-server sessions) name them by forward declaration and
// hold them by shared_ptr; the owning subsystem defines the type.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "base/guarded.hpp"
#include "ipc/project_registry.hpp"

namespace vorn::platform {
class Child;  // a spawned child process (src/platform/process/process.hpp)
class PinnedProcess;  // a process held by a pidfd (src/platform/process/pinned_process.hpp)
}
namespace vorn::commands::terminal {
class TerminalSession;  // one pseudo-terminal session (src/commands/terminal)
}
namespace vorn::lsp {
class LspSession;  // one language-server session (src/lsp)
}

namespace vorn {

// A process id as the process layer reports it.
using ProcessId = std::uint32_t;

// ---- 1. PtyState: session id -> terminal session.
struct PtyState {
  Guarded<std::map<std::string, std::shared_ptr<commands::terminal::TerminalSession>>> sessions;
};

// ---- 2. BrainState: the brain engine of this run.
inline constexpr std::uint16_t DEFAULT_BRAIN_PORT = 37990;

struct BrainStateData {
  std::shared_ptr<platform::Child> engine;       // none until the engine is started
  std::string token;                             // bearer token, a UUID v4 made once per run
  std::optional<std::string> init_failed_reason; // `initFailedReason`
  std::uint16_t port = DEFAULT_BRAIN_PORT;
  bool bin_missing = false;                      // `binMissing`
  std::string brain;                             // the folder of the last engine started, empty before
};

struct BrainState {
  Guarded<BrainStateData> inner;
};

// ---- 3, 4. ProjectState and ProjectRegistry: see ipc/project_registry.hpp.

// One process of the two registries below: its pid (for logs and answers)
// and the process itself, pinned by a pidfd taken from its Child when it was
// registered. Every kill through a registry goes through `process`, so an
// entry whose process has ended reaches nothing, whoever holds its pid now.
// `process` is never null in an entry; it pins nothing when none was given.
struct TrackedProcess {
  ProcessId pid = 0;
  std::shared_ptr<const platform::PinnedProcess> process;
};

// The entry of `child` (pinned while it is unreaped, else pinning nothing).
TrackedProcess tracked_process(const platform::Child& child);

// ---- 5. AgentPidState: run key (mission id, scheduled-run id, chat key) -> process.
struct AgentPidState {
  Guarded<std::map<std::string, TrackedProcess>> pids;
};

// ---- 6. MaintenancePidState: maintenance step -> process.
struct MaintenancePidState {
  Guarded<std::map<std::string, TrackedProcess>> pids;
};

// ---- 7. MissionsActiveState: set by `set_missions_active`, read by the consolidator.
struct MissionsActiveState {
  std::atomic<bool> active{false};
};

// ---- 8. SystemPressureState: the latest pressure sample.
enum class PressureLevel { Normal, Elevated, High };

// "Normal", "Elevated" or "High".
std::string_view pressure_level_name(PressureLevel level);

struct SystemPressureSample {
  PressureLevel level = PressureLevel::Normal;      // "level"
  std::uint64_t available_ram_mb = 0;               // "availableRamMb"
  std::uint64_t total_ram_mb = 0;                   // "totalRamMb"
  float cpu_pct = 0.0f;                             // "cpuPct"
  PressureLevel ram_level = PressureLevel::Normal;  // "ramLevel"
};

struct SystemPressureData {
  SystemPressureSample sample;
  // Monotonic instant of the latest sample whose level was not Normal; none until that happens.
  std::optional<std::chrono::steady_clock::time_point> last_not_normal;
};

struct SystemPressureState {
  Guarded<SystemPressureData> inner;
};

// ---- 9. SchedulerState: the loaded schedules of agent files, in load order.
struct ScheduledAgent {
  std::string id;
  std::string name;
  std::string cron;                           // kept exactly as written
  std::string system_prompt;                  // `systemPrompt`, or empty
  std::string model_tier;                     // `modelTier`, or "sonnet"
  std::string project_root;                   // `projectRoot`: active project at load time, or empty
  std::optional<std::string> permission_mode; // `permissionMode`
};

struct SchedulerState {
  Guarded<std::vector<ScheduledAgent>> agents;
};

// ---- 10. LspState: session id -> language-server session.
struct LspState {
  Guarded<std::map<std::string, std::shared_ptr<lsp::LspSession>>> sessions;
};

// ---- 11. TeamsSidecarState: the teams server of this run.
inline constexpr std::uint16_t DEFAULT_TEAMS_PORT = 7777;

struct TeamsSidecarData {
  std::shared_ptr<platform::Child> process;  // none until the server is started
  std::uint16_t port = DEFAULT_TEAMS_PORT;
};

struct TeamsSidecarState {
  Guarded<TeamsSidecarData> inner;
};

// ---- 12. StartupCrashStateManaged: the start mode, fixed before the shell starts.
inline constexpr std::uint32_t START_MODE_CLEAN = 0;
inline constexpr std::uint32_t START_MODE_RECOVERED = 1;
inline constexpr std::uint32_t START_MODE_SAFE_MODE = 2;

struct StartupCrashStateManaged {
  std::uint32_t mode = START_MODE_CLEAN;
  std::uint32_t consecutive = 0;  // unclean starts in the window, the current one included
};

// ---- 13. UpdaterRuntimeState.
struct UpdaterRuntimeState {
  Guarded<std::optional<std::string>> boot_update_applied;  // the version an applied update came from
  std::atomic<bool> download_in_progress{false};
};

// ---- 14. TelaniCdpProxyState: the local CDP relay's port (0 when it did not start).
struct TelaniCdpProxyState {
  std::uint16_t port = 0;
};

// What start-up computed before the shell exists.
struct ManagedStateInputs {
  StartupCrashStateManaged start_mode{};           // clean when there is no local profile folder
  std::optional<std::string> applied_from_version; // from the updater's boot action
  std::uint16_t relay_port = 0;                    // 0 when the relay did not start
};

// Registers the fourteen states in their fixed order (PtyState, BrainState,
// ProjectState, ProjectRegistry, AgentPidState, MaintenancePidState,
// MissionsActiveState, SystemPressureState, SchedulerState, LspState,
// TeamsSidecarState, StartupCrashStateManaged, UpdaterRuntimeState,
// TelaniCdpProxyState) with their initial values. A state already present is
// fatal (std::logic_error "state for type '{}' is already being managed").
void register_managed_states(StateRegistry& registry, const ManagedStateInputs& inputs);

}  // namespace vorn
