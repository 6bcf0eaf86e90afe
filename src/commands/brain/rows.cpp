/*
 * Builds the table that ties command names, such as "project_list" or "brain_seed", to the
 * functions that carry them out. A row joins a name, a callable and descriptors saying where the
 * callable's arguments come from: request fields (Req, Opt), shared application state (St) or the
 * app handle (AppParam). Where a function wants its arguments in another order or needs something
 * worked out first, a thin lambda stands between. Commands that work on a single brain folder and
 * are given a path get it from active_brain during the call. Nothing is kept here between calls;
 * what the commands share lives in the bound states.
 */
#include "commands/brain/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/queries/config_commands.hpp"
#include "commands/brain/queries/http_queries.hpp"
#include "commands/brain/queries/import_github.hpp"
#include "commands/brain/queries/projects.hpp"
#include "commands/brain/queries/scoped.hpp"
#include "commands/brain/queries/script_verbs.hpp"
#include "commands/brain/knowledge/capture.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/brain/knowledge/rebuild.hpp"
#include "commands/brain/publish/publish.hpp"
#include "commands/brain/seed/seed.hpp"
#include "commands/brain/seed/sources.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "commands/journal/store.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain {

namespace {

// The active project's brain folder (the home brain without one).
std::string active_brain(const AppHandle& app) {
  // Looked up through the app instead of being bound as a parameter, so a row that calls this
  // helper needs only AppParam and still gets a folder when no ProjectState is registered.
  auto project = app.try_state<ProjectState>();
  if (!project) return config::resolve_brain_path(std::nullopt);
  return config::active_brain_dir(*project);
}

}  // namespace

