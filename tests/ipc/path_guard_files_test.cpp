// test-labels: integ
#include "ipc/path_guard.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/project_test_env.hpp"

using vorn::ipc::PathUse;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The file commands' uses of the guard.
namespace gfs {
// Runs the path guard as the file commands use it, on real folders and links. Thin wrappers fix
// the use to existing or new files and take the roots either as a list or from a registry. Each
// test that touches the disk builds its own tree, so links added in one don't reach another. A
// refusal is usually two texts in one: an outer sentence with the number of roots tried, around
// the reason given by the last of them; failures that come before any root is tried stand bare.
vorn::Result<std::string> check_path_in_any_root(const std::string& path, const std::vector<std::string>& roots) {
  return vorn::ipc::guard_path_in_roots(path, roots, PathUse::File);
}
vorn::Result<std::string> check_new_path_in_any_root(const std::string& path, const std::vector<std::string>& roots) {
  return vorn::ipc::guard_path_in_roots(path, roots, PathUse::NewFile);
}
// The roots come from the registry here, so this call can also fail on the registry's lock or on
// its having no projects, before the path is judged.
vorn::Result<std::string> guard_existing_path(const std::string& path, vorn::ProjectRegistry& registry) {
  return vorn::ipc::guard_path(path, registry, PathUse::File);
}
vorn::Result<std::string> guard_new_path(const std::string& path, vorn::ProjectRegistry& registry) {
  return vorn::ipc::guard_path(path, registry, PathUse::NewFile);
}
}  // namespace gfs

// The count covers each root tried, including ones that could not be resolved, and the inner
// reason is that of the last root only. With one root and the reason "r" the text ends in "(1
// checked) — last error: r".
std::string every_root_text(const std::string& path, std::size_t n, const std::string& last) {
  return "access denied: '" + path + "' is outside every registered project root (" + std::to_string(n) +
         " checked) — last error: " + last;
}

// The name proj2 begins with proj on purpose: a plain prefix comparison would take proj2/x for a
// file inside proj.
struct Tree {
  TempDir tmp;
  std::string proj, proj2, other;
  Tree() {
    proj = (tmp.path / "proj").string();
    proj2 = (tmp.path / "proj2").string();
    other = (tmp.path / "other").string();
    // Creates proj as well as sub; the files written below need their folders in place.
    std::filesystem::create_directories(proj + "/sub");
    std::filesystem::create_directories(proj2);
    std::filesystem::create_directories(other);
    write_file_text(proj + "/a.txt", "a");
    write_file_text(proj2 + "/x", "x");
    write_file_text(other + "/secret.txt", "s");
  }
};

}  // namespace

TEST(PathGuard, FailsClosedWithNoProjectOpen) {
  Tree t;
  vorn::ProjectRegistry reg;
  // A file inside a project folder, a relative name and a file elsewhere all get the same answer,
  // because with no roots there is nothing to compare a path with.
  for (const auto& p : {t.proj + "/a.txt", std::string("a.txt"), t.other + "/secret.txt"}) {
    auto existing = gfs::guard_existing_path(p, reg);
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error(), "no project roots registered — file access denied");
    auto fresh = gfs::guard_new_path(p, reg);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), "no project roots registered — file access denied");
  }
}

TEST(PathGuard, ExistingPaths) {
  Tree t;
  // Expected results are built from this same text, so they match only because the temporary
  // folder's path is already free of links.
  std::vector<std::string> roots{t.proj};
  // A ".." is followed only through folders that exist: sub/../missing.txt becomes missing.txt
  // below the root, while nope/../missing.txt is refused although its text would reduce to the
  // same place.
  struct Case {
    std::string path;
    bool ok;
    std::string expected;  // the resolved path, or the last error inside the wrapper
  } cases[] = {
      {t.proj + "/a.txt", true, t.proj + "/a.txt"},
      {t.proj, true, t.proj},
      {t.proj + "/", true, t.proj},
      {t.proj + "//sub/./../a.txt", true, t.proj + "/a.txt"},
      // Missing: the nearest existing ancestor, resolved, with the missing name.
      {t.proj + "/missing.txt", true, t.proj + "/missing.txt"},
      {t.proj + "/sub/../missing.txt", true, t.proj + "/missing.txt"},
      {t.proj + "/nope/../missing.txt", false,
       "path canonicalize failed for '" + t.proj + "/nope/../missing.txt': No such file or directory"},
      {t.proj2 + "/x", false,
       "access denied: path '" + t.proj2 + "/x' is outside project root '" + t.proj + "'"},
      {t.proj + "/../other/secret.txt", false,
       "access denied: path '" + t.other + "/secret.txt' is outside project root '" + t.proj + "'"},
      {t.tmp.str() + "/PROJ/a.txt", false,  // compared with case: another folder on Linux
       "path canonicalize failed for '" + t.tmp.str() + "/PROJ/a.txt': No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = gfs::check_path_in_any_root(c.path, roots);
    if (c.ok) {
      // The assertion stops the test on a refusal, since the next line reads the resolved path out
      // of the result.
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), every_root_text(c.path, 1, c.expected));
    }
  }
}

