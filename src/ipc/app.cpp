/*
 * Works out the application's folders from environment variables and assembles an application
 * handle that needs no window. The builder registers the states, fixes the paths and creates the
 * event log, then ties all three into the handle, whose emitter writes to the log and calls the
 * listener.
 */
#include "ipc/app.hpp"

#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The first of `names` that is set and not empty, as a folder.
std::optional<fs::path> first_set(const EnvReader& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !v->empty()) return fs::path(*v);
  }
  return std::nullopt;
}

std::optional<fs::path> data_base(const EnvReader& env, const char* own, const char* xdg, const char* under_home) {
  // These values are used as they stand; only the home folder gets the sub-path appended.
  if (auto v = first_set(env, {own, xdg})) return v;
  if (auto home = first_set(env, {"HOME"})) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_data_base(const EnvReader& env) {
  return data_base(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> roaming_data_base(const EnvReader& env) {
  return data_base(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
}

AppPaths app_paths_from_env(const EnvReader& env, std::optional<fs::path> resources_dir) {
  AppPaths p;
  if (auto local = local_data_base(env)) p.local_data = *local / APP_IDENTIFIER;
  auto roaming = roaming_data_base(env);
  p.config = roaming ? *roaming / APP_IDENTIFIER : fs::path(APP_IDENTIFIER);
  // With only HOME=/home/u set, logs go below /home/u/.local/share; with only APPDATA set there is
  // no local folder, so they go below the roaming one.
  p.log = (p.local_data ? *p.local_data : p.config) / "logs";
  if (resources_dir) {
    p.resources = *resources_dir;
  } else {
    std::error_code ec;
    // The error code form does not throw when the link cannot be read; the relative "resources"
    // folder is used then.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    p.resources = ec ? fs::path("resources") : exe.parent_path() / "resources";
  }
  return p;
}

void EventLog::add(RecordedEvent e) {
  std::lock_guard<std::mutex> g(mutex_);
  events_.push_back(std::move(e));
}

std::vector<RecordedEvent> EventLog::snapshot() const {
  std::lock_guard<std::mutex> g(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventLog::named(std::string_view name) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

HeadlessApp build_headless_app(HeadlessOptions options) {
  HeadlessApp app;
  app.states = std::make_shared<StateRegistry>();
  register_managed_states(*app.states, options.states);
  app.paths = std::make_shared<const AppPaths>(options.paths ? std::move(*options.paths) : app_paths_from_env());
  app.events = std::make_shared<EventLog>();
  // The emitter shares ownership of the log, so events can still be recorded after the returned
  // structure is gone.
  EventEmitter emitter = [events = app.events, listener = std::move(options.on_event)](
                             std::string_view name, std::string payload_json) {
    RecordedEvent e{std::string(name), std::move(payload_json)};
    // The log's mutex is released again before the listener runs, so a listener may read the log
    // or emit another event without deadlock.
    events->add(e);
    if (listener) listener(e);
  };
  app.handle = AppHandle(app.states, app.paths, std::move(emitter));
  return app;
}

}  // namespace vorn
