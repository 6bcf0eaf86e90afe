#pragma once
// Team brain sync: a brain folder kept in step with a team's git repository.
// `teams_pull_repo` clones into an empty folder, or fetches and merges the
// remote's main branch (canvas conflicts resolved by their save time);
// `teams_push_repo` commits every local change and pushes it. Both always
// resolve with a TeamRepoSyncResult once their arguments are read.
//
// Safe forms:
// - The GitHub token reaches git only through the environment of the git
//   runs that talk to the remote (clone, fetch, ls-remote, push), as the
//   extra header "AUTHORIZATION: basic <base64 of x-access-token:TOKEN>" in
//   GIT_CONFIG_COUNT / GIT_CONFIG_KEY_0 / GIT_CONFIG_VALUE_0: never on a
//   command line (where any local user can read it), never in the
//   repository's configuration, never in a text of this module.
//   GIT_TERMINAL_PROMPT=0 on every run.
// - A password written into `repoUrl` ("https://user:pw@host/x") reaches
//   git only through our credential helper (commands/git/url_credentials),
//   answering for that host alone: the URL git is given, the one stored as
//   "origin" and the `repoUrl` of the answer have no user information.
// - Only https remotes are reached (GIT_ALLOW_PROTOCOL=https on every run),
//   and `repoUrl` goes after "--".
// - A merged canvas file is written without following any link and only
//   inside the (canonical) brain folder.
// - "nothing-to-push" is answered only when no local commit is missing from
//   the upstream branch (`@{u}..HEAD` is empty); otherwise the commits are
//   pushed.
// - The remote branch check asks for exactly "refs/heads/main" (or master),
//   which a branch such as "feature/main" does not answer.
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ipc/records/teams.hpp"

namespace vorn::commands::teams {

inline constexpr const char* SYNC_AUTHOR_NAME = "Vorn Team Sync";
inline constexpr const char* SYNC_AUTHOR_EMAIL = "team-sync@vorn.localhost";
inline constexpr const char* DEFAULT_SYNC_MESSAGE = "chore(vornbrain): sync team brain";

// The managed block appended to ".gitattributes" (four lines, 155 bytes);
// a file holding GITATTRIBUTES_MARKER anywhere is left alone.
inline constexpr const char* GITATTRIBUTES_MARKER = "VornBrain teams";
inline constexpr const char* GITATTRIBUTES_BLOCK =
    "# --- VornBrain teams: managed merge drivers (auto-generated) ---\n"
    "neurons/*.html -merge\n"
    "canvas/*.json -merge\n"
    "# --- end VornBrain teams managed drivers ---\n";

// The variables that give git the token's extra header: none for a token
// that is blank once trimmed.
std::vector<std::pair<std::string, std::string>> git_auth_env(const std::string& token);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// Appends the managed block unless the marker is there (a missing file
// counts as empty; a file without a final line break gets one first).
// Error "write .gitattributes: {}".
Result<void> ensure_team_gitattributes(const std::string& folder);

// Resolves the conflicted "canvas/*.json" files of an unfinished merge:
// the newer document's top-level members win over the older one's
// ("savedAtMs", an integer; theirs wins a tie), written back as sorted,
// two-blank pretty JSON without a final line break, and staged. Answers the
// resolved paths.
Result<std::vector<std::string>> resolve_canvas_conflicts(const std::string& folder);

// The merged canvas text of two documents (see resolve_canvas_conflicts).
Result<std::string> merge_canvas_documents(std::string_view ours, std::string_view theirs);

ipc::records::TeamRepoSyncResult teams_pull_repo(const std::string& repo_url, const std::string& local_dir,
                                                 const std::string& token);
ipc::records::TeamRepoSyncResult teams_push_repo(const std::string& repo_url, const std::string& local_dir,
                                                 const std::string& token, const std::string& author_name,
                                                 const std::string& author_email, const std::string& message);

}  // namespace vorn::commands::teams
