// test-labels: unit
#include "ipc/path_guard.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/debug_quoted.hpp"

namespace fs = std::filesystem;
using vorn::ipc::PathUse;

namespace {

// The git use of the guard: accepted or refused, the resolved path aside.
vorn::Result<void> ensure_path_in_project_roots(const std::string& path, const std::vector<std::string>& roots) {
  // The resolved path is dropped on success, so tests that only care about the verdict read a
  // plain yes or an error text.
  auto r = vorn::ipc::guard_path_in_roots(path, roots, PathUse::Git);
  // The result types differ in what they carry, so the error has to be wrapped again and can't be
  // returned as it is.
  if (!r) return std::unexpected(r.error());
  return {};
}

vorn::Result<void> ensure_path_in_registered_projects(const std::string& path, vorn::ProjectRegistry& registry) {
  // Goes through the registry, so the lock and the list of open projects take part in the verdict
  // as well.
  auto r = vorn::ipc::guard_path(path, registry, PathUse::Git);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Stands alone as the whole error: with no roots, nothing was checked and no outer sentence is
// added.
const std::string NO_ROOTS = "no project roots registered — git operation denied";
// The git use appends the system's error number; the file use gives the same words without it, as
// the last check in this file shows.
const std::string ENOENT_TEXT = "No such file or directory (os error 2)";

// Gives each test a fresh folder on disk with two roots, a folder outside them and links of
// several kinds. proj holds a link out of itself, a link to itself and a link to nothing, and a
// further link leads into proj from beside it. Tests may rename or delete parts of the tree, since
// the next one gets its own.
class ProjectRootGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template must be a writable string: mkdtemp replaces the six X characters in place and
    // creates the folder under that name.
    std::string tmpl = (fs::temp_directory_path() / "vorn-guard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The system's temporary folder may itself be reached through a link. The guard refuses a root
    // that resolves to another name, and its messages show resolved paths, so the tests need the
    // real path from the start.
    t = fs::canonical(tmpl).string();
    fs::create_directories(t + "/proj/src");
    std::ofstream(t + "/proj/src/file.txt") << "x";
    // Shares its first letters with proj, so a comparison by plain prefix, without regard to the
    // folder boundary, would wrongly let it in.
    fs::create_directories(t + "/proj2");
    std::ofstream(t + "/proj2/x") << "x";
    fs::create_directories(t + "/other");
    std::ofstream(t + "/other/secret") << "x";
    // Lies inside the root by name and outside it by target.
    fs::create_directory_symlink(t + "/other", t + "/proj/out");
    // Points at itself, so resolving anything through it ends in the system's "too many levels"
    // error.
    fs::create_symlink(t + "/proj/loop", t + "/proj/loop");
    // The target is never created: the link exists, but resolving it fails.
    fs::create_symlink(t + "/nowhere/file", t + "/proj/dangling");
    fs::create_directory_symlink(t + "/proj", t + "/link-to-proj");
  }
  // remove_all deletes links themselves and does not follow them, so the looping and dangling ones
  // do no harm here.
  void TearDown() override { fs::remove_all(t); }

  // The outer sentence around the last root's reason; n counts the roots tried, whether or not
  // they could be resolved.
  std::string outside_all(const std::string& path, size_t n, const std::string& last) {
    return "access denied: '" + path + "' is outside every registered project root (" + std::to_string(n) +
           " checked) — last error: " + last;
  }
  // Resolved path of this test's folder, without a final slash, so the tests can append "/proj"
  // and the like.
  std::string t;
};

}  // namespace

