#pragma once
// A temporary folder and an application handle whose local data folder lies
// inside it, with the project states managed and every event and journal
// record kept for the test to read.
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/brain/config/project_registry.hpp"
#include "commands/journal/queries.hpp"
#include "commands/journal/store.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

using JournalEventRow = ipc::records::JournalEventRow;

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

struct ProjectTestEnv {
  TempDir tmp;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<ProjectRegistry> registry = std::make_shared<ProjectRegistry>();
  std::shared_ptr<ProjectState> project_state = std::make_shared<ProjectState>();
  std::mutex mutex;
  std::vector<RecordedEvent> events;   // interface events
  std::shared_ptr<commands::journal::JournalState> journal_state;
  AppHandle app;

  ProjectTestEnv() {
    auto paths = std::make_shared<AppPaths>();
    paths->local_data = tmp.path / "data";
    states->manage(registry);
    states->manage(project_state);
    journal_state = commands::journal::open_journal(paths->local_data);
    states->manage(journal_state);
    app = AppHandle(states, paths, [this](std::string_view name, std::string payload_json) {
      std::lock_guard<std::mutex> g(mutex);
      events.push_back({std::string(name), nlohmann::json::parse(payload_json)});
    });
  }

  std::filesystem::path registry_file() const { return *app.paths().local_data / "projects.json"; }

  std::string make_dir(const std::string& rel) {
    auto p = tmp.path / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // The journalled events of one type, oldest first.
  std::vector<JournalEventRow> journalled(const std::string& type) {
    commands::journal::JournalQuery q;
    q.types = std::vector<std::string>{type};
    auto rows = commands::journal::journal_query_events(*journal_state, q);
    if (!rows) return {};
    std::vector<JournalEventRow> out(rows->rbegin(), rows->rend());
    return out;
  }
  std::size_t journal_count(const std::string& type) { return journalled(type).size(); }
  std::size_t event_count(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
};

// True when this process has no child left (none running, none unreaped).
inline bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace vorn::test
