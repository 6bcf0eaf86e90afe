// test-labels: unit
#include "base/canonical_path.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::ResolvedPath;
using vorn::ResolveFailure;

// Checks how paths are resolved against real folders and links in a temporary directory. One test
// covers the strict form, which needs the whole path to exist and otherwise returns an errno
// value, and the test that a path lies within another. The other covers the tolerant form, which
// accepts missing last parts and reports what state the path is in.
TEST(CanonicalPath, ExistingPathsNulAndEmpty) {
  vorn::test::TempDir tmp;
  const std::string t = tmp.str();
  fs::create_directories(t + "/a/b");
  fs::create_directory_symlink(t + "/a", t + "/link");
  EXPECT_EQ(vorn::canonical_path(t + "//link/./b/../b/").value_or(""), t + "/a/b");
  EXPECT_EQ(vorn::canonical_path("").error(), ENOENT);
  // Cut at the NUL byte, this would be the existing folder /a and would resolve. The whole string
  // has to be refused instead.
  EXPECT_EQ(vorn::canonical_path(t + "/a" + std::string(1, '\0') + "/../../etc").error(), EINVAL);
  EXPECT_EQ(vorn::canonical_path(t + "/missing").error(), ENOENT);

  EXPECT_TRUE(vorn::path_within(t + "/a/b", t + "/a"));
  EXPECT_TRUE(vorn::path_within(t + "/a", t + "/a"));
  EXPECT_TRUE(vorn::path_within("/x", "/"));
  // "/ab" starts with the text "/a" but is its neighbour, so the comparison must end at a
  // separator.
  EXPECT_FALSE(vorn::path_within(t + "/ab", t + "/a"));
}

TEST(CanonicalPath, PathsThatDoNotExistYet) {
  vorn::test::TempDir tmp;
  const std::string t = tmp.str();
  fs::create_directories(t + "/a/b");
  vorn::test::write_file_text(t + "/a/file", "x");
  fs::create_directory_symlink(t + "/a", t + "/link");
  fs::create_symlink(t + "/nowhere", t + "/a/dangling");
  // A link to itself: going through it fails with ELOOP.
  fs::create_symlink(t + "/a/loop", t + "/a/loop");
  using S = ResolvedPath::State;
  using K = ResolveFailure::Kind;
  struct Case {
    std::string given;
    std::string path;  // empty: a failure of `kind`
    // A case that names only two paths expects success with the last part missing.
    S state = S::Missing;
    K kind = K::System;
    int error = 0;
  } cases[] = {
      {t + "/a/b", t + "/a/b", S::Existing},
      {t + "/a/b/new", t + "/a/b/new"},
      {t + "/a/./b/new/deeper/", t + "/a/b/new/deeper"},
      {t + "/link/b/../new", t + "/a/new"},  // ".." before the missing part: resolved by the system
      {t + "/a/file/child", t + "/a/file/child"},
      {t + "/a/dangling", t + "/a/dangling", S::DanglingLink},
      {t + "/a/dangling/x", "", S::Missing, K::System, ENOENT},
      {t + "/a/new/../x", "", S::Missing, K::NoExistingAncestor},
      {t + "/a/loop/x", "", S::Missing, K::System, ELOOP},
      {"no-such-first-name/x", "", S::Missing, K::NoExistingAncestor},
      {"", "", S::Missing, K::NoExistingAncestor},
  };
  for (const auto& c : cases) {
    auto r = vorn::resolve_path(c.given);
    if (!c.path.empty()) {
      ASSERT_TRUE(r) << c.given;
      EXPECT_EQ(r->path, c.path) << c.given;
      EXPECT_EQ(r->state, c.state) << c.given;
    } else {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().kind, c.kind) << c.given;
      // The errno value is compared only for system failures; the other kind is told by its name
      // alone.
      if (c.kind == K::System) {
        EXPECT_EQ(r.error().error, c.error) << c.given;
      }
    }
  }
}
