#pragma once
// The forced kill of a mission's process tree.
//
// The tree is frozen first: SIGSTOP to the root, then to every descendant
// found through the parent links in /proc and to every member of the root's
// session and process group, until the set stops growing (so nothing can fork
// or leave the tree while it is collected); then SIGKILL to all of them and a
// bounded wait until they are gone. Every signal goes through a pidfd opened
// for the process seen in /proc with its start time, so a reused pid is never
// hit; this process is never signalled.
#include <cstdint>

namespace vorn::warden {

// Kills `pid` and all its descendants; returns once they are gone or after
// a bounded wait. A pid that no process holds is nothing to do.
void kill_process_tree(std::uint32_t pid);

}  // namespace vorn::warden
