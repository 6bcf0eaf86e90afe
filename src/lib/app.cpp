/*
 * Works out the application's folders from environment variables and assembles an app that runs
 * without a window. build_headless_app registers the managed states, settles the paths, and joins
 * both to an emitter that records events in an EventLog. The log is guarded by one mutex, and its
 * readers get copies.
 */
#include "lib/app.hpp"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vorn {

namespace fs = std::filesystem;

std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

AppPaths app_paths_from_env(const EnvReader& env, std::optional<fs::path> resources_dir) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    // A variable set to nothing counts as unset, so the next fallback is tried instead of building
    // a path from an empty base.
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  AppPaths p;
  auto home = get("HOME");
  if (auto v = get("LOCALAPPDATA")) {
    p.local_data = fs::path(*v) / BUNDLE_IDENTIFIER;
  } else if (auto x = get("XDG_DATA_HOME")) {
    p.local_data = fs::path(*x) / BUNDLE_IDENTIFIER;
  } else if (home) {
    p.local_data = fs::path(*home) / ".local" / "share" / BUNDLE_IDENTIFIER;
  }
  if (auto v = get("APPDATA")) {
    p.config = fs::path(*v) / BUNDLE_IDENTIFIER;
  } else if (auto x = get("XDG_CONFIG_HOME")) {
    p.config = fs::path(*x) / BUNDLE_IDENTIFIER;
  } else if (home) {
    p.config = fs::path(*home) / ".config" / BUNDLE_IDENTIFIER;
  } else {
    p.config = fs::path(BUNDLE_IDENTIFIER);
  }
  // local_data may still be empty here, when none of its variables is set; the logs then go under
  // the config folder, which always has a value.
  p.log = (p.local_data ? *p.local_data : p.config) / "logs";
  if (resources_dir) {
    p.resources = *resources_dir;
  } else {
    std::error_code ec;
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
  // The emitter shares ownership of the log, so events can still be recorded after the HeadlessApp
  // is gone.
  EventEmitter emitter = [events = app.events, listener = std::move(options.on_event)](
                             std::string_view name, const nlohmann::json& payload) {
    // The replace handler turns invalid UTF-8 into replacement characters, where the default would
    // throw.
    RecordedEvent e{std::string(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    events->add(e);
    // Called after the event is stored and with the log's mutex free, so a listener may read the
    // log and find this event in it.
    if (listener) listener(e);
  };
  app.handle = AppHandle(app.states, app.paths, std::move(emitter));
  return app;
}

}  // namespace vorn
