// test-labels: unit
#include "ipc/project_root_guard.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vorn::paths::ensure_path_in_project_roots;
using vorn::paths::ensure_path_in_registered_projects;

namespace {

// Checks the project root guard used for git operations, which answers only whether a path is
// accepted. A path passes when its resolved form lies within the resolved form of at least one
// root; for a path that doesn't exist yet, the nearest existing folder decides. The fixture builds
// a real tree with links for each test. Roots are given directly or read from a registry, and a
// refusal wraps the last root's reason in a sentence with the number of roots tried.
const std::string NO_ROOTS = "no project roots registered — git operation denied";
// Words and number of the system error as Linux gives them, so the expected texts are tied to that
// platform.
const std::string ENOENT_TEXT = "No such file or directory (os error 2)";

// Each test works in its own folder, made before it and deleted after it, so no state on disk
// passes from one to the next.
class ProjectRootGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-guard-XXXXXX").string();
    // mkdtemp writes the chosen name back into the string, which is why the code goes on with tmpl
    // and not with the template text.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Refusals quote resolved paths, so expected texts built from t match only if t itself
    // contains no link.
    t = fs::canonical(tmpl).string();
    fs::create_directories(t + "/proj/src");
    std::ofstream(t + "/proj/src/file.txt") << "x";
    // A sibling that shares proj as a prefix: only a comparison that respects the folder boundary
    // keeps it out.
    fs::create_directories(t + "/proj2");
    std::ofstream(t + "/proj2/x") << "x";
    fs::create_directories(t + "/other");
    std::ofstream(t + "/other/secret") << "x";
    // Makes other/secret reachable under a name below the root, which must still be refused.
    fs::create_directory_symlink(t + "/other", t + "/proj/out");
    // A link to itself can't be resolved and yields the error about too many levels.
    fs::create_symlink(t + "/proj/loop", t + "/proj/loop");
    // The link is there but its target isn't, so it counts as unresolvable and not as a new file.
    fs::create_symlink(t + "/nowhere/file", t + "/proj/dangling");
    // A second way into proj, used both for paths and, in the first test, as a root.
    fs::create_directory_symlink(t + "/proj", t + "/link-to-proj");
  }
  void TearDown() override { fs::remove_all(t); }

  std::string outside_all(const std::string& path, size_t n, const std::string& last) {
    return "access denied: '" + path + "' is outside every registered project root (" + std::to_string(n) +
           " checked) — last error: " + last;
  }
  std::string t;
};

}  // namespace

TEST_F(ProjectRootGuard, OneRoot) {
  const std::string root = t + "/proj";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Existing rows are judged by where they resolve to, and missing ones by the nearest folder that
  // exists. So proj/new-dir/deeper/file passes because proj does, while proj/a/../../x fails: a
  // doesn't exist, and the ".." behind it is not worked out from the text.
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
    auto r = ensure_path_in_project_roots(c.path, {root});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), outside_all(c.path, 1, c.error));
    }
  }
  // The root itself may be given with a final slash, through a link, or be "/".
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/proj/src/file.txt", {t + "/proj/"}));
  // The root is resolved before the comparison, so link-to-proj stands for proj and the file is
  // found inside it.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/proj/src/file.txt", {t + "/link-to-proj"}));
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/other/secret", {"/"}));
}

TEST_F(ProjectRootGuard, RelativePathsResolveAgainstTheCurrentFolder) {
  // Changing the current folder affects the whole process, so the old one is kept for the last
  // line of the test.
  fs::path old = fs::current_path();
  fs::current_path(t + "/proj");
  EXPECT_TRUE(ensure_path_in_project_roots("src/file.txt", {t + "/proj"}));
  EXPECT_TRUE(ensure_path_in_project_roots("src/new", {t + "/proj"}));
  // Resolved from proj this is the existing other/secret, outside the root.
  EXPECT_FALSE(ensure_path_in_project_roots("../other/secret", {t + "/proj"}));
  fs::current_path(old);
}

TEST_F(ProjectRootGuard, SeveralRoots) {
  const std::string deleted = t + "/deleted";
  // No root means refusal, and the bare text shows that none was checked.
  EXPECT_EQ(ensure_path_in_project_roots(t + "/proj", {}).error(), NO_ROOTS);

  // The first root is gone from disk; the second still accepts.
  EXPECT_TRUE(ensure_path_in_project_roots(t + "/proj/src/file.txt", {deleted, t + "/proj"}));
  // Both roots fail and both are counted; proj is tried last and gives the reason.
  auto r = ensure_path_in_project_roots(t + "/other/secret", {deleted, t + "/proj"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/other/secret", 2,
                                   "access denied: path '" + t + "/other/secret' is outside project root '" + t +
                                       "/proj'"));
  // Swapping the roots changes only the reason, which is now the vanished root's failure to
  // resolve.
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
  EXPECT_EQ(ensure_path_in_registered_projects(t + "/proj", registry).error(), NO_ROOTS);
  {
    // The lock is released at the end of this block, since the guard needs it to read the open
    // projects.
    auto l = registry.inner.lock();
    ASSERT_TRUE(l);
    (*l)->open.push_back({std::string(40, 'a'), t + "/gone", std::nullopt});
    (*l)->open.push_back({std::string(40, 'b'), t + "/proj", std::nullopt});
  }
  // The project listed first has no folder on disk, and the search goes on to the second.
  EXPECT_TRUE(ensure_path_in_registered_projects(t + "/proj/src/file.txt", registry));
  auto r = ensure_path_in_registered_projects(t + "/proj2/x", registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), outside_all(t + "/proj2/x", 2,
                                   "access denied: path '" + t + "/proj2/x' is outside project root '" + t + "/proj'"));

  // Leaving by an exception while holding the lock poisons it; catching the exception afterwards
  // doesn't undo that.
  try {
    auto l = registry.inner.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // The path was accepted before the failure, so this shows that an unreadable registry leads to
  // refusal.
  r = ensure_path_in_registered_projects(t + "/proj/src/file.txt", registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "project registry lock failed: poisoned lock: another task failed inside");
}