// Returns the rows by value, so a caller gets its own list. To add a command, keep its descriptors
// in the order of the lambda's parameters: in "project_close" the id, the app, the registry and
// the journal state stand in the same order in both places. The quoted field names are the
// caller's spelling, for example "sessionId" for the parameter session_id.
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
      async_blocking(
          "brain_fetch_backlinks",
          [](const std::string& id, const AppHandle& app) -> Result<std::vector<std::string>> {
            // The lambda spells out its return type, so whatever the query returns is converted to
            // a Result of a string list, and that is the type the row is built from.
            return queries::brain_fetch_backlinks(app, id);
          },
          Req<Str>{"id"}, AppParam{}),
      async_blocking("brain_fetch_graph", queries::brain_fetch_graph, AppParam{}),
      async_blocking("brain_fetch_graph_merged", queries::brain_fetch_graph_merged, AppParam{}),
      sync("brain_fetch_health", queries::brain_fetch_health, Project{"projectState"}),
      async_blocking(
          "brain_fetch_neighbors",
          [](const std::string& id, const AppHandle& app) -> Result<std::vector<std::string>> {
            return queries::brain_fetch_neighbors(app, id);
          },
          Req<Str>{"id"}, AppParam{}),
      async_blocking(
          "brain_fetch_note_meta",
          [](const std::string& id, const AppHandle& app) { return queries::brain_fetch_note_meta(app, id); },
          Req<Str>{"id"}, AppParam{}),
      sync("brain_fetch_recall_scoped",
           [](const std::string& query, const nlohmann::json& scope, const std::optional<std::string>& session_id,
              ProjectState& project, BrainState& brain, const AppHandle& app) {
             // The scope is handed on as raw JSON, so making sense of its shape is left to the
             // query. A request without "sessionId" arrives here as an empty optional and is
             // passed on as such.
             return queries::brain_fetch_recall_scoped(app, query, scope, session_id, project, brain);
           },
           Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<Str>{"sessionId"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      async_blocking(
          "brain_fetch_search",
          [](const std::string& q, std::uint32_t top, const AppHandle& app) {
            // The request gives the query text and then the count, while the function wants the
            // app first. "top" is required here, unlike the optional "limit" of the scoped search
            // below.
            return queries::brain_fetch_search(app, q, top);
          },
          Req<Str>{"q"}, Req<U32>{"top"}, AppParam{}),
      sync("brain_fetch_search_scoped",
           [](const std::string& query, const nlohmann::json& scope, std::optional<std::uint32_t> limit,
              ProjectState& project, BrainState& brain, const AppHandle& app) {
             // An absent limit stays an empty optional and the query deals with it. Compare
             // "brain_query_css", where the default is filled in before the call.
             return queries::brain_fetch_search_scoped(app, query, scope, limit, project, brain);
           },
           Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<U32>{"limit"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      sync(
          "brain_fetch_startup_context",
          [](const std::string& cwd) -> Result<std::string> { return queries::brain_fetch_startup_context(cwd); },
          Req<Str>{"cwd"}),
      async_blocking(
          "brain_health_detail",
          [](const std::string& category, const AppHandle& app) {
            // The folder is resolved inside the lambda, at the moment of the call. Resolving it
            // while the table is built would tie the command to whichever project was active then.
            return queries::brain_health_detail(active_brain(app), category);
          },
          Req<Str>{"category"}, AppParam{}),
      async_blocking(
          "brain_neighbours",
          [](const std::string& id, const AppHandle& app) { return queries::brain_neighbours(active_brain(app), id); },
          Req<Str>{"id"}, AppParam{}),
      sync("brain_ops_status", sidecar::brain_ops_status_command),
      async_blocking(
          "brain_query_css",
          [](const std::string& selector, std::optional<std::uint32_t> limit, const AppHandle& app) {
            // Only an absent limit is replaced by the default: a request with 50 passes 50, one
            // without the field passes CSS_QUERY_DEFAULT_LIMIT, and an explicit 0 is passed on as
            // 0.
            return queries::brain_query_css(active_brain(app), selector,
                                            limit.value_or(queries::CSS_QUERY_DEFAULT_LIMIT));
          },
          Req<Str>{"selector"}, Opt<U32>{"limit"}, AppParam{}),
      async_blocking("brain_retry_sidecar", queries::brain_retry_sidecar, AppParam{}),
      async_blocking(
          "brain_stats", [](const AppHandle& app) { return queries::brain_stats(active_brain(app)); }, AppParam{}),
      async_blocking("brain_wipe", queries::brain_wipe, AppParam{}),
      sync("get_brain_config", queries::get_brain_config, AppParam{}),
      sync("get_brain_connection", sidecar::get_brain_connection, St<BrainState>{"state"}),
      sync("get_brain_info", get_brain_info, Project{"projectState"}),
      sync("get_brain_port", sidecar::get_brain_port, St<BrainState>{"state"}),
      sync("get_brain_projects", queries::get_brain_projects, AppParam{}),
      async_blocking(
          "import_brain_from_github",
          [](const std::string& url, const std::string& dest, const AppHandle& app) {
            // Both texts are plain strings, so swapping url and dest would still compile; their
            // order has to match the function's parameters by hand.
            return queries::import_brain_from_github(app, url, dest);
          },
          Req<Str>{"url"}, Req<Str>{"dest"}, AppParam{}),
      async_blocking(
          "set_brain_config",
          [](const std::string& mode, const std::optional<std::string>& path, const AppHandle& app) {
            // The mode is required and the path is not: a request that names only a mode reaches
            // set_brain_config with an empty optional.
            return queries::set_brain_config(app, mode, path);
          },
          Req<Str>{"mode"}, Opt<Str>{"path"}, AppParam{}),
      sync(
          "set_brain_projects",
          [](const std::vector<std::string>& paths, const AppHandle& app) {
            return queries::set_brain_projects(app, paths);
          },
          Req<StrList>{"paths"}, AppParam{}),

      async_blocking(
          "brain_capture",
          [](records::CaptureEvent payload, const AppHandle& app) -> Result<std::string> {
            // The project is looked up here instead of being bound with a descriptor, because a
            // capture must also work when no project state is registered.
            auto project = app.try_state<ProjectState>();
            // Stands in for the missing project. It lives in this frame until the capture has
            // returned, so brain_capture can be given a project state in either case.
            ProjectState none;
            // The limiter passed below is a member of what this returns, so the result is held in
            // a local for the length of the call.
            const auto slots = knowledge::capture_store_slots(app);
            // The payload was taken by value so that it can be moved on; it must not be read after
            // this call.
            return knowledge::brain_capture(project ? *project : none, std::move(payload), slots->limiter);
          },
          Req<Rec<records::CaptureEvent>>{"payload", {"struct CaptureEvent"}}, AppParam{}),
      sync(
          "brain_consolidate_now",
          [](ProjectState& project, MaintenancePidState& pids, SystemPressureState& pressure, const AppHandle& app) {
            // The activity record comes from the app handle, while the project, the pids and the
            // pressure are bound states. That is why this lambda needs AppParam although the
            // function itself takes no app.
            return knowledge::brain_consolidate_now(*brain_activity(app), project, pids, pressure);
          },
          Project{"projectState"}, St<MaintenancePidState>{"pidState"}, St<SystemPressureState>{"pressureState"},
          AppParam{}),
      sync(
          "brain_publish_github",
          [](const std::optional<std::string>& remote_url, const std::shared_ptr<ProjectState>& project) {
            // This row receives the project state as a shared pointer where its neighbours take a
            // reference. It is dereferenced without a test, so the binding has to supply a
            // non-null pointer.
            return publish::brain_publish_github(remote_url, *project);
          },
          Opt<Str>{"remoteUrl"}, Project{"projectState"}),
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
      async_blocking(
          "brain_seed",
          [](const std::vector<std::string>& sources, bool use_llm, const std::optional<std::string>& since,
             const std::optional<std::string>& project_root, const AppHandle& app) {
            // The request is filled by position. since and project_root have the same type, so
            // exchanging them would compile and quietly send a date text as a folder; keep this
            // order in step with the fields of SeedRequest.
            return seed::brain_seed(app, seed::SeedRequest{sources, use_llm, since, project_root});
          },
          Req<StrList>{"sources"}, Req<Bool>{"useLlm"}, Opt<Str>{"since"}, Opt<Str>{"projectRoot"}, AppParam{}),
      async_blocking(
          "brain_seed_estimate",
          [](const std::vector<std::string>& sources, const AppHandle& app) {
            // The estimate is given the sources alone. The useLlm, since and projectRoot values of
            // a later "brain_seed" request play no part in what is passed here.
            return seed::brain_seed_estimate(app, sources);
          },
          Req<StrList>{"sources"}, AppParam{}),
      sync("detect_history_sources", []() -> Result<std::vector<seed::HistorySource>> {
        // No descriptors follow because nothing is taken from the request or the application. The
        // lambda is there to give the list the Result type named in its signature.
        return seed::detect_history_sources();
      }),
  };
}

}  // namespace vorn::commands::brain