TEST(PathGuard, LinksLeadingOutAreRefused) {
  Tree t;
  // Three links cover a file outside, a folder outside and a file inside the root.
  std::filesystem::create_symlink(t.other + "/secret.txt", t.proj + "/link.txt");
  std::filesystem::create_directory_symlink(t.other, t.proj + "/linkdir");
  std::filesystem::create_symlink(t.proj + "/a.txt", t.proj + "/inner.txt");
  std::vector<std::string> roots{t.proj};
  auto out_file = gfs::check_path_in_any_root(t.proj + "/link.txt", roots);
  ASSERT_FALSE(out_file);
  // The text says "resolves outside" and quotes the path as given: the name lies below the root
  // and only its target does not.
  EXPECT_EQ(out_file.error(),
            every_root_text(t.proj + "/link.txt", 1,
                            "access denied: path '" + t.proj + "/link.txt' resolves outside project root '" +
                                t.proj + "'"));
  // The link may also be in the middle of the path, with an ordinary file name after it.
  EXPECT_FALSE(gfs::check_path_in_any_root(t.proj + "/linkdir/secret.txt", roots));
  // A new file below a linked folder is refused as well: its existing
  // ancestor resolves outside.
  auto out_new = gfs::check_new_path_in_any_root(t.proj + "/linkdir/new.txt", roots);
  ASSERT_FALSE(out_new);
  // The new-file use words the same refusal as "is outside".
  EXPECT_EQ(out_new.error(), every_root_text(t.proj + "/linkdir/new.txt", 1,
                                             "access denied: path '" + t.proj +
                                                 "/linkdir/new.txt' is outside project root '" + t.proj + "'"));
  // A link that stays inside resolves to its target.
  auto inner = gfs::check_path_in_any_root(t.proj + "/inner.txt", roots);
  ASSERT_TRUE(inner);
  // Callers get the target and not the link's name.
  EXPECT_EQ(*inner, t.proj + "/a.txt");
}

TEST(PathGuard, SeveralRootsAndAVanishedRoot) {
  Tree t;
  // Never created, so resolving this root fails.
  std::string gone = t.tmp.str() + "/gone";
  // Neither a root that can't be resolved nor one that doesn't hold the path ends the search; the
  // third accepts.
  std::vector<std::string> roots{gone, t.proj, t.proj2};
  auto second = gfs::check_path_in_any_root(t.proj2 + "/x", roots);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, t.proj2 + "/x");

  // With the vanished root last, its own failure is the reason shown, and it is still counted
  // among the two.
  std::vector<std::string> gone_last{t.proj, gone};
  auto refused = gfs::check_path_in_any_root(t.other + "/secret.txt", gone_last);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), every_root_text(t.other + "/secret.txt", 2,
                                             "project root canonicalize failed: No such file or directory"));
}

TEST(PathGuard, NewPaths) {
  Tree t;
  std::vector<std::string> roots{t.proj};
  // The nearest existing ancestor is resolved and the missing rest appended: for a/b/c.txt that
  // ancestor is the root itself. A ".." behind a missing folder leaves no ancestor to start from,
  // and a relative name is refused instead of being taken from the current folder. Refusals quote
  // the path as given, ".." included.
  struct Case {
    std::string path;
    bool ok;
    std::string expected;
  } cases[] = {
      {t.proj + "/a/b/c.txt", true, t.proj + "/a/b/c.txt"},
      {t.proj + "/sub/../new.txt", true, t.proj + "/new.txt"},
      {t.proj + "/./sub/new/", true, t.proj + "/sub/new"},
      {t.proj + "/a.txt", true, t.proj + "/a.txt"},  // exists: as the existing-path check
      {t.proj + "/../other/new.txt", false,
       "access denied: path '" + t.proj + "/../other/new.txt' is outside project root '" + t.proj + "'"},
      {t.proj + "/nope/../../other/x", false,
       "invalid path: no existing ancestor found for '" + t.proj + "/nope/../../other/x'"},
      {"relative/new.txt", false, "invalid path: no existing ancestor found for 'relative/new.txt'"},
      {t.proj + "/a.txt/child", true, t.proj + "/a.txt/child"},  // the command then fails on its own
  };
  for (const auto& c : cases) {
    auto r = gfs::check_new_path_in_any_root(c.path, roots);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.path;
      // The path is streamed as well, since several rows share this one check.
      EXPECT_EQ(r.error(), every_root_text(c.path, 1, c.expected)) << c.path;
    }
  }
}

TEST(PathGuard, PoisonedRegistryLock) {
  vorn::ProjectRegistry reg;
  // The exception leaves the block while the lock is held, and unwinding through that holder is
  // what poisons it.
  try {
    auto l = reg.inner.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // The registry is also empty, yet the lock failure is reported: a poisoned registry must not
  // pass for one without projects.
  auto r = gfs::guard_existing_path("/tmp", reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "project registry lock failed: poisoned lock: another task failed inside");
}