TEST_F(ProjectRootGuard, OneRoot) {
  const std::string root = t + "/proj";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Refusals come in three wordings. "is outside" shows the resolved path, so
  // proj/src/../../other/secret is reported as other/secret. "resolves outside" quotes the given
  // path when a link below the root leads out. "canonicalize failed" covers paths that can't be
  // resolved and have no existing ancestor proving them inside. A missing file is accepted when
  // the nearest folder that exists resolves inside the root, even if that folder was reached
  // through link-to-proj.
  const Case cases[] = {
      {t + "/proj", ""},
      {t + "/proj/", ""},
      {t + "/proj/src/file.txt", ""},
      {t + "/proj/./src/file.txt", ""},
      {t + "/proj/src/new-file.txt", ""},  // does not exist yet, folder does
      {t + "/proj/new-dir/deeper/file", ""},
      {t + "/proj/src/../src/file.txt", ""},  // ".." decided by the canonical form
      {t + "/link-to-proj/src/file.txt", ""},
      {t + "/link-to-proj/src/new-file", ""},
      // A sibling whose name begins with the root's.
      {t + "/proj2/x", "access denied: path '" + t + "/proj2/x' is outside project root '" + root + "'"},
      {t + "/proj2/missing", "path canonicalize failed for '" + t + "/proj2/missing': " + ENOENT_TEXT},
      // Letter case counts.
      {t + "/PROJ/src/file.txt", "path canonicalize failed for '" + t + "/PROJ/src/file.txt': " + ENOENT_TEXT},
      // A link inside the root that leads out of it.
      {t + "/proj/out/secret",
       "access denied: path '" + t + "/proj/out/secret' resolves outside project root '" + root + "'"},
      {t + "/proj/out/not-yet",
       "access denied: path '" + t + "/proj/out/not-yet' resolves outside project root '" + root + "'"},
      {t + "/proj/dangling", "path canonicalize failed for '" + t + "/proj/dangling': " + ENOENT_TEXT},
      {t + "/proj/loop/x",
       "path canonicalize failed for '" + t + "/proj/loop/x': Too many levels of symbolic links (os error 40)"},
      // ".." is never decided by text.
      {t + "/proj/a/../../x", "path canonicalize failed for '" + t + "/proj/a/../../x': " + ENOENT_TEXT},
      {t + "/proj/src/new/../../../other/secret",
       "path canonicalize failed for '" + t + "/proj/src/new/../../../other/secret': " + ENOENT_TEXT},
      {t + "/proj/src/../../other/secret",
       "access denied: path '" + t + "/other/secret' is outside project root '" + root + "'"},
      {"", "path canonicalize failed for '': " + ENOENT_TEXT},
  };
  for (const auto& c : cases) {
    // A single root, hence the count of 1 in each expected refusal.
    auto r = ensure_path_in_project_roots(c.path, {root});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), outside_all(c.path, 1, c.error));
    }
  }
  // The root itself may be given with a final slash, or be "/"; a root that
  // is a link is no longer the folder that was registered.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/proj/src/file.txt", {t + "/proj/"}));
  // The root "/" already ends in the separator; comparing with the root plus another slash would
  // look for "//" and match nothing.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/other/secret", {"/"}));
  // The path is the real one and does lie in the folder the link leads to, so it is the root alone
  // that causes this refusal.
  auto linked = ensure_path_in_project_roots(t + "/proj/src/file.txt", {t + "/link-to-proj"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), outside_all(t + "/proj/src/file.txt", 1,
                                        "project root '" + t + "/link-to-proj' is no longer the folder that was "
                                        "registered: it now resolves to '" + t + "/proj'"));
}

TEST_F(ProjectRootGuard, RelativePathsResolveAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is saved here and put back at the end.
  // The checks between are the kind that don't stop the test, so the restoring line is reached
  // even when one fails.
  fs::path old = fs::current_path();
  fs::current_path(t + "/proj");
  EXPECT_TRUE(ensure_path_in_project_roots("src/file.txt", {t + "/proj"}));
  EXPECT_TRUE(ensure_path_in_project_roots("src/new", {t + "/proj"}));
  EXPECT_FALSE(ensure_path_in_project_roots("../other/secret", {t + "/proj"}));
  // Must happen before the folder is removed after the test, or the process would be left in a
  // deleted one.
  fs::current_path(old);
}

