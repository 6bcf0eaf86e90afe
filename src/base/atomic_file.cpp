/*
 * Writes the bytes to a temporary file beside the target, syncs it, renames it into place and then
 * syncs the folder, reaching names through one folder descriptor. Writing, both syncs and the
 * rename go through a process-wide hook table; opening, unlinking, linking and closing call the
 * system directly. Two guards surround a write: one queues writers that share a fixed temporary
 * name, the other deletes the temporary file on an early return. An error records the step
 * reached, which the last two functions turn into a yes or no and a verb.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/unique_fd.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

ssize_t system_write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

// Order follows the struct's fields; system_fsync appears twice because the file and the folder
// are synced through separate hooks.
AtomicFileHooks g_hooks = {system_write, system_fsync, system_rename, system_fsync};

// Threads share the pid, so this number is what keeps their names apart: "x.tmp-41-0", then
// "x.tmp-41-1".
std::atomic<unsigned long> g_temp_counter{0};

// Writers in this process that use the same fixed temporary name take turns,
// so that one never removes or renames the other's half-written file.
class FixedNameTurn {
 public:
  // The check and the claim happen under one lock, so two woken waiters cannot both take the key.
  // A thread that already holds the key would wait for itself forever.
  explicit FixedNameTurn(std::string key) : key_(std::move(key)) {
    std::unique_lock<std::mutex> lock(mutex());
    changed().wait(lock, [&] { return !busy().contains(key_); });
    busy().insert(key_);
  }
  FixedNameTurn(const FixedNameTurn&) = delete;
  FixedNameTurn& operator=(const FixedNameTurn&) = delete;
  ~FixedNameTurn() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      busy().erase(key_);
    }
    // Waiters for different keys share one condition variable; waking a single thread could pick
    // one whose key is still busy and leave the right one asleep.
    changed().notify_all();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& changed() {
    static std::condition_variable c;
    return c;
  }
  static std::set<std::string>& busy() {
    static std::set<std::string> s;
    return s;
  }
  std::string key_;
};

// Removes the temporary file when the write ends before its rename.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(int dir_fd, const std::string& name) : dir_fd_(dir_fd), name_(name) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (armed_) {
      // The unlink may overwrite errno, so the caller's value is put back afterwards.
      int saved = errno;
      ::unlinkat(dir_fd_, name_.c_str(), 0);
      errno = saved;
    }
  }
  void keep() { armed_ = false; }

 private:
  int dir_fd_;
  // A reference, so the string must outlive the guard and keep its value while the guard is armed.
  const std::string& name_;
  bool armed_ = true;
};

}  // namespace

// Built afresh instead of read from g_hooks, so it gives the system's calls even while test hooks
// are installed.
AtomicFileHooks default_atomic_file_hooks() { return {system_write, system_fsync, system_rename, system_fsync}; }

AtomicFileHooks set_atomic_file_hooks_for_test(const AtomicFileHooks& hooks) { return std::exchange(g_hooks, hooks); }

AtomicWriteResult write_file_atomically(const fs::path& target, std::string_view bytes,
                                        const AtomicWriteOptions& options) {
  // A copy, so one write uses the same hooks from start to end.
  const AtomicFileHooks hooks = g_hooks;
  const std::string name = target.filename().string();
  const fs::path folder = target.parent_path();
  const bool fixed = !options.fixed_temp_suffix.empty();
  auto unique_name = [&] {
    return name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
  };
  std::string temp_name = fixed ? name + std::string(options.fixed_temp_suffix) : unique_name();
  auto temp_path = [&] { return folder / temp_name; };
  // errno arrives as an argument, read before the paths are built, since building them could
  // change it.
  auto fail = [&](AtomicWriteStep step, int code) {
    return std::unexpected(AtomicWriteError{step, code, temp_path(), target});
  };

  // A target such as "dir/" has an empty file name, so there is nothing to rename onto.
  if (name.empty() || name == "." || name == "..") return fail(AtomicWriteStep::Create, EISDIR);
  // Later steps use this descriptor with bare names, so they stay in the same folder even if its
  // path is renamed meanwhile.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(AtomicWriteStep::Create, errno);

  const int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Declared before `file` and `remove_temp`, so it is destroyed after them: the temporary file is
  // gone before the next writer gets its turn.
  std::optional<FixedNameTurn> turn;
  UniqueFd file;
  if (fixed) {
    turn.emplace(temp_path().string());
    // A leftover of an interrupted write (a link there is removed, not followed).
    if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(AtomicWriteStep::Create, errno);
    }
    file.reset(::openat(dir.get(), temp_name.c_str(), create_flags, options.mode));
    if (!file) return fail(AtomicWriteStep::Create, errno);
  } else {
    // A name taken by a leftover of an earlier process with the same id is skipped.
    for (int attempt = 0;; ++attempt) {
      file.reset(::openat(dir.get(), temp_name.c_str(), create_flags, options.mode));
      if (file) break;
      // Attempts 0 to 100 allow 101 opens at most; an error other than EEXIST ends the loop at
      // once.
      if (errno != EEXIST || attempt == 100) return fail(AtomicWriteStep::Create, errno);
      temp_name = unique_name();
    }
  }
  // Armed only once this call has created the file, so an earlier failure cannot delete somebody
  // else's.
  RemoveUnlessKept remove_temp(dir.get(), temp_name);

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // A write may take only part: of 10 bytes, a result of 4 leaves 6 to send. Empty input skips the
  // loop and gives an empty file.
  while (left > 0) {
    ssize_t n = hooks.write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtomicWriteStep::Write, errno);
    }
    // Zero progress would repeat forever, and it sets no errno, hence the fixed EIO.
    if (n == 0) return fail(AtomicWriteStep::Write, EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the target's name on contents that never
  // reached the disk.
  if (hooks.fsync(file.get()) != 0) return fail(AtomicWriteStep::Sync, errno);
  // The descriptor is gone after close whatever it answers; EINTR is no failure.
  if (::close(file.release()) != 0 && errno != EINTR) return fail(AtomicWriteStep::Write, errno);

  const unsigned rename_flags = options.no_replace ? RENAME_NOREPLACE : 0;
  int rc = hooks.rename(dir.get(), temp_name.c_str(), dir.get(), name.c_str(), rename_flags);
  if (rc != 0 && options.no_replace && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: a hard link is just as
    // exclusive; the temporary name is removed before the folder is synced.
    rc = ::linkat(dir.get(), temp_name.c_str(), dir.get(), name.c_str(), 0);
    // An existing target makes the link fail with EEXIST, as the exclusive rename would; the guard
    // is still armed and removes the temporary file.
    if (rc != 0) return fail(AtomicWriteStep::Rename, errno);
    remove_temp.keep();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
  } else {
    if (rc != 0) return fail(AtomicWriteStep::Rename, errno);
    // The temporary name has moved away; an armed guard could delete a file another process has
    // since created under it.
    remove_temp.keep();
  }
  // Makes the new folder entry last through a crash. A failure here undoes nothing: the target
  // already has the new contents.
  if (hooks.fsync_folder(dir.get()) != 0) return fail(AtomicWriteStep::SyncFolder, errno);
  return {};
}

bool failed_before_rename(const AtomicWriteError& error) {
  switch (error.step) {
    case AtomicWriteStep::Create:
    case AtomicWriteStep::Write:
    case AtomicWriteStep::Sync: return true;
    case AtomicWriteStep::Rename:
    case AtomicWriteStep::SyncFolder: break;
  }
  return false;
}

// SyncFolder leaves the switch and shares the final "sync", which also answers a value outside the
// enum.
const char* atomic_write_step_verb(AtomicWriteStep step) {
  switch (step) {
    case AtomicWriteStep::Create: return "create";
    case AtomicWriteStep::Write: return "write";
    case AtomicWriteStep::Sync: return "sync";
    case AtomicWriteStep::Rename: return "rename";
    case AtomicWriteStep::SyncFolder: break;
  }
  return "sync";
}

}  // namespace vorn
