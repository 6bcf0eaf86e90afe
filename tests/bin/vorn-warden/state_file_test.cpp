// test-labels: unit
// The runner state file as the daemon reads it at start: which port and
// token it keeps, and when it (re)writes the file.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bin/vorn-warden/state_file.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using vorn::warden::load_runner_state;

namespace {

// The third group has to start with 4 and the fourth with 8, 9, a or b. regex_match needs the
// whole string to fit, so upper case or one extra character fails too.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

fs::path state_path(const TempDir& d) { return d.path / "vorn-warden" / "state.json"; }

}  // namespace

TEST(RunnerStateFile, NoFileMakesAFolderAPortAndANewToken) {
  TempDir d;
  auto s = load_runner_state(d.path);
  EXPECT_EQ(s.port, 17395);
  EXPECT_TRUE(std::regex_match(s.token, kUuidV4)) << s.token;
  // The exact text pins the member order and rules out spaces and a final newline.
  EXPECT_EQ(read_file_text(state_path(d)), R"({"port":17395,"token":")" + s.token + "\"}");
  // A second start keeps what the first wrote; the next new token differs.
  auto again = load_runner_state(d.path);
  EXPECT_EQ(again.token, s.token);
  // A second folder holds no state file yet, so its token has to be a new one; the first folder
  // would just give back the stored token.
  TempDir other;
  EXPECT_NE(load_runner_state(other.path).token, s.token);
}

TEST(RunnerStateFile, AFileWithATokenIsKeptByteForByte) {
  struct Case {
    std::string text;
    std::uint16_t port;
  };
  // A non-negative whole number is cut to its low 16 bits: 70000 - 65536 = 4464, and
  // 18446744073709551615 gives 65535. 65536 is cut to 0, which counts as no port and gives 17395.
  // Negative numbers, strings and anything written with a point or exponent also give 17395, even
  // 8080.0. 18446744073709551616 is one past the 64-bit range, so the parser holds it as a
  // floating-point number.
  const std::vector<Case> cases = {
      {R"({"port":70000,"token":"abc"})", 4464},
      {R"({"port":65536,"token":"abc"})", 17395},
      {R"({"port":0,"token":"abc"})", 17395},
      {R"({"port":-1,"token":"abc"})", 17395},
      {R"({"port":8080.5,"token":"abc"})", 17395},
      {R"({"port":8080.0,"token":"abc"})", 17395},
      {R"({"port":1e3,"token":"abc"})", 17395},
      {R"({"port":"8080","token":"abc"})", 17395},
      {R"({"port":18446744073709551616,"token":"abc"})", 17395},
      {R"({"port":18446744073709551615,"token":"abc"})", 65535},
      {R"({"token":"abc"})", 17395},
      {R"({"port":8080,"token":"abc","extra":{"a":1}})", 8080},
      {"  {\"token\":\"abc\",\"port\":9000}\n", 9000},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file_text(state_path(d), c.text);
    auto s = load_runner_state(d.path);
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.token, "abc") << c.text;
    // Writing the JSON out again would show here: the last case would lose its leading spaces and
    // newline, and 70000 would become 4464.
    EXPECT_EQ(read_file_text(state_path(d)), c.text);
  }
}

TEST(RunnerStateFile, AFileWithoutAUsableTokenIsRewrittenWithTheTwoMembers) {
  struct Case {
    std::string text;
    std::uint16_t port;
  };
  // The port is judged apart from the token, so an object that parses keeps its port even when the
  // token is missing, empty or not a string. Text that does not parse as a whole, or is not an
  // object, loses both, even where a port can be seen in it.
  const std::vector<Case> cases = {
      {R"({"port":8080})", 8080},
      {R"({"port":70000})", 4464},
      {R"({"port":8080,"token":""})", 8080},
      {R"({"port":8080,"token":5})", 8080},
      {R"({"port":8080,"token":null})", 8080},
      {R"({"port":8080,"token":["a"]})", 8080},
      {R"({"port":8080,"token":{"a":"b"}})", 8080},
      {R"({"port":8080,"extra":true})", 8080},
      {"not json", 17395},
      {"\xEF\xBB\xBF{\"port\":8080,\"token\":\"abc\"}", 17395},  // a byte-order mark is not JSON
      {R"({"port":8080,"token":"abc"} x)", 17395},
      {"{\"port\":8080,\"token\":\"\xff\"}", 17395},  // not UTF-8
      {"[8080]", 17395},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file_text(state_path(d), c.text);
    auto s = load_runner_state(d.path);
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_TRUE(std::regex_match(s.token, kUuidV4)) << c.text;
    // The expected text is built from the port in use, so 70000 is stored as 4464 and the "extra"
    // member is gone.
    EXPECT_EQ(read_file_text(state_path(d)),
              "{\"port\":" + std::to_string(c.port) + ",\"token\":\"" + s.token + "\"}")
        << c.text;
  }
}

