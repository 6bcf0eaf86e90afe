#include "commands/teams/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/records/teams.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::teams {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("teams_active_config_clear", NOT_YET, AppParam{}),
      sync("teams_active_config_read", NOT_YET, AppParam{}),
      arm("teams_active_config_write", NOT_YET, Req<Str>{"content"}, AppParam{}),
      sync("teams_archive_copy", NOT_YET, Req<Str>{"src"}, Req<Str>{"dst"}),
      sync("teams_github_token_clear", NOT_YET, AppParam{}),
      sync("teams_github_token_read", NOT_YET, AppParam{}),
      sync("teams_github_token_write", NOT_YET,
           Req<Rec<records::GitHubTokenStore>>{"payload", {"struct GitHubTokenStore"}}),
      sync("teams_health", NOT_YET, Opt<Str>{"accessToken"}, St<TeamsSidecarState>{"state"}),
      sync("teams_pull_repo", NOT_YET, Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"}),
      sync("teams_push_repo", NOT_YET, Req<Str>{"repoUrl"}, Req<Str>{"localDir"}, Req<Str>{"token"},
           Req<Str>{"authorName"}, Req<Str>{"authorEmail"}, Req<Str>{"message"}),
      sync("teams_resync", NOT_YET, Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}},
           AppParam{}),
      arm("teams_write_org_context", NOT_YET,
          Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, AppParam{}),
  };
}

}  // namespace vorn::commands::teams
