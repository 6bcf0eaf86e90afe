#pragma once
// Finding a command-line tool on PATH. Tools may come as wrappers named with
// ".cmd", ".exe" or ".bat"; those are tried first, then the bare name.
#include <string>
#include <string_view>

namespace vorn::platform {

// For each absolute folder of PATH (":"-separated; empty and relative
// entries are skipped, so nothing is picked up from the current folder), in
// order, and within it for ".cmd", ".exe", ".bat" and then no suffix: the
// first executable regular file (links followed; a folder never matches).
// The name unchanged when PATH is unset, not valid UTF-8, or gives no match.
std::string resolve_executable_on_path(std::string_view name);

// The same search over a given PATH value.
std::string resolve_executable_in(std::string_view name, std::string_view path_value);

}  // namespace vorn::platform
