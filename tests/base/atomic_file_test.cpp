// test-labels: unit
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::AtomicFileHooks;
using vorn::AtomicWriteOptions;
using vorn::AtomicWriteStep;
using vorn::write_file_atomically;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// What the injected calls do and saw. The hooks are plain function pointers,
// so their state is global; each test starts from a clean one.
struct Faults {
  // Calls are counted from the last reset of g, and interrupted ones count too.
  int fail_write_after = -1;  // the write call (0-based) that fails with EIO; -1: none
  std::size_t max_chunk = 0;  // each write takes at most this many bytes; 0: no limit
  bool eintr_every_other = false;
  int fail_fsync = 0;         // errno of a failing file sync; 0: none
  int fail_rename = 0;        // errno of a failing rename; 0: none
  bool refuse_no_replace = false;  // a rename asked for RENAME_NOREPLACE fails with EINVAL
  int fail_fsync_folder = 0;  // errno of a failing folder sync; 0: none
  int write_calls = 0;
  std::vector<std::string> events;  // "write", "fsync", "rename", "fsync-folder"
  int folder_fd = -1;               // the descriptor the folder sync was given
  std::string target_at_folder_sync;
  // Assigning a fresh Faults empties this path as well, so a test that resets g and then checks
  // target_at_folder_sync has to set it again.
  fs::path target;                  // read when the folder is synced
};
Faults g;

ssize_t fault_write(int fd, const void* data, size_t size) {
  int call = g.write_calls++;
  // A run of writes is recorded once, so the expected order of events does not depend on how many
  // chunks the text took.
  if (g.events.empty() || g.events.back() != "write") g.events.push_back("write");
  if (g.fail_write_after == call) {
    errno = EIO;
    return -1;
  }
  // Calls 0, 2, 4 and so on are interrupted before they take a byte, so the caller has to offer
  // the same bytes again.
  if (g.eintr_every_other && call % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  // The real write then returns the smaller count, a legal short write that the caller must
  // continue from.
  if (g.max_chunk && size > g.max_chunk) size = g.max_chunk;
  return ::write(fd, data, size);
}
int fault_fsync(int fd) {
  g.events.push_back("fsync");
  if (g.fail_fsync) {
    errno = g.fail_fsync;
    return -1;
  }
  return ::fsync(fd);
}
// The general failure is checked first, so fail_rename wins over refuse_no_replace. A rename
// without the flag still goes through when only refuse_no_replace is set.
int fault_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  g.events.push_back("rename");
  if (g.fail_rename) {
    errno = g.fail_rename;
    return -1;
  }
  if (g.refuse_no_replace && (flags & RENAME_NOREPLACE) != 0) {
    // What a file system without the flag answers.
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
int fault_fsync_folder(int fd) {
  g.events.push_back("fsync-folder");
  g.folder_fd = fd;
  // The target is read before a failure is injected, so its content at this moment is known
  // whether or not the sync succeeds.
  g.target_at_folder_sync = read_file_text(g.target);
  if (g.fail_fsync_folder) {
    errno = g.fail_fsync_folder;
    return -1;
  }
  return ::fsync(fd);
}

// A set, because a directory is listed in no particular order. Comparing it with the exact names
// expected also reveals a leftover temporary file.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The count takes in the descriptor that the listing itself opens, so a single count means little.
// Compare two taken the same way.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The hooks and the umask belong to the whole process, so the fixture saves both and puts them
// back. Each test gets its own folder, which lets it compare the complete list of names.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Faults{};
    g.target = target();
    saved_ = vorn::set_atomic_file_hooks_for_test({fault_write, fault_fsync, fault_rename, fault_fsync_folder});
    // A fixed umask keeps the mode checks independent of the environment. 022 takes nothing away
    // from 0600, 0644 or 0755.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    vorn::set_atomic_file_hooks_for_test(saved_);
    ::umask(old_umask_);
  }
  fs::path target() const { return dir_.path / "state.json"; }

  TempDir dir_;
  AtomicFileHooks saved_{};
  mode_t old_umask_ = 0;
};

// Large enough to need several writes: with chunks of 4096 bytes, call 3 fails after 12288 of the
// 200000 bytes.
const std::string BIG(200000, 'x');

