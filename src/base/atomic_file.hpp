#pragma once
// The one way a file is replaced as a whole: its bytes go to a temporary file
// in the same folder, which is synced and renamed over the target; then the
// folder is synced. A reader sees the old file or the new one, never a part.
//
// No link is followed: the temporary file is created fresh (O_EXCL |
// O_NOFOLLOW) relative to the folder's descriptor, and a link at the target
// is replaced by the rename, never written through. On any failure the
// temporary file is removed and the target is left as it was.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace vorn {

struct AtomicWriteOptions {
  // Permission bits of a new file (the process's umask applies, as for open).
  mode_t mode = 0600;
  // Name of the temporary file. Empty: a unique "<name>.tmp-<pid>-<n>", so
  // concurrent writers of the same target never share one. Otherwise the
  // sibling "<name><fixed_temp_suffix>"; a leftover of an interrupted write
  // under that name is removed first, and writers in this process that use
  // the same name take turns.
  std::string_view fixed_temp_suffix = {};
  // Refuse to replace anything at the target (a file, a folder, a link):
  // the write fails at the rename step with EEXIST and the target is kept.
  bool no_replace = false;
};

enum class AtomicWriteStep {
  Create,      // opening the folder, removing a leftover, creating the temporary file
  Write,       // writing the bytes (or closing the temporary file)
  Sync,        // syncing the temporary file
  Rename,      // moving it over the target
  SyncFolder,  // syncing the folder after the rename (the new file is in place)
};

struct AtomicWriteError {
  AtomicWriteStep step;
  int code;                         // errno of the failing call
  std::filesystem::path temp;       // the temporary file's path
  std::filesystem::path target;
};

using AtomicWriteResult = std::expected<void, AtomicWriteError>;

// True when the write failed on its temporary file (creating, writing or
// syncing it), before anything happened to the target; false when the
// rename or the folder sync after it failed.
bool failed_before_rename(const AtomicWriteError& error);

// The verb of the step in error texts: "create", "write", "sync", "rename"
// and, for the folder sync, "sync".
const char* atomic_write_step_verb(AtomicWriteStep step);

AtomicWriteResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        const AtomicWriteOptions& options = {});

// The system calls the writer makes, replaceable by tests to inject faults
// (a short or failing write, a failing sync or rename) and to observe the
// folder sync. Each has the signature and errno convention of the call it
// stands for; `rename` is renameat2.
struct AtomicFileHooks {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*fsync_folder)(int dir_fd);
};

// The system's own calls.
AtomicFileHooks default_atomic_file_hooks();
// For tests only: installs `hooks` for every later write and answers the
// ones they replace. Not safe while another thread writes a file.
AtomicFileHooks set_atomic_file_hooks_for_test(const AtomicFileHooks& hooks);

}  // namespace vorn
