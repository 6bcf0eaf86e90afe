#pragma once
// What a mission's permission mode and extra readable roots become on the
// `claude` command line.
//
// The permission mode turns into one flag (or none). Extra readable roots are
// folders outside the mission's worktree that the agent may read: each must
// lie inside an open project (fail-closed: one outside root refuses the
// mission), each is opened with "--add-dir", and a per-mission settings file
// given with "--settings" denies every file-writing tool under each of them.
// When that file cannot be written the mission gets no extra root at all.
//
// Roots are Linux paths. They are checked with the project path guard and kept
// in their resolved (canonical) form, so a link inside a project cannot lead
// the tool to a folder outside it, and names compare byte for byte.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::agent {

// The one flag for a permission mode, compared exactly:
//   absent, "acceptEdits"           "--permission-mode=acceptEdits"
//   "plan"                          "--permission-mode=plan"
//   "full", "bypassPermissions"     "--dangerously-skip-permissions"
//   "default", ""                   "" (no flag; the tool's own default)
// Any other text gives "--permission-mode=acceptEdits" after the line
//   [vorn] unknown permission_mode: Some("<mode>"); falling back to acceptEdits flag
// on standard error (quotes, backslashes and control characters escaped).
std::string permission_mode_cli_flag(const std::optional<std::string>& mode);

// The tool's arguments for a flag of permission_mode_cli_flag, the flag
// compared whole: "--permission-mode=acceptEdits" and "--permission-mode=plan"
// give "--permission-mode" and the mode, "--dangerously-skip-permissions"
// gives itself; any other text (the empty one) gives none.
std::vector<std::string> permission_flag_args(std::string_view flag);

// The roots checked against the project roots, resolved, without duplicates,
// in order of first occurrence. The first root outside every project refuses
// the whole list with
//   "agent_run: extra readable root '<root>' is not inside any currently open
//    project — refusing to widen mission reach: <guard's refusal>"
// (one line). An empty list passes without consulting the guard.
Result<std::vector<std::string>> validate_extra_readable_roots(const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& project_roots);

// A root as a permission rule names it: an absolute path is written with "//"
// in front of the path below "/" ("/work/lib" → "//work/lib"). Nothing else
// changes (a final "/" stays, case is kept).
std::string permission_rule_path(std::string_view root);

// The deny rules for the roots, in root order; per root "Edit(<p>/**)",
// "Write(<p>/**)", "MultiEdit(<p>/**)", "NotebookEdit(<p>/**)" with <p> its
// permission rule path: every tool of `claude` that writes files.
std::vector<std::string> extra_root_deny_rules(const std::vector<std::string>& roots);

// Writes the mission's settings file {"permissions":{"deny":[...]}} (compact,
// keys in order, no final line break) as a new file of mode 0600 in the
// private temporary folder, named
// "vorn-extra-roots-settings-<stem>-<random>.json" with <stem> the sanitised
// mission id, and answers its path. With no roots: none, nothing written.
// When it cannot be written: a warning, and none.
std::optional<std::filesystem::path> build_extra_roots_settings_config(std::string_view mission_id,
                                                                      const std::vector<std::string>& roots);

// "--add-dir" and the root for each root in order, then "--settings" and the
// settings file.
std::vector<std::string> extra_roots_cli_args(const std::vector<std::string>& roots,
                                              const std::filesystem::path& settings_path);

// One character per character (Unicode scalar value) of the text: ASCII
// letters, digits and "-" stay, everything else (including "_" and every
// non-ASCII character) becomes "_". A byte that does not start a valid UTF-8
// sequence counts as one character.
std::string sanitize_file_stem(std::string_view text);

}  // namespace vorn::commands::agent