TEST_F(ProjectRootGuard, SeveralRoots) {
  // Only a name; nothing is created there.
  const std::string deleted = t + "/deleted";
  EXPECT_EQ(ensure_path_in_project_roots(t + "/proj", {}).error(), NO_ROOTS);

  // The first root is gone from disk; the second still accepts.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/proj/src/file.txt", {deleted, t + "/proj"}));
  // The outside path fails both roots. The vanished one comes first, so the reason shown is that
  // of proj, while the count includes both.
  auto r = ensure_path_in_project_roots(t + "/other/secret", {deleted, t + "/proj"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/other/secret", 2,
                                   "access denied: path '" + t + "/other/secret' is outside project root '" + t +
                                       "/proj'"));
  // The same two roots in the other order: now the failure to resolve the vanished one is the last
  // error.
  r = ensure_path_in_project_roots(t + "/other/secret", {t + "/proj", deleted});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/other/secret", 2, "project root canonicalize failed: " + ENOENT_TEXT));
  r = ensure_path_in_project_roots(t + "/other/secret", {""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/other/secret", 1, "no project root set — git operation denied"));
  // The first root that accepts decides.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/other/secret", {"", deleted, t + "/other", t + "/proj"}));
}

TEST_F(ProjectRootGuard, RegisteredProjects) {
  vorn::ProjectRegistry registry;
  // A registry with no open project answers like an empty list of roots.
  EXPECT_EQ(ensure_path_in_registered_projects(t + "/proj", registry).error(), NO_ROOTS);
  {
    // The block releases the lock before the guard is called, which takes the same lock to read
    // the open projects.
    auto l = registry.inner.lock();
    ASSERT_TRUE(l);
    (*l)->open.push_back({std::string(40, 'a'), t + "/gone", std::nullopt});
    (*l)->open.push_back({std::string(40, 'b'), t + "/proj", std::nullopt});
  }
  // The first open project's folder doesn't exist; it must not block the projects after it.
  EXPECT_TRUE(ensure_path_in_registered_projects(t + "/proj/src/file.txt", registry));
  auto r = ensure_path_in_registered_projects(t + "/proj2/x", registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/proj2/x", 2,
                                   "access denied: path '" + t + "/proj2/x' is outside project root '" + t + "/proj'"));

  // The holder is unwound by the exception, which marks the lock as poisoned for later callers.
  try {
    auto l = registry.inner.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // This same path was accepted a few lines up, so the refusal can only come from the lock.
  r = ensure_path_in_registered_projects(t + "/proj/src/file.txt", registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "project registry lock failed: poisoned lock: another task failed inside");
}

TEST_F(ProjectRootGuard, AnswersTheResolvedPath) {
  const std::vector<std::string> roots{t + "/proj"};
  // Final slashes, ".", doubled slashes, "..", and a link on the way are all gone from the answer.
  // For a missing file, the existing part is resolved and the rest appended:
  // link-to-proj/src/new-file becomes proj/src/new-file.
  struct Case {
    std::string given, resolved;
  } cases[] = {
      {t + "/proj/", t + "/proj"},
      {t + "/proj/./src//file.txt", t + "/proj/src/file.txt"},
      {t + "/link-to-proj/src/file.txt", t + "/proj/src/file.txt"},
      {t + "/link-to-proj/src/new-file", t + "/proj/src/new-file"},
      {t + "/proj/src/../new-dir/deeper/file", t + "/proj/new-dir/deeper/file"},
  };
  for (const auto& c : cases) {
    // For paths without a special case the three uses must agree on the answer; they part ways
    // only in the cases after the loop.
    for (auto use : {PathUse::Git, PathUse::File, PathUse::NewFile}) {
      auto r = vorn::ipc::guard_path_in_roots(c.given, roots, use);
      ASSERT_TRUE(r) << c.given << ": " << r.error();
      EXPECT_EQ(*r, c.resolved) << c.given;
    }
  }
  // Too long for the system to resolve whole: git refuses, the file commands
  // get the place below the root (their operations then report the system's error).
  const std::string long_name = t + "/proj/src/" + std::string(5000, 'w');
  auto git_long = vorn::ipc::guard_path_in_roots(long_name, roots, PathUse::Git);
  ASSERT_FALSE(git_long);
  // The refusal quotes the long path short.
  const std::string quoted = vorn::excerpt(long_name);
  EXPECT_EQ(git_long.error(), outside_all(quoted, 1, "path canonicalize failed for '" + quoted +
                                                         "': File name too long (os error 36)"));
  // A refusal turns into an empty text here and shows as a mismatch, instead of the test reading a
  // value that isn't there.
  EXPECT_EQ(vorn::ipc::guard_path_in_roots(long_name, roots, PathUse::NewFile).value_or(""), long_name);
  // A dangling link: git would follow it, the file commands act on the link itself.
  EXPECT_FALSE(vorn::ipc::guard_path_in_roots(t + "/proj/dangling", roots, PathUse::Git));
  EXPECT_EQ(vorn::ipc::guard_path_in_roots(t + "/proj/dangling", roots, PathUse::NewFile).value_or(""),
            t + "/proj/dangling");
}

TEST_F(ProjectRootGuard, PathsWithANulAreRefused) {
  // The system would read only "<root>/src/file.txt" and the rest of the
  // text would never be judged.
  const std::string with_nul = t + "/proj/src/file.txt" + std::string(1, '\0') + "/../../other/secret";
  // The message writes the NUL as a backslash and a zero, so the part behind it stays visible to
  // the reader.
  const std::string text = "invalid path: '" + t + "/proj/src/file.txt\\0/../../other/secret' contains a NUL character";
  // Gets proj as an open project, so both routes have a root that holds the first part of the path
  // and only the NUL can cause the refusal.
  vorn::ProjectRegistry registry;
  (*registry.inner.lock())->open.push_back({std::string(40, 'a'), t + "/proj", std::nullopt});
  for (auto use : {PathUse::Git, PathUse::File, PathUse::NewFile}) {
    auto r = vorn::ipc::guard_path_in_roots(with_nul, {t + "/proj"}, use);
    ASSERT_FALSE(r);
    // The text has no outer sentence with a count: the path is refused before any root is looked
    // at.
    EXPECT_EQ(r.error(), text);
    auto via_registry = vorn::ipc::guard_path(with_nul, registry, use);
    ASSERT_FALSE(via_registry);
    EXPECT_EQ(via_registry.error(), text);
  }
  // The entry point for changes has to apply the same rule, with the same text.
  EXPECT_EQ(vorn::ipc::guard_path_for_change(with_nul, registry, PathUse::NewFile).error(), text);
  // A path of one NUL is named as such and doesn't pass for an empty path.
  EXPECT_EQ(vorn::ipc::guard_path_in_roots(std::string(1, '\0'), {t + "/proj"}, PathUse::Git).error(),
            "invalid path: '\\0' contains a NUL character");
}

TEST_F(ProjectRootGuard, ARootThatIsNoLongerTheRegisteredFolderRefuses) {
  const std::string root = t + "/proj";
  const std::string file = root + "/src/file.txt";
  // The starting point: while the root is a real folder the file is accepted, so the refusals
  // below come from what is changed on disk.
  ASSERT_TRUE(ensure_path_in_project_roots(file, {root}));

  // The root's folder moved away and a link to another folder took its name.
  fs::rename(root, t + "/proj-moved");
  // The file can still be reached under its old name, and both it and the root now resolve into
  // proj-moved. Comparing only resolved paths would therefore accept it; the guard has to notice
  // that the root itself resolves to another name.
  fs::create_directory_symlink(t + "/proj-moved", root);
  auto now_link = ensure_path_in_project_roots(file, {root});
  ASSERT_FALSE(now_link);
  EXPECT_EQ(now_link.error(), outside_all(file, 1,
                                          "project root '" + root + "' is no longer the folder that was registered: "
                                          "it now resolves to '" + t + "/proj-moved'"));
  // A folder above the root swapped for a link.
  fs::create_directories(t + "/real-parent/p");
  fs::create_directory_symlink(t + "/real-parent", t + "/parent-link");
  // Path and root are the same text, and p itself is a real folder. The link one level higher is
  // enough to refuse.
  auto above = ensure_path_in_project_roots(t + "/parent-link/p", {t + "/parent-link/p"});
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().find("is no longer the folder that was registered"), std::string::npos) << above.error();

  // Gone altogether.
  fs::remove(root);
  // The line above deletes the link and not the folder behind it, so the root's name no longer
  // exists at all.
  auto gone = ensure_path_in_project_roots(file, {root});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), outside_all(file, 1, "project root canonicalize failed: " + ENOENT_TEXT));
  // The files use words the system error without the code.
  auto gone_files = vorn::ipc::guard_path_in_roots(file, {root}, PathUse::File);
  ASSERT_FALSE(gone_files);
  // Compared with the refusal for git above, only the "(os error 2)" is missing.
  EXPECT_EQ(gone_files.error(), outside_all(file, 1, "project root canonicalize failed: No such file or directory"));
}