TEST(RunnerStateFile, AFolderThatCannotBeMadeLeavesTheDaemonItsToken) {
  TempDir d;
  // A regular file under the folder's name blocks creating the folder even for root, which
  // permission bits would not do.
  write_file_text(d.path / "vorn-warden", "a file where the folder goes");
  auto s = load_runner_state(d.path);
  EXPECT_EQ(s.port, 17395);
  EXPECT_TRUE(std::regex_match(s.token, kUuidV4));
  EXPECT_EQ(read_file_text(d.path / "vorn-warden"), "a file where the folder goes");
}

TEST(RunnerStateFile, TheNewFileIsPrivateAndReplacesALinkInsteadOfWritingThroughIt) {
  TempDir d;
  fs::create_directories(d.path / "vorn-warden");
  // A link left where the temporary file goes, pointing elsewhere.
  write_file_text(d.path / "elsewhere", "untouched");
  // This name has to match the temporary file the loader writes; otherwise the link is never met
  // and the test passes without proving anything.
  fs::create_symlink(d.path / "elsewhere", d.path / "vorn-warden" / "state.json.tmp");
  auto s = load_runner_state(d.path);
  EXPECT_EQ(read_file_text(d.path / "elsewhere"), "untouched");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(::lstat(state_path(d).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file_text(state_path(d)).find(s.token), std::string::npos);
}

namespace {

// The permission bits of the entry itself, including set-id and sticky. A path that cannot be
// examined gives 0, which fails a comparison with 0700 or 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(RunnerStateFile, AnOpenFolderAndFileAreMadePrivateAtEveryStart) {
  // Left by a writer that kept the umask's 0755 and 0644: the token is kept,
  // but no other user can read it any more.
  TempDir d;
  write_file_text(state_path(d), R"({"port":8080,"token":"abc"})");
  // Set explicitly, so the starting modes do not depend on the umask of the test run.
  fs::permissions(d.path / "vorn-warden", fs::perms(0755));
  fs::permissions(state_path(d), fs::perms(0644));
  auto s = load_runner_state(d.path);
  EXPECT_EQ(s.token, "abc");
  EXPECT_EQ(mode_of(d.path / "vorn-warden"), 0700u);
  EXPECT_EQ(mode_of(state_path(d)), 0600u);
  EXPECT_EQ(read_file_text(state_path(d)), R"({"port":8080,"token":"abc"})");
}

TEST(RunnerStateFile, NoLinkIsFollowedToReadOrWriteTheToken) {
  // A state file that is a link to a file holding a token someone chose:
  // that token is not taken, the link is replaced and its target untouched.
  {
    TempDir d;
    const std::string planted = R"({"port":8080,"token":"chosen-by-someone-else"})";
    write_file_text(d.path / "planted.json", planted);
    fs::create_directories(d.path / "vorn-warden");
    fs::create_symlink(d.path / "planted.json", state_path(d));
    auto s = load_runner_state(d.path);
    // The planted token does not have the UUID form, so a match shows the token was not read
    // through the link.
    EXPECT_TRUE(std::regex_match(s.token, kUuidV4)) << s.token;
    EXPECT_EQ(read_file_text(d.path / "planted.json"), planted);
    EXPECT_EQ(mode_of(state_path(d)) & 0777, 0600u);
    // symlink_status keeps the link from being followed; is_regular_file on the plain path would
    // accept a link to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_path(d))));
    EXPECT_NE(read_file_text(state_path(d)).find(s.token), std::string::npos);
  }
  // The folder itself is a link: nothing is read from it or written into it.
  {
    TempDir d;
    fs::create_directories(d.path / "elsewhere");
    const std::string planted = R"({"port":8080,"token":"chosen-by-someone-else"})";
    write_file_text(d.path / "elsewhere" / "state.json", planted);
    // A known mode on the target lets the later check notice a chmod that went through the link,
    // which would leave 0700.
    fs::permissions(d.path / "elsewhere", fs::perms(0755));
    fs::create_directory_symlink(d.path / "elsewhere", d.path / "vorn-warden");
    auto s = load_runner_state(d.path);
    EXPECT_TRUE(std::regex_match(s.token, kUuidV4)) << s.token;
    // The planted port 8080 is ignored along with the token.
    EXPECT_EQ(s.port, 17395);
    EXPECT_EQ(read_file_text(d.path / "elsewhere" / "state.json"), planted);
    EXPECT_EQ(mode_of(d.path / "elsewhere"), 0755u);
    // The planted file has to stay the only entry, so a temporary file left behind in the target
    // would be noticed as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "elsewhere"), fs::directory_iterator()), 1);
  }
}