TEST_F(AtomicFile, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporaryFileOrDescriptor) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain pointer. It can still set the faults
    // because g is global.
    void (*inject)();
    AtomicWriteStep step;
    int code;
  } cases[] = {
      {"write fails midway", [] { g.max_chunk = 4096, g.fail_write_after = 3; }, AtomicWriteStep::Write, EIO},
      {"file sync fails", [] { g.fail_fsync = EIO; }, AtomicWriteStep::Sync, EIO},
      {"rename fails", [] { g.fail_rename = EXDEV; }, AtomicWriteStep::Rename, EXDEV},
  };
  for (const auto& c : cases) {
    for (std::string_view suffix : {std::string_view(), std::string_view(".tmp")}) {
      SCOPED_TRACE(std::string(c.what) + (suffix.empty() ? ", unique name" : ", fixed name"));
      write_file_text(target(), "old");
      // The reset has to come before inject(), or it would wipe the fault just set.
      g = Faults{};
      g.target = target();
      c.inject();
      std::size_t fds = open_descriptors();
      auto r = write_file_atomically(target(), BIG, {.fixed_temp_suffix = suffix});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, c.step);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().target, target());
      EXPECT_EQ(r.error().temp.parent_path(), dir_.path);
      // With start position 0, rfind can match only at the beginning, so a result of 0 means the
      // name starts with this text. A unique name may carry more after it.
      EXPECT_EQ(r.error().temp.filename().string().rfind("state.json.tmp", 0), 0u) << r.error().temp;
      if (!suffix.empty()) {
        EXPECT_EQ(r.error().temp, dir_.path / "state.json.tmp");
      }
      EXPECT_EQ(read_file_text(target()), "old");
      EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
      EXPECT_EQ(open_descriptors(), fds);
      // The folder is synced only once a rename has succeeded, and none does in these cases.
      EXPECT_EQ(std::count(g.events.begin(), g.events.end(), "fsync-folder"), 0);
    }
  }
}

TEST_F(AtomicFile, ShortAndInterruptedWritesAreCompleted) {
  g.max_chunk = 7;
  g.eintr_every_other = true;
  ASSERT_TRUE(write_file_atomically(target(), "the whole text, byte for byte\n"));
  EXPECT_EQ(read_file_text(target()), "the whole text, byte for byte\n");
  // The text has 30 bytes, so steps of 7 take five writes, each after an interrupted call: ten
  // calls in all.
  EXPECT_GT(g.write_calls, 8);

  // Besides dropping the interruptions, this sets write_calls back to 0 for the exact count below.
  g = Faults{};
  g.max_chunk = 65536;
  ASSERT_TRUE(write_file_atomically(target(), BIG));
  EXPECT_EQ(read_file_text(target()), BIG);
  // Three full chunks of 65536 carry 196608 bytes and the fourth the remaining 3392. A closing
  // empty write would make it five.
  EXPECT_EQ(g.write_calls, 4);

  // An empty text is a valid content: it has to replace the large file from the previous write,
  // not be skipped.
  ASSERT_TRUE(write_file_atomically(target(), ""));
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(read_file_text(target()), "");
}

TEST_F(AtomicFile, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  write_file_text(target(), "old");
  ASSERT_TRUE(write_file_atomically(target(), "new"));
  EXPECT_EQ(g.events, (std::vector<std::string>{"write", "fsync", "rename", "fsync-folder"}));
  // The hook read the target during the folder sync, so the rename had already taken effect by
  // then.
  EXPECT_EQ(g.target_at_folder_sync, "new");
  // The folder sync was given a descriptor of the target's folder, closed since.
  EXPECT_EQ(::fcntl(g.folder_fd, F_GETFD), -1);
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});

  // A failing folder sync is reported; the new file is in place by then.
  g = Faults{};
  g.target = target();
  g.fail_fsync_folder = EIO;
  auto r = write_file_atomically(target(), "newer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteStep::SyncFolder);
  EXPECT_EQ(read_file_text(target()), "newer");
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFile, FolderSyncIsGivenTheTargetsFolder) {
  // Observed through the real call: the hook checks the descriptor's identity.
  static struct stat expected {};
  // The hook is a plain function pointer and its lambda can capture nothing, so what it compares
  // and finds lives in statics.
  static bool same = false;
  ASSERT_EQ(::stat(dir_.path.c_str(), &expected), 0);
  vorn::set_atomic_file_hooks_for_test({fault_write, fault_fsync, fault_rename, [](int fd) {
                                          struct stat st {};
                                          // Device and inode together identify the folder,
                                          // whatever path it was opened by.
                                          same = ::fstat(fd, &st) == 0 && st.st_dev == expected.st_dev &&
                                                 st.st_ino == expected.st_ino;
                                          return ::fsync(fd);
                                        }});
  ASSERT_TRUE(write_file_atomically(target(), "x"));
  EXPECT_TRUE(same);
}

TEST_F(AtomicFile, LinksAreReplacedNeverWrittenThrough) {
  fs::path victim = dir_.path / "victim";
  write_file_text(victim, "keep me");

  // A link at the target.
  fs::create_symlink(victim, target());
  // The rename replaces the name itself. Opening the target for writing would follow the link and
  // overwrite the victim.
  ASSERT_TRUE(write_file_atomically(target(), "new"));
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(read_file_text(target()), "new");
  EXPECT_EQ(read_file_text(victim), "keep me");

  // A link where the fixed temporary file goes.
  fs::create_symlink(victim, dir_.path / "state.json.tmp");
  // Opening the temporary name through this link would put the new text into the victim even if
  // the target came out right.
  ASSERT_TRUE(write_file_atomically(target(), "newer", {.fixed_temp_suffix = ".tmp"}));
  EXPECT_EQ(read_file_text(target()), "newer");
  EXPECT_EQ(read_file_text(victim), "keep me");
  EXPECT_EQ(names_in(dir_.path), (std::set<std::string>{"state.json", "victim"}));
}

