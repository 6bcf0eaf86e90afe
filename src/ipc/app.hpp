#pragma once
// Assembly of the application without a window: the managed states, the
// data folders and an application handle whose events are recorded (and
// passed on to an optional listener). The IPC harness, the tests and the
// shells build on it; calls go through vorn::ipc::invoke (lib/ipc/dispatch.hpp).
//
//   auto app = vorn::build_headless_app({});
//   vorn::ipc::invoke(app.handle, std::move(message));
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_identity.hpp"
#include "base/env.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

namespace vorn {

// The per-user base folders, from the environment (empty variables count as
// unset): local is $LOCALAPPDATA, else $XDG_DATA_HOME, else
// $HOME/.local/share; roaming is $APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config. None when none of a base's variables is set.
std::optional<std::filesystem::path> local_data_base(const EnvReader& env = real_env);
std::optional<std::filesystem::path> roaming_data_base(const EnvReader& env = real_env);

// The data folders of the application, from the environment:
// - local_data: $LOCALAPPDATA/com.vorn.app, else $XDG_DATA_HOME/com.vorn.app,
//   else $HOME/.local/share/com.vorn.app; none when none of them is set;
// - config: $APPDATA/com.vorn.app, else $XDG_CONFIG_HOME/com.vorn.app, else
//   $HOME/.config/com.vorn.app (relative "com.vorn.app" when nothing is set);
// - log: local_data/logs, else config/logs;
// - resources: `resources_dir` when given, else the "resources" folder beside
//   the running program.
// Empty variables count as unset.
AppPaths app_paths_from_env(const EnvReader& env = real_env,
                            std::optional<std::filesystem::path> resources_dir = std::nullopt);

// One emitted event: its name and its payload as compact JSON text.
struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

// Every event emitted through the handle, in order. Thread-safe.
class EventLog {
 public:
  void add(RecordedEvent e);
  std::vector<RecordedEvent> snapshot() const;
  std::vector<RecordedEvent> named(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct HeadlessOptions {
  ManagedStateInputs states;                  // start mode, applied-from version, relay port
  std::optional<AppPaths> paths;              // default: app_paths_from_env()
  // Called for every event after it was recorded (on the emitting thread).
  std::function<void(const RecordedEvent&)> on_event;
};

struct HeadlessApp {
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<const AppPaths> paths;
  std::shared_ptr<EventLog> events;
  AppHandle handle;
};

// Builds the application: registers the fourteen managed states in their
// order, resolves the folders and makes the handle.
HeadlessApp build_headless_app(HeadlessOptions options);

}  // namespace vorn
