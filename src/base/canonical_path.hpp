#pragma once
// Path canonicalisation: the one place where a path text becomes the
// absolute, link-free form that guards compare and commands act on.
//
// Linux form: "/" is the only separator and names compare byte for byte
// (case counts: "/w/PROJ" is another folder than "/w/proj"). Failures are
// errno values, so each caller words them its own way.
#include <expected>
#include <string>
#include <string_view>

namespace vorn {

// The canonical form of an existing path: absolute, every symbolic link
// resolved, no ".", ".." or repeated "/". A relative path is taken against
// the current folder. Fails with the errno of the failure; an empty path
// fails with ENOENT, and a path holding a NUL character with EINVAL (the
// system would otherwise read only the text before the NUL).
std::expected<std::string, int> canonical_path(std::string_view path);

// Whether `path` holds a NUL character.
bool has_nul(std::string_view path);

// Both canonical: `path` is `root` or lies below it.
bool path_within(std::string_view path, std::string_view root);

// Where a path leads, whether or not it exists yet.
struct ResolvedPath {
  enum class State {
    Existing,      // `path` is the canonical form
    Missing,       // the canonical nearest existing ancestor joined with the missing names
    DanglingLink,  // the final name is a link that leads nowhere; `path` is the link's own place
    TooLong,       // too long for the system to resolve whole (ENAMETOOLONG): `path` is the nearest
                   // ancestor it resolves joined with the rest, which is not checked for links
  };
  std::string path;
  State state = State::Existing;
};

struct ResolveFailure {
  enum class Kind {
    System,              // canonicalisation failed with `error` (a link loop, no permission, ...)
    NoExistingAncestor,  // see resolve_path
  };
  Kind kind = Kind::System;
  int error = 0;  // errno for System
};

// Resolves a path that may not exist yet (a file about to be written):
//   - an existing path gives its canonical form;
//   - otherwise names are taken off the end of the text until what is left
//     exists; that ancestor is canonicalised and the missing names are
//     appended to it unchanged ("." pieces are dropped). A ".." met while
//     taking names off, or a relative path whose first name is missing,
//     leaves no existing ancestor to resolve against (NoExistingAncestor):
//     ".." after a missing folder has no meaning;
//   - a missing name that is itself a dangling symbolic link: when it is the
//     final name the answer is the link's own place (DanglingLink), never
//     its target; further names below it fail with ENOENT.
// "Missing" means ENOENT or ENOTDIR from the system; a path too long to
// resolve whole (ENAMETOOLONG) is walked the same way and answered as
// TooLong; any other failure (ELOOP, EACCES, EINVAL for a NUL) is a System
// failure.
std::expected<ResolvedPath, ResolveFailure> resolve_path(std::string_view path);

}  // namespace vorn
