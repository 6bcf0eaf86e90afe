// Command table: the brain.
//
// To plug in a body, replace NOT_YET in its row; see the note at the top of
// command_table_journal_files.cpp and lib/ipc/command.hpp.
#include <nlohmann/json.hpp>

#include "lib/ipc/command_table.hpp"
#include "lib/ipc/records/brain.hpp"
#include "lib/states.hpp"

namespace vorn::ipc::table {

// Builds the rows afresh and returns them by value. The dispatcher finds a command by the exact
// name in its row, so a name must be unique in the assembled table: a second "brain_stats" makes
// the_table() in dispatch.cpp throw. The rows here all hold NOT_YET, and the parameter lists
// already fix the signatures their bodies must have. For brain_fetch_search that is a string for
// `q`, an unsigned 32-bit number for `top`, then the application handle, in that order.
std::vector<Command> brain_commands() {
  using Project = St<ProjectState>;
  // The builder chosen for a row decides where its body runs. A sync body runs on the thread that
  // dispatched the call and holds it until the answer is sent, while the async forms go to the
  // blocking pool. Changing a row to async_detached also changes its reply: once a real body is in
  // place the caller gets null first, and a later error is only logged. The braced list is copied
  // into the vector, so whatever a body captures must be copyable.
  return {
      // Brain service.
      async_blocking("brain_fetch_backlinks", NOT_YET, Req<Str>{"id"}, AppParam{}),
      async_blocking("brain_fetch_graph", NOT_YET, AppParam{}),
      async_blocking("brain_fetch_graph_merged", NOT_YET, AppParam{}),
      sync("brain_fetch_health", NOT_YET, Project{"projectState"}),
      async_blocking("brain_fetch_neighbors", NOT_YET, Req<Str>{"id"}, AppParam{}),
      async_blocking("brain_fetch_note_meta", NOT_YET, Req<Str>{"id"}, AppParam{}),
      // `scope` is a BrainScope taken as any JSON value; the body parses it.
      sync("brain_fetch_recall_scoped", NOT_YET, Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<Str>{"sessionId"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      async_blocking("brain_fetch_search", NOT_YET, Req<Str>{"q"}, Req<U32>{"top"}, AppParam{}),
      sync("brain_fetch_search_scoped", NOT_YET, Req<Str>{"query"}, Req<AnyJson>{"scope"}, Opt<U32>{"limit"},
           Project{"projectState"}, St<BrainState>{"brainState"}, AppParam{}),
      sync("brain_fetch_startup_context", NOT_YET, Req<Str>{"cwd"}),
      async_blocking("brain_health_detail", NOT_YET, Req<Str>{"category"}, AppParam{}),
      async_blocking("brain_neighbours", NOT_YET, Req<Str>{"id"}, AppParam{}),
      sync("brain_ops_status", NOT_YET),
      async_blocking("brain_query_css", NOT_YET, Req<Str>{"selector"}, Opt<U32>{"limit"}, AppParam{}),
      async_blocking("brain_retry_sidecar", NOT_YET, AppParam{}),
      async_blocking("brain_stats", NOT_YET, AppParam{}),
      async_blocking("brain_wipe", NOT_YET, AppParam{}),
      sync("get_brain_connection", NOT_YET, St<BrainState>{"state"}),
      sync("get_brain_info", NOT_YET, Project{"projectState"}),
      sync("get_brain_port", NOT_YET, St<BrainState>{"state"}),
      sync("get_brain_projects", NOT_YET, AppParam{}),
      async_blocking("import_brain_from_github", NOT_YET, Req<Str>{"url"}, Req<Str>{"dest"}, AppParam{}),
      async_blocking("set_brain_config", NOT_YET, Req<Str>{"mode"}, Opt<Str>{"path"}, AppParam{}),
      sync("set_brain_projects", NOT_YET, Req<StrList>{"paths"}, AppParam{}),

      // Brain knowledge.
      async_blocking("brain_capture", NOT_YET, Req<Rec<records::CaptureEvent>>{"payload", {"struct CaptureEvent"}}, AppParam{}),
      sync("brain_consolidate_now", NOT_YET, Project{"projectState"}, St<MaintenancePidState>{"pidState"},
           St<SystemPressureState>{"pressureState"}),
      sync("brain_publish_github", NOT_YET, Opt<Str>{"remoteUrl"}, Project{"projectState"}),
      // These two answer null at once; their body runs on the blocking pool.
      async_detached("brain_rebuild_graph", NOT_YET, AppParam{}, St<BrainState>{"state"}, Project{"projectState"}),
      async_detached("brain_recompose_all", NOT_YET, St<BrainState>{"state"}, Project{"projectState"}),
      async_blocking("brain_seed", NOT_YET, Req<StrList>{"sources"}, Req<Bool>{"useLlm"}, Opt<Str>{"since"},
                     Opt<Str>{"projectRoot"}, AppParam{}),
      async_blocking("brain_seed_estimate", NOT_YET, Req<StrList>{"sources"}, AppParam{}),
      sync("detect_history_sources", NOT_YET),
  };
}

}  // namespace vorn::ipc::table
