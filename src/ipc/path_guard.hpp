#pragma once
// The path guard of the command surface: a path handed in from the
// interface (a repository or working folder for git, a file or folder for
// the file commands) passes only when it lies inside the root of an open
// project, and the guard answers the RESOLVED path: canonical, inside that
// root. Commands act on the answer, never on the text they received, so a
// link swapped in after the check cannot lead them elsewhere.
//
// The rule, for every use:
//   - A path holding a NUL character is refused before anything else (the
//     system would read only the text before the NUL).
//   - Each registered root must still be the folder that was registered:
//     its canonical form equals the registered text (a final "/" aside). A
//     root that is gone, or that now is or passes through a symbolic link,
//     refuses on its own behalf.
//   - An existing path is judged on its canonical form (links resolved,
//     compared byte for byte).
//   - A path that does not exist yet resolves to its nearest existing
//     ancestor (canonicalised) joined with the missing names
//     (resolve_path in base/canonical_path.hpp): "a/b/../new" is fine when
//     "a/b" exists, ".." after a missing folder is refused, and a relative
//     path needs an existing first name.
//   - A final name that is a dangling link: git follows links when it runs
//     in a folder, so the git use refuses it; the file commands never follow
//     links (platform/nofollow_fs.hpp), so they get the link's own place.
//   - A path too long for the system to resolve whole: the git use refuses
//     it; the file commands get the resolvable ancestor joined with the
//     rest, and their operations (which never follow links) report the
//     system's "File name too long".
//   - The first root that contains the resolved path decides.
//
// The refusal texts are the command surface's, word for word; the two
// families (git, files) word the same refusals differently.
#include <string>
#include <string_view>
#include <vector>

#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::ipc {

enum class PathUse {
  Git,      // a git command's folder
  File,     // a file command's existing entry (read, list, remove, rename from)
  NewFile,  // a file command's entry that may not exist yet (write, create, rename to)
};

inline constexpr const char* GIT_NO_ROOTS_TEXT = "no project roots registered — git operation denied";
inline constexpr const char* FILE_NO_ROOTS_TEXT = "no project roots registered — file access denied";

// Refusals, word for word:
//   "invalid path: '{}' contains a NUL character"        (the NUL shown as "\0")
//   GIT_NO_ROOTS_TEXT / FILE_NO_ROOTS_TEXT               (no project open)
//   "access denied: '{}' is outside every registered project root ({} checked) — last error: {}"
// with, as the last error, that of the last root tried:
//   "no project root set — git operation denied"          (git; files: FILE_NO_ROOTS_TEXT)
//   "project root canonicalize failed: {}"
//   "project root '{}' is no longer the folder that was registered: it now resolves to '{}'"
//   "access denied: path '{}' resolves outside project root '{}'"
//   "access denied: path '{}' is outside project root '{}'"
//   "path canonicalize failed for '{}': {}"
//   "invalid path: no existing ancestor found for '{}'"  (NewFile)
// System errors read "No such file or directory (os error 2)" for git and
// "No such file or directory" for the files.
Result<std::string> guard_path_in_roots(std::string_view path, const std::vector<std::string>& roots, PathUse use);

// Copies the registered roots under the registry's lock, releases it, then
// guards against them. A poisoned lock gives "project registry lock failed: {}".
Result<std::string> guard_path(std::string_view path, ProjectRegistry& registry, PathUse use);

// The file commands change nothing that belongs to git: a resolved path
// with a name ".git" anywhere below its project root (the repository's
// folder, or the ".git" file of a worktree, and all below) is refused with
//   "access denied: path '{}' is inside a repository's .git — file commands may read it but not change it"
// Reading stays allowed (use PathUse::File without this check).
Result<std::string> guard_path_for_change(std::string_view path, ProjectRegistry& registry, PathUse use);
// The same check for a path already resolved (a link's own place).
Result<void> ensure_not_git_data(const std::string& resolved, ProjectRegistry& registry);

// The root folders of the open projects, in registration order.
Result<std::vector<std::string>> registered_project_roots(ProjectRegistry& registry);

// A registered root in canonical form while it is still the folder that was
// registered; else the refusal the guard gives for it (the files' wording).
Result<std::string> live_project_root(const std::string& registered);

}  // namespace vorn::ipc
