#include "commands/brain/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/knowledge/capture.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/brain/knowledge/rebuild.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "commands/journal/store.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using namespace config;
  using Project = St<ProjectState>;
  return {
      // Projects.
      sync("project_list", project_list, St<ProjectRegistry>{"registry"}),
      async_blocking(
          "project_register", [](const std::string& path, const AppHandle& app) { return project_register(app, path); },
          Req<Str>{"path"}, AppParam{}),
      async_blocking(
          "project_create", [](const std::string& path, const AppHandle& app) { return project_create(app, path); },
          Req<Str>{"path"}, AppParam{}),
      async_blocking(
          "project_set_active", [](const std::string& id, const AppHandle& app) { return project_set_active(app, id); },
          Req<Str>{"id"}, AppParam{}),
      async_blocking(
          "set_project", [](const std::string& path, const AppHandle& app) { return set_project(app, path); },
          Req<Str>{"path"}, AppParam{}),
      // Closing journals through the application's journal state.
      sync(
          "project_close",
          [](const std::string& id, const AppHandle& app, ProjectRegistry& registry, journal::JournalState&) {
            return project_close(app, registry, id);
          },
          Req<Str>{"id"}, AppParam{}, St<ProjectRegistry>{"registry"}, St<journal::JournalState>{"journalState"}),

      // The brain.
      async_blocking("brain_fetch_backlinks", NOT_YET, Req<Str>{"id"}, AppParam{}),
      async_blocking("brain_fetch_graph", NOT_YET, AppParam{}),
      async_blocking("brain_fetch_graph_merged", NOT_YET, AppParam{}),
      sync("brain_fetch_health", NOT_YET, Project{"projectState"}),
      async_blocking("brain_fetch_neighbors", NOT_YET, Req<Str>{"id"}, AppParam{}),
      async_blocking("brain_fetch_note_meta", NOT_YET, Req<Str>{"id"}, AppParam{}),
      sync("brain_fetch_recall_scoped", NOT_YET, Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<Str>{"sessionId"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      async_blocking("brain_fetch_search", NOT_YET, Req<Str>{"q"}, Req<U32>{"top"}, AppParam{}),
      sync("brain_fetch_search_scoped", NOT_YET, Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<U32>{"limit"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      sync("brain_fetch_startup_context", NOT_YET, Req<Str>{"cwd"}),
      async_blocking("brain_health_detail", NOT_YET, Req<Str>{"category"}, AppParam{}),
      async_blocking("brain_neighbours", NOT_YET, Req<Str>{"id"}, AppParam{}),
      sync("brain_ops_status", sidecar::brain_ops_status_command),
      async_blocking("brain_query_css", NOT_YET, Req<Str>{"selector"}, Opt<U32>{"limit"}, AppParam{}),
      async_blocking("brain_retry_sidecar", NOT_YET, AppParam{}),
      async_blocking("brain_stats", NOT_YET, AppParam{}),
      async_blocking("brain_wipe", NOT_YET, AppParam{}),
      sync("get_brain_connection", sidecar::get_brain_connection, St<BrainState>{"state"}),
      sync("get_brain_info", get_brain_info, Project{"projectState"}),
      sync("get_brain_port", sidecar::get_brain_port, St<BrainState>{"state"}),
      sync("get_brain_projects", NOT_YET, AppParam{}),
      async_blocking("import_brain_from_github", NOT_YET, Req<Str>{"url"}, Req<Str>{"dest"}, AppParam{}),
      async_blocking("set_brain_config", NOT_YET, Req<Str>{"mode"}, Opt<Str>{"path"}, AppParam{}),
      sync("set_brain_projects", NOT_YET, Req<StrList>{"paths"}, AppParam{}),

      async_blocking(
          "brain_capture",
          [](records::CaptureEvent payload, const AppHandle& app) -> Result<std::string> {
            auto project = app.try_state<ProjectState>();
            ProjectState none;
            return knowledge::brain_capture(project ? *project : none, std::move(payload));
          },
          Req<Rec<records::CaptureEvent>>{"payload", {"struct CaptureEvent"}}, AppParam{}),
      sync(
          "brain_consolidate_now",
          [](ProjectState& project, MaintenancePidState& pids, SystemPressureState& pressure) {
            return knowledge::brain_consolidate_now(project, pids, pressure);
          },
          Project{"projectState"}, St<MaintenancePidState>{"pidState"}, St<SystemPressureState>{"pressureState"}),
      sync("brain_publish_github", NOT_YET, Opt<Str>{"remoteUrl"}, Project{"projectState"}),
      async_detached(
          "brain_rebuild_graph",
          [](const AppHandle& app, BrainState&, ProjectState& project) {
            return knowledge::brain_rebuild_graph(app, project);
          },
          AppParam{}, St<BrainState>{"state"}, Project{"projectState"}),
      async_detached(
          "brain_recompose_all",
          [](BrainState&, ProjectState& project) { return knowledge::brain_recompose_all(project); },
          St<BrainState>{"state"}, Project{"projectState"}),
      async_blocking("brain_seed", NOT_YET, Req<StrList>{"sources"}, Req<Bool>{"useLlm"}, Opt<Str>{"since"},
                     Opt<Str>{"projectRoot"}, AppParam{}),
      async_blocking("brain_seed_estimate", NOT_YET, Req<StrList>{"sources"}, AppParam{}),
      sync("detect_history_sources", NOT_YET),
  };
}

}  // namespace vorn::commands::brain
