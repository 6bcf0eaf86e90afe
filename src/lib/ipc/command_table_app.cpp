// Command table: teams, GitHub, the updater and the application.
//
// To plug in a body, replace NOT_YET in its row; see the note at the top of
// command_table_journal_files.cpp and lib/ipc/command.hpp.
#include <nlohmann/json.hpp>

#include "lib/app_commands.hpp"
#include "lib/ipc/arms.hpp"
#include "lib/ipc/command_table.hpp"
#include "lib/ipc/records/teams.hpp"
#include "lib/states.hpp"

namespace vorn::ipc::table {

// Builds the rows for GitHub, teams, the updater and the application's own facts as one vector.
// The last group names real functions, and there the descriptors after the function have to match
// its parameters in order. For example, get_startup_recovery_state takes one shared pointer to
// StartupCrashStateManaged and its row lists one St of that type, while
// get_abandoned_drain_thread_count takes nothing and its row ends after the function. Changing
// either signature means changing its row too.
std::vector<Command> teams_updater_app_commands() {
  // The key "state" is used by five rows for five different types, from TeamsSidecarState to
  // TelaniCdpProxyState, so the type inside St tells them apart and the key does not. The
  // updater's download and state rows share UpdaterRuntimeState under the key "runtime". AppParam
  // has no fixed place: the updater rows put it first, the teams rows with a payload or content
  // put it last, so a body's parameters must follow its own row.
  return {
      // GitHub.
      sync("github_api_get", NOT_YET, Req<Str>{"url"}, Req<Str>{"token"}),
      sync("github_api_post", NOT_YET, Req<Str>{"url"}, Req<Str>{"token"}, Req<Str>{"body"}),
      sync("github_oauth_device_code", NOT_YET, Req<Str>{"clientId"}),
      sync("github_oauth_poll_token", NOT_YET, Req<Str>{"clientId"}, Req<Str>{"deviceCode"}),

      // Teams.
      sync("teams_active_config_clear", NOT_YET, AppParam{}),
      sync("teams_active_config_read", NOT_YET, AppParam{}),
      arm("teams_active_config_write", NOT_YET, Req<Str>{"content"}, AppParam{}),
      sync("teams_archive_copy", NOT_YET, Req<Str>{"src"}, Req<Str>{"dst"}),
      sync("teams_github_token_clear", NOT_YET, AppParam{}),
      sync("teams_github_token_read", NOT_YET, AppParam{}),
      sync("teams_github_token_write", NOT_YET, Req<Rec<records::GitHubTokenStore>>{"payload", {"struct GitHubTokenStore"}}),
      sync("teams_health", NOT_YET, Opt<Str>{"accessToken"}, St<TeamsSidecarState>{"state"}),
      sync("teams_pull_repo", NOT_YET, Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"}),
      sync("teams_push_repo", NOT_YET, Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"},
           Req<Str>{"authorName"}, Req<Str>{"authorEmail"}, Req<Str>{"message"}),
      // Two names for one operation (the body of teams_resync).
      sync("teams_resync", NOT_YET, Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, AppParam{}),
      arm("teams_write_org_context", NOT_YET, Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, AppParam{}),

      // Updater.
      async_in_task("updater_check", NOT_YET, AppParam{}),
      sync("updater_clear_staged", NOT_YET, AppParam{}),
      async_in_task("updater_download", NOT_YET, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),
      sync("updater_ignore_version", NOT_YET, AppParam{}, Req<Str>{"version"}),
      arm("updater_restart_and_apply", NOT_YET, AppParam{}),
      sync("updater_set_auto", NOT_YET, AppParam{}, Req<Bool>{"enabled"}),
      sync("updater_state", NOT_YET, AppParam{}, St<UpdaterRuntimeState>{"runtime"}),

      // The application's own facts.
      sync("agent_schedule_cloud_stub", agent_schedule_cloud_stub),
      arm("get_abandoned_drain_thread_count", get_abandoned_drain_thread_count),
      arm("get_startup_recovery_state", get_startup_recovery_state, St<StartupCrashStateManaged>{"state"}),
      sync("get_system_pressure", get_system_pressure, St<SystemPressureState>{"state"}),
      sync("set_missions_active", set_missions_active, Req<Bool>{"active"}, St<MissionsActiveState>{"state"}),
      sync("telani_cdp_proxy_base", telani_cdp_proxy_base, St<TelaniCdpProxyState>{"state"}),
  };
}

}  // namespace vorn::ipc::table
