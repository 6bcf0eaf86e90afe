// test-labels: unit
#include "platform/process/path_search.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vorn::platform::resolve_executable_in;
using vorn::platform::resolve_executable_on_path;

namespace {

// Gives each test a fresh root with two folders, a and b, to use as PATH entries. The tools in
// them are never run; only their names, types and mode bits matter to the search.
class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's in place, so the string now holds the real folder name.
    root = tmpl;
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
  }
  void TearDown() override { fs::remove_all(root); }

  // The folder part of rel must exist already, since opening a file does not create it. The mode
  // is replaced, not added to: 0700 for a tool, 0600 for a file that must be passed over.
  std::string tool(const std::string& rel, bool executable = true) {
    fs::path p = root / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::string dir(const std::string& rel) { return (root / rel).string(); }

  fs::path root;
};

}  // namespace

TEST_F(PathSearch, EntriesInOrderThenSuffixesInOrder) {
  std::string a_exe = tool("a/git.exe");
  tool("b/git.cmd");
  std::string path = dir("a") + ":" + dir("b");
  // The earlier entry wins although ".cmd" is tried before ".exe": suffix order counts only within
  // one entry.
  EXPECT_EQ(resolve_executable_in("git", path), a_exe);

  std::string b_cmd = (root / "b/git.cmd").string();
  tool("b/git.exe");
  tool("b/git");
  EXPECT_EQ(resolve_executable_in("git", dir("b")), b_cmd);

  // ".cmd", ".exe", ".bat", then the bare name, within each entry.
  tool("b/node.exe.bat");
  std::string bare = tool("a/node.exe");
  // A name that already has an ending still gets the suffixes. Folder a has only the bare name;
  // folder b has node.exe.bat, so the order of the entries decides.
  EXPECT_EQ(resolve_executable_in("node.exe", dir("a") + ":" + dir("b")), bare);
  EXPECT_EQ(resolve_executable_in("node.exe", dir("b") + ":" + dir("a")), (root / "b/node.exe.bat").string());
}

TEST_F(PathSearch, FoldersAndNonExecutablesArePassedOver) {
  // Folders usually carry execute bits too, so the mode alone would not rule this one out.
  fs::create_directory(root / "a/git.cmd");
  tool("a/git", false);
  std::string b_git = tool("b/git");
  EXPECT_EQ(resolve_executable_in("git", dir("a") + ":" + dir("b")), b_git);
  fs::create_directory(root / "a/claude");
  EXPECT_EQ(resolve_executable_in("claude", dir("a")), "claude");
}

TEST_F(PathSearch, RelativeAndEmptyEntriesAreSkipped) {
  tool("a/vorn-only-here");
  fs::path old = fs::current_path();
  // From here the empty entry and "." would both find the tool if they were taken as the current
  // folder.
  fs::current_path(root / "a");
  EXPECT_EQ(resolve_executable_in("vorn-only-here", ":.:a"), "vorn-only-here");
  // The working folder belongs to the whole process, and TearDown() is about to delete this one.
  fs::current_path(old);
  // A trailing slash in an entry is fine.
  EXPECT_EQ(resolve_executable_in("vorn-only-here", dir("a") + "/"), (root / "a/vorn-only-here").string());
}

TEST_F(PathSearch, UnsetOrInvalidPathGivesTheNameBack) {
  std::string found = tool("a/vorn-tool");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", dir("a").c_str(), 1);
  EXPECT_EQ(resolve_executable_on_path("vorn-tool"), found);
  // These bytes are not valid UTF-8. They spoil the whole variable, even though its first entry
  // holds the tool.
  setenv("PATH", (dir("a") + ":\xFF\xFE").c_str(), 1);
  EXPECT_EQ(resolve_executable_on_path("vorn-tool"), "vorn-tool");
  unsetenv("PATH");
  EXPECT_EQ(resolve_executable_on_path("vorn-tool"), "vorn-tool");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(resolve_executable_on_path("vorn-no-such-tool-anywhere"), "vorn-no-such-tool-anywhere");
}
