// Command table: git, worktrees and developer tools.
//
// To plug in a body, replace NOT_YET in its row; see the note at the top of
// command_table_journal_files.cpp and lib/ipc/command.hpp.
#include <nlohmann/json.hpp>

#include "commands/git/commands.hpp"
#include "commands/git/worktree_commands.hpp"
#include "lib/ipc/command_table.hpp"
#include "lib/states.hpp"

namespace vorn::ipc::table {

// Joins the git bodies, which are plugged in, with the rows for shell commands, language servers
// and terminals, which still hold NOT_YET. A row's parameter order is the order in which its body
// receives the values, so reordering a row means changing the body's signature with it. For
// terminal_spawn, a call with cols 80, rows 24 and no cwd is to reach the body as the terminal
// state, the application handle, 80, 24 and an empty optional. Names are matched exactly, so
// renaming a row makes calls under the old name end in "not found".
std::vector<Command> git_and_tool_commands() {
  namespace git = vorn::commands::git;
  using PR = St<ProjectRegistry>;
  // Rows that declare PR get the registry while the call is prepared, so a missing registry
  // rejects the call before the body starts. The async worktree rows and git_revert_merge take the
  // application handle instead, which lets the call be prepared without it. Sync rows keep the
  // dispatching thread busy until their body returns, and that includes git_push and git_commit;
  // moving one to async_blocking sends it to the pool, and the reply then comes after invoke has
  // returned. Req and Opt also shape the signature: git_log must accept a call without `limit`,
  // while git_commit cannot run without `message`.
  return {
      // Worktrees: the registry is taken inside the task's blocking part.
      async_blocking("agent_create_worktree", git::agent_create_worktree_command, Req<Str>{"repoPath"},
                     Req<Str>{"branch"}, Opt<Str>{"baseBranch"}, Opt<StrList>{"mergeBranches"}, AppParam{}),
      async_blocking("agent_discard_worktree", git::agent_discard_worktree_command, Req<Str>{"repoPath"},
                     Req<Str>{"worktreePath"}, Req<Str>{"branch"}, AppParam{}),
      async_blocking("agent_merge_worktree", git::agent_merge_worktree_command, Req<Str>{"repoPath"},
                     Req<Str>{"branch"}, Opt<Str>{"mergeIntoDir"}, AppParam{}),
      sync("agent_worktree_diff", git::agent_worktree_diff_command, Req<Str>{"worktreePath"}, PR{"projectRegistry"}),

      // Git.
      sync("git_branches", git::git_branches_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_can_push", git::git_can_push_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_commit", git::git_commit_command, Req<Str>{"repoPath"}, Req<Str>{"message"}, PR{"projectRegistry"}),
      sync("git_current_branch", git::git_current_branch_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_diff", git::git_diff_command, Req<Str>{"repoPath"}, Req<Str>{"filePath"}, PR{"projectRegistry"}),
      sync("git_log", git::git_log_command, Req<Str>{"repoPath"}, Opt<U32>{"limit"}, PR{"projectRegistry"}),
      arm("git_orphan_worktrees", git::git_orphan_worktrees_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_push", git::git_push_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      async_blocking("git_revert_merge", git::git_revert_merge_command, Req<Str>{"repoPath"}, Req<Str>{"mergeSha"},
                     AppParam{}),
      sync("git_stage", git::git_stage_command, Req<Str>{"repoPath"}, Req<StrList>{"paths"}, PR{"projectRegistry"}),
      sync("git_status", git::git_status_command, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_unstage", git::git_unstage_command, Req<Str>{"repoPath"}, Req<StrList>{"paths"}, PR{"projectRegistry"}),

      // Shell commands, scripts and tests.
      arm("is_worktree_script_eligible", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"},
          Req<Str>{"permissionMode"}, PR{"projectRegistry"}),
      sync("run_shell", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"},
           PR{"projectRegistry"}),
      sync("run_tests", NOT_YET, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("run_worktree_script", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"},
           Req<Str>{"permissionMode"}, PR{"projectRegistry"}),

      // Language servers.
      sync("lsp_available", NOT_YET, Req<Str>{"language"}),
      sync("lsp_notify", NOT_YET, Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"},
           St<LspState>{"state"}),
      sync("lsp_request", NOT_YET, Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"},
           St<LspState>{"state"}),
      sync("lsp_start", NOT_YET, Req<Str>{"repoPath"}, Req<Str>{"language"}, St<LspState>{"state"},
           PR{"projectRegistry"}, AppParam{}),
      sync("lsp_stop", NOT_YET, Req<Str>{"serverId"}, St<LspState>{"state"}),

      // Terminals: the state comes first.
      sync("terminal_kill", NOT_YET, St<PtyState>{"state"}, Req<Str>{"id"}),
      sync("terminal_resize", NOT_YET, St<PtyState>{"state"}, Req<Str>{"id"}, Req<U16>{"cols"}, Req<U16>{"rows"}),
      sync("terminal_spawn", NOT_YET, St<PtyState>{"state"}, AppParam{}, Req<U16>{"cols"}, Req<U16>{"rows"},
           Opt<Str>{"cwd"}),
      sync("terminal_write", NOT_YET, St<PtyState>{"state"}, Req<Str>{"id"}, Req<Str>{"data"}),
  };
}

}  // namespace vorn::ipc::table
