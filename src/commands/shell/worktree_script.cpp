/*
 * Turns a command line into a run inside a mission worktree, or into a refusal that names the
 * reason. run_worktree_script and is_worktree_script_eligible both read the registered roots and
 * then go through the same check(), so the answer about eligibility and the run apply one set of
 * rules. check() goes from tests on the text alone to tests that resolve paths, and yields a
 * Checked whose argument vector and resolved folder fill the ShellRun given to execute_shell_run.
 * No state is kept between calls.
 */
#include "commands/shell/worktree_script.hpp"

#include <fmt/core.h>

#include "base/canonical_path.hpp"
#include "base/paths/path_keys.hpp"
#include "base/text/white_space.hpp"
#include "commands/shell/run_shell.hpp"
#include "ipc/path_guard.hpp"

namespace vorn::commands::shell {

namespace {

// Quotes are absent from this set: with no shell to interpret them they stay ordinary characters
// of a word, and unquoted() deals with them when a word is judged as a path.
constexpr std::string_view FORBIDDEN_CHARACTERS = "\n\r$&;<>`|";
// The closing slash matters: what follows this text in a resolved path starts directly with the
// worktree's name.
constexpr std::string_view WORKTREES = "/.vorn/worktrees/";
// Options of npm, npx, node and cargo that load code or configuration from
// wherever they point (a module preloaded into node, a shell for scripts, an
// npmrc, a cargo configuration that can name a compiler wrapper, unstable
// flags, another working folder). They are refused in any position, alone
// or as "--name=value".
constexpr std::string_view CODE_LOADING_OPTIONS[] = {
    "--node-options", "--require", "-r", "--import", "--loader", "--experimental-loader",
    "--userconfig", "--globalconfig", "--script-shell", "--shell", "--call", "-c",
    "--config", "-C",
};

bool qualifying_mode(const std::string& mode) { return mode == "acceptEdits" || mode == "full"; }

}  // namespace

std::optional<std::string> code_loading_option(const std::vector<std::string>& argv) {
  // Starts at 1 because argv[0] is the program.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with("-Z")) return argv[i];
    for (std::string_view name : CODE_LOADING_OPTIONS) {
      // The character after the name must be "=", so "--config=x" is caught while "--configure" is
      // not. The size test comes before the index, as a word equal in length to the name has no
      // such character.
      if (word == name || (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=')) {
        return argv[i];
      }
    }
  }
  return std::nullopt;
}

namespace {

// What the checks before the run found.
struct Checked {
  // The boundary for arguments; `run_in` may be a folder deeper inside it, and is what relative
  // arguments are taken against.
  std::string worktree;  // resolved
  std::string run_in;    // the resolved folder
  std::vector<std::string> argv;
};

// Steps shared by the run and the eligibility question; the refusal text
// of the run on failure.
Result<Checked> check(const std::string& command, const std::string& cwd, const std::string& permission_mode,
                      const std::vector<std::string>& roots) {
  // The order of the checks decides which refusal is reported when several apply.
  if (!qualifying_mode(permission_mode)) {
    return errf(
        "run_worktree_script: permission_mode '{}' is not eligible for scoped worktree-script execution (requires "
        "acceptEdits or full)",
        permission_mode);
  }
  // Points into `roots`, which outlives it. The first root whose worktrees contain `cwd` is used,
  // and the resolved check below is made against that root only.
  const std::string* root = nullptr;
  for (const auto& r : roots) {
    if (paths::is_in_mission_worktrees(r, cwd)) {
      root = &r;
      break;
    }
  }
  // Shared by three exits, so a folder that does not resolve is refused in the same words as one
  // that lies elsewhere.
  std::string not_a_worktree =
      fmt::format("run_worktree_script: cwd '{}' is not a mission worktree of any registered project — denied", cwd);
  if (!root) return err(not_a_worktree);
  if (!is_worktree_script_allowlisted(command)) {
    return errf(
        "run_worktree_script: command is not in the worktree-script allowlist (only npm/npx/cargo "
        "install-build-test-check invocations are permitted, no chaining): {}",
        trim_white_space(command));
  }
  // The text named a worktree; the place it leads to must be one as well.
  auto worktree = resolved_mission_worktree(*root, cwd);
  if (!worktree) return err(not_a_worktree);
  auto resolved = resolve_path(cwd);
  if (!resolved) return err(not_a_worktree);
  Checked c{*worktree, resolved->path, worktree_script_argv(command)};
  if (auto option = code_loading_option(c.argv)) {
    return errf("run_worktree_script: option '{}' loads code or configuration and is not accepted in a worktree "
                "script — denied",
                *option);
  }
  // Measured from the resolved folder, since that is where the process will start and take its
  // relative paths from.
  if (auto outside = argument_outside_worktree(c.argv, c.run_in, c.worktree)) {
    return errf("run_worktree_script: argument '{}' points outside the mission worktree — denied", *outside);
  }
  return c;
}

// Strips runs of double quotes and then of single quotes from each end, without asking for pairs;
// the result is a view into the same text.
std::string_view unquoted(std::string_view value) {
  for (char q : {'"', '\''}) {
    while (!value.empty() && value.front() == q) value.remove_prefix(1);
    while (!value.empty() && value.back() == q) value.remove_suffix(1);
  }
  return value;
}

// Treats the value as a path even when it is an ordinary word: "test" becomes <cwd>/test and so
// stays inside, and an empty value is `cwd` itself. Quotes go first, because they would hide a
// leading "file:", "~" or "/". A path that cannot be resolved counts as outside.
bool leads_outside(std::string_view value, const std::string& cwd, const std::string& worktree) {
  value = unquoted(value);
  if (value.starts_with("file:")) value.remove_prefix(5);
  if (value.starts_with("~")) return true;
  std::string path = value.starts_with("/") ? std::string(value) : cwd + "/" + std::string(value);
  auto resolved = resolve_path(path);
  return !resolved || !path_within(resolved->path, worktree);
}

}  // namespace

bool is_worktree_script_allowlisted(std::string_view command) {
  std::string_view t = trim_white_space(command);
  if (t.empty()) return false;
  // Searched after trimming, so a line feed at the end of the line is accepted but one between
  // words is not.
  if (t.find_first_of(FORBIDDEN_CHARACTERS) != std::string_view::npos) return false;
  auto w = split_white_space(t);
  // The size test lets the rules below ask for a word the line may not have.
  auto is = [&](std::size_t i, std::string_view word) { return w.size() > i && w[i] == word; };
  // Needs a third word, the script's name: "npm run" alone is refused.
  if (is(0, "npm") && is(1, "run") && w.size() >= 3) return true;
  if (is(0, "npm") && (is(1, "ci") || is(1, "test") || is(1, "install"))) return true;
  if (is(0, "npx") && is(1, "tsc")) return true;
  if (is(0, "npx") && is(1, "vite") && is(2, "build")) return true;
  if (is(0, "npx") && is(1, "vitest")) return true;
  if (is(0, "cargo") && (is(1, "test") || is(1, "check") || is(1, "build"))) return true;
  return false;
}

std::vector<std::string> worktree_script_argv(std::string_view command) {
  std::vector<std::string> argv;
  for (std::string_view word : split_white_space(trim_white_space(command))) argv.emplace_back(word);
  // "npx vitest run" becomes npx, --no-install, vitest, run. The added word passes through the
  // argument checks like the others.
  if (!argv.empty() && argv[0] == "npx") argv.insert(argv.begin() + 1, "--no-install");
  return argv;
}

std::optional<std::string> resolved_mission_worktree(const std::string& root, const std::string& cwd) {
  auto real_root = canonical_path(root);
  auto real_cwd = resolve_path(cwd);
  if (!real_root || !real_cwd) return std::nullopt;
  // Repeats on the resolved forms the test that check() made on the text, so a link leading out of
  // the worktrees is noticed.
  if (!paths::is_in_mission_worktrees(*real_root, real_cwd->path)) return std::nullopt;
  // A root of "/" contributes nothing here, as it would otherwise give "//.vorn/worktrees/", which
  // no resolved path begins with.
  std::string base = (*real_root == "/" ? std::string() : *real_root) + std::string(WORKTREES);
  if (!real_cwd->path.starts_with(base)) return std::nullopt;
  std::string_view rest = std::string_view(real_cwd->path).substr(base.size());
  // With root /p and folder /p/.vorn/worktrees/a/src, the rest is "a/src", the name "a" and the
  // answer /p/.vorn/worktrees/a. Without a further slash the whole rest is the name.
  std::string_view name = rest.substr(0, rest.find('/'));
  if (name.empty()) return std::nullopt;
  return base + std::string(name);
}

std::optional<std::string> argument_outside_worktree(const std::vector<std::string>& argv, const std::string& cwd,
                                                      const std::string& worktree) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The word itself, then every value after an "=" in it: "--a=b=/x" and
    // "key=\"/x\"" name "/x" as well.
    std::string_view rest = arg;
    // "--a=b=/x" is tried as itself, then as "b=/x", then as "/x". Each turn drops at least the
    // "=", so the loop ends; the refusal carries the whole argument, not the part that failed.
    for (;;) {
      if (leads_outside(rest, cwd, worktree)) return arg;
      const auto eq = rest.find('=');
      if (eq == std::string_view::npos) break;
      rest.remove_prefix(eq + 1);
    }
  }
  return std::nullopt;
}

Result<ipc::records::ShellResult> run_worktree_script(const std::string& command, const std::string& cwd,
                                                      std::uint64_t timeout_ms, const std::string& permission_mode,
                                                      ProjectRegistry& registry) {
  auto roots = ipc::registered_project_roots(registry);
  if (!roots) return err(roots.error());
  auto checked = check(command, cwd, permission_mode, *roots);
  if (!checked) return err(checked.error());
  // The command and folder go along as given because the executor's own checks read them; `argv`
  // and `run_in` then settle what runs and where.
  ShellRun run{command, cwd, timeout_ms};
  run.argv = std::move(checked->argv);
  run.run_in = std::move(checked->run_in);
  return execute_shell_run(run);
}

Result<bool> is_worktree_script_eligible(const std::string& command, const std::string& cwd,
                                         const std::string& permission_mode, ProjectRegistry& registry) {
  auto roots = ipc::registered_project_roots(registry);
  if (!roots) return err(roots.error());
  return check(command, cwd, permission_mode, *roots).has_value();
}

}  // namespace vorn::commands::shell
