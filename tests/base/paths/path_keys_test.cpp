// test-labels: unit
#include "base/paths/path_keys.hpp"

#include <gtest/gtest.h>

using namespace vorn::paths;

// Checks path functions that work on text alone, with Windows and Linux spellings in tables of
// input and expected result. They remove the verbatim prefix, turn slashes into backslashes, build
// a key for comparing paths and decide whether a path lies inside a worktree folder. No file is
// touched, so the Windows cases run on any system.
TEST(PathKeys, StripVerbatimPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
      {R"(\\?\C:\work\proj)", R"(C:\work\proj)"},
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},  // only the four-byte prefix goes
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
      {"//?/C:/x", "//?/C:/x"},  // forward slashes are not recognised here
      {"/home/u/proj", "/home/u/proj"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(PathKeys, ToBackslashPath) {
  EXPECT_EQ(to_backslash_path("C:/work/proj"), R"(C:\work\proj)");
  EXPECT_EQ(to_backslash_path("//?/C:/x/y"), R"(C:\x\y)");
  // The slashes are turned first; only then is the verbatim prefix recognised and removed.
  EXPECT_EQ(to_backslash_path("//?/UNC/srv/share"), R"(\\srv\share)");
  EXPECT_EQ(to_backslash_path("/tmp/a"), R"(\tmp\a)");
}

// Trailing slashes go only while the key is longer than three characters, which keeps the root
// "c:/". So "ab//" stops at "ab/", and the length counts characters, not bytes.
TEST(PathKeys, PathCompareKey) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Work\Proj\)", "c:/work/proj"},
      {R"(\\?\C:\)", "c:/"},
      {R"(C:\)", "c:/"},
      {"C://", "c:/"},  // four characters ending in two slashes keep one
      {"C:/Work//", "c:/work"},
      {R"(\\?\UNC\Srv\Share\)", "//srv/share"},
      {"/", "/"},
      {"/tmp/Proj/", "/tmp/proj"},
      {"ab//", "ab/"},
      {"\xC3\xA9//", "\xC3\xA9//"},  // "é//" is three characters (four bytes)
      // Full Unicode lower case, not ASCII only.
      {"/\xC3\x84\xC3\x96/\xCE\xA3\xCE\x91\xCE\xA3", "/\xC3\xA4\xC3\xB6/\xCF\x83\xCE\xB1\xCF\x82"},  // ÄÖ/ΣΑΣ → äö/σας
      {"/\xC4\xB0", "/i\xCC\x87"},  // İ → i̇
      {"/\xD0\x9F\xD0\xA0\xD0\x9E\xD0\x95\xD0\x9A\xD0\xA2", "/\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82"},  // ПРОЕКТ
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_compare_key(c.in), c.out) << c.in;
}

// A path counts only when it names something below the worktrees folder, not that folder itself.
// Any ".." rules it out, even in a\..\b, which would stay inside. Windows paths match regardless
// of case and slash direction, Linux paths only exactly.
TEST(PathKeys, IsInMissionWorktrees) {
  struct Case {
    const char* root;
    const char* path;
    bool in;
  } cases[] = {
      {R"(C:\r)", "c:/R/.vorn/worktrees/fix-1", true},
      {R"(C:\r)", R"(C:\r\.vorn\worktrees)", false},
      {R"(C:\r)", R"(C:\r\.vorn\worktrees\)", false},
      {R"(C:\r)", R"(C:\r\.vorn\worktrees\fix-1\..\..\..\x)", false},
      {R"(C:\r)", R"(C:\r\.vorn\worktrees\a\..\b)", false},
      {R"(C:\r)", R"(\\?\C:\r\.vorn\worktrees\fix-1\src)", true},
      {R"(C:\r)", R"(C:\r2\.vorn\worktrees\fix-1)", false},
      {R"(C:\r)", R"(C:\r\.vorn\other\fix-1)", false},
      {"/w/proj", "/w/proj/.vorn/worktrees/m-1", true},
      {"/w/proj/", "/w/proj/.vorn/worktrees//m-1/", true},
      {"/w/proj", "/w/proj/.vorn/worktrees", false},
      {"/w/proj", "/w/proj/.vorn/worktrees/", false},
      {"/w/proj", "/w/PROJ/.vorn/worktrees/m-1", false},  // Linux paths compare exactly
      {"/w/PROJ", "/w/proj/.vorn/worktrees/m-1", false},
      {"/w/proj", "w/proj/.vorn/worktrees/m-1", false},
      {"/w/proj", "/w/proj/.vorn/worktrees/m-1/../../../../etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_mission_worktrees(c.root, c.path), c.in) << c.root << " " << c.path;
}