TEST_F(AtomicFile, ModeOfTheNewFile) {
  for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0755)}) {
    SCOPED_TRACE(mode);
    // The old file gets the read and write bits that the new mode lacks, 0066 against 0600 for
    // example, so a mode taken over from it would show.
    write_file_text(target(), "old");
    ::chmod(target().c_str(), 0666 & ~mode);
    ASSERT_TRUE(write_file_atomically(target(), "x", {.mode = mode}));
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(077);
  // The requested mode is still subject to the umask: 0644 without the bits of 077 leaves 0600.
  ASSERT_TRUE(write_file_atomically(target(), "x", {.mode = 0644}));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicFile, NoReplaceKeepsWhateverIsAtTheTarget) {
  ASSERT_TRUE(write_file_atomically(target(), "first", {.no_replace = true}));
  EXPECT_EQ(read_file_text(target()), "first");

  auto again = write_file_atomically(target(), "second", {.fixed_temp_suffix = ".tmp", .no_replace = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, AtomicWriteStep::Rename);
  // The conflict shows up at the rename, after the text was written, so this path also has a
  // temporary file to remove.
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(read_file_text(target()), "first");

  fs::remove(target());
  fs::create_symlink(dir_.path / "nowhere", target());  // a dangling link counts too
  auto link = write_file_atomically(target(), "third", {.no_replace = true});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, EEXIST);
  EXPECT_TRUE(fs::is_symlink(target()));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir_.path / "nowhere"));
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFile, NoReplaceOnAFileSystemWithoutTheFlagLinksAndLeavesNoTemporaryFile) {
  for (std::string_view suffix : {std::string_view(), std::string_view(".tmp")}) {
    SCOPED_TRACE(suffix.empty() ? "unique name" : "fixed name");
    // In the first round there is nothing to remove, which is not an error.
    fs::remove(target());
    g = Faults{};
    g.target = target();
    // The refusal makes the writer fall back to a hard link, which also fails when the name is
    // taken.
    g.refuse_no_replace = true;
    std::size_t fds = open_descriptors();
    ASSERT_TRUE(write_file_atomically(target(), "first", {.fixed_temp_suffix = suffix, .no_replace = true}));
    EXPECT_EQ(read_file_text(target()), "first");
    EXPECT_EQ(g.target_at_folder_sync, "first");
    // The temporary name is gone: one name, one link.
    EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
    struct stat st {};
    // lstat does not follow a link, so a symbolic link left at the target would fail the check for
    // a regular file.
    ASSERT_EQ(::lstat(target().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(open_descriptors(), fds);

    // Something at the target: the link is refused just the same.
    auto again = write_file_atomically(target(), "second", {.fixed_temp_suffix = suffix, .no_replace = true});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, AtomicWriteStep::Rename);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(read_file_text(target()), "first");
    EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
    EXPECT_EQ(open_descriptors(), fds);
  }
}

TEST_F(AtomicFile, FixedTemporaryNameReplacesALeftoverAndIsSharedInTurn) {
  write_file_text(dir_.path / "state.json.tmp", "half of an interrupted write");
  ASSERT_TRUE(write_file_atomically(target(), "whole", {.fixed_temp_suffix = ".tmp"}));
  EXPECT_EQ(read_file_text(target()), "whole");
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});

  // Threads of one process writing the same target through the same
  // temporary name: each write succeeds and the file is always one whole text.
  vorn::set_atomic_file_hooks_for_test(vorn::default_atomic_file_hooks());
  std::vector<std::string> texts;
  // Each text repeats a single letter, so a file mixed from two writers would equal none of them.
  for (char c : std::string("abcd")) texts.emplace_back(100000, c);
  // Sized before the threads start and indexed by thread, so each one counts in its own element
  // without a lock.
  std::vector<int> failures(texts.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 3; ++n)
        if (!write_file_atomically(target(), texts[i], {.fixed_temp_suffix = ".tmp"})) ++failures[i];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(texts.size(), 0));
  // Which thread writes last is left open, so any of the four whole texts will do.
  EXPECT_NE(std::find(texts.begin(), texts.end(), read_file_text(target())), texts.end());
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFile, MissingFolderOrNoFileNameFailsAtCreate) {
  auto missing = write_file_atomically(dir_.path / "absent" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, AtomicWriteStep::Create);
  EXPECT_EQ(missing.error().code, ENOENT);

  // Joining an empty name leaves a path that ends in a slash and has no file name.
  auto folder = write_file_atomically(dir_.path / "", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, AtomicWriteStep::Create);
  EXPECT_EQ(names_in(dir_.path), std::set<std::string>{});
}

}  // namespace
