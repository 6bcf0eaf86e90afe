/*
 * Builds the table that ties each teams command name to its handler and to descriptors saying
 * where the handler's arguments come from: a named request field, the app handle or a shared
 * state. The handlers cover token storage, repository sync, team files and the sidecar. The table
 * adds no logic beyond thin lambdas that forward to a handler or adapt its return type.
 */
#include "commands/teams/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/github_oauth/token_store.hpp"
#include "commands/teams/repo_sync.hpp"
#include "commands/teams/sidecar.hpp"
#include "commands/teams/team_files.hpp"
#include "ipc/records/teams.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::teams {

// Descriptors match handler parameters by position, so a new parameter needs its descriptor at the
// same place in the row. teams_resync stands under two names, and a change to it alters both
// commands.
std::vector<ipc::Command> rows() {
  using namespace ipc;
  using records::TeamRepoSyncResult;
  return {
      sync("teams_active_config_clear", teams_active_config_clear, AppParam{}),
      sync("teams_active_config_read", teams_active_config_read, AppParam{}),
      arm("teams_active_config_write", teams_active_config_write, Req<Str>{"content"}, AppParam{}),
      sync("teams_archive_copy", teams_archive_copy_command, Req<Str>{"src"}, Req<Str>{"dst"}, AppParam{},
           St<ProjectRegistry>{"projectRegistry"}),
      sync("teams_github_token_clear", github_oauth::teams_github_token_clear_command, AppParam{}),
      sync("teams_github_token_read", github_oauth::teams_github_token_read_command, AppParam{}),
      sync("teams_github_token_write", github_oauth::teams_github_token_write,
           Req<Rec<records::GitHubTokenStore>>{"payload", {"struct GitHubTokenStore"}}),
      sync("teams_health",
           [](const std::optional<std::string>& access_token, TeamsSidecarState& state) {
             return teams_health(access_token, state);
           },
           Opt<Str>{"accessToken"}, St<TeamsSidecarState>{"state"}),
      sync("teams_pull_repo",
           [](const std::string& repo_url, const std::string& local_dir,
              const std::string& token) -> Result<TeamRepoSyncResult> {
             // The plain record converts to a successful Result here, so a failed sync shows
             // inside the record and not as a command error.
             return teams_pull_repo(repo_url, local_dir, token);
           },
           Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"}),
      sync("teams_push_repo",
           [](const std::string& repo_url, const std::string& local_dir, const std::string& token,
              const std::string& author_name, const std::string& author_email,
              const std::string& message) -> Result<TeamRepoSyncResult> {
             // All six arguments are strings: two swapped descriptors would still compile and
             // could, for instance, use the token as the author name.
             return teams_push_repo(repo_url, local_dir, token, author_name, author_email, message);
           },
           Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"}, Req<Str>{"authorName"},
           Req<Str>{"authorEmail"}, Req<Str>{"message"}),
      sync("teams_resync", teams_resync,
           Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, AppParam{}),
      arm("teams_write_org_context", teams_resync,
          Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, AppParam{}),
  };
}

}  // namespace vorn::commands::teams
