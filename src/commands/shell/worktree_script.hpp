#pragma once
// Worktree scripts: a fixed set of build and test command lines (npm, npx,
// cargo) that the interface may run inside the worktree of an agent
// mission. A command qualifies when the permission mode is "acceptEdits" or
// "full", its folder lies below <root>/.vorn/worktrees of a registered
// project, and its line passes is_worktree_script_allowlisted.
//
// A qualifying line runs without a shell, as the argument vector of its
// words (npx with "--no-install", so it never fetches a package that is not
// installed), in the resolved folder, which must still lie inside the
// mission worktree once links are resolved. An argument that leads outside
// that worktree (an absolute path elsewhere, "..", "~", "--manifest-path=/x",
// "key=\"/x\"", a link inside pointing out) is refused, and so is an option
// that loads code or configuration (code_loading_option), wherever it
// points. The shell executor's checks (empty
// command, folder, denylist) and its run, caps and time limit apply as for
// run_shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/system.hpp"

namespace vorn::commands::shell {

// The line, trimmed, holds none of line feed, carriage return, "$", "&",
// ";", "<", ">", "`", "|", and its words begin with one of: npm run <name>;
// npm ci|test|install; npx tsc; npx vite build; npx vitest; cargo
// test|check|build (exact, case-sensitive words; further words free).
bool is_worktree_script_allowlisted(std::string_view command);

// The argument vector a qualifying line runs as: its words, with
// "--no-install" right after "npx".
std::vector<std::string> worktree_script_argv(std::string_view command);

// The mission worktree (<root>/.vorn/worktrees/<name>, resolved) in which
// `cwd` lies once the root and `cwd` are resolved; none when either does not
// resolve or `cwd` then lies elsewhere. `cwd` need not exist yet.
std::optional<std::string> resolved_mission_worktree(const std::string& root, const std::string& cwd);

// The first argument (after the program) that is an option loading code or
// configuration: "--node-options", "--require", "-r", "--import",
// "--loader", "--experimental-loader", "--userconfig", "--globalconfig",
// "--script-shell", "--shell", "--call", "-c", "--config", "-C" (alone or
// with "=value"), or any word beginning "-Z".
std::optional<std::string> code_loading_option(const std::vector<std::string>& argv);

// The first argument (after the program) that leads outside `worktree`,
// taken against `cwd`: the word itself, and each value after an "=" in it
// (quotes around it and "file:" removed). "~" forms always lead outside.
std::optional<std::string> argument_outside_worktree(const std::vector<std::string>& argv, const std::string& cwd,
                                                      const std::string& worktree);

Result<ipc::records::ShellResult> run_worktree_script(const std::string& command, const std::string& cwd,
                                                      std::uint64_t timeout_ms, const std::string& permission_mode,
                                                      ProjectRegistry& registry);

// The same checks without running anything (a missing folder is not
// checked); fails only when the registry cannot be read.
Result<bool> is_worktree_script_eligible(const std::string& command, const std::string& cwd,
                                         const std::string& permission_mode, ProjectRegistry& registry);

}  // namespace vorn::commands::shell
