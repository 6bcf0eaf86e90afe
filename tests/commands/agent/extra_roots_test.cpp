// test-labels: unit
// A mission's permission flag, its extra readable roots and the settings file
// that keeps them read-only.
#include "commands/agent/extra_roots.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/path_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

using namespace vorn::commands::agent;
namespace fs = std::filesystem;
using vorn::test::LogCapture;
using vorn::test::TempDir;

namespace {

// Checks how a mission's permission mode and extra readable folders become command line arguments
// and a settings file of deny rules. The string helpers are tested with tables of inputs and exact
// outputs. Validation runs against real folders and links, because it judges a path by where it
// leads. The settings file tests redirect XDG_RUNTIME_DIR to a temporary folder, then look at
// names, modes, content and the captured log lines, since a failed write shows up only as an empty
// result and a warning.
constexpr const char* TARGET = "app_lib::commands::agent::extra_roots";

// Sets an environment variable (or unsets it) for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restoring in the destructor also covers a test that a failed ASSERT ends early.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object. The callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set, which is restored by unsetting it and is not the same as
  // an empty value.
  std::optional<std::string> old_;
};

// lstat describes a link itself and not its target. The mask keeps the set-id and sticky bits as
// well, so an unexpected one fails the comparison. If the call fails, the zeroed struct gives mode
// 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// With the error code overload, a missing folder gives an empty result and no exception. The order
// is whatever the file system returns, so callers compare at most one entry or just the count.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// ---------------------------------------------------------------------------
// The permission flag

struct FlagCase {
  // No mode and an empty mode are different cases: the first gives the acceptEdits flag, the
  // second gives no flag at all.
  std::optional<std::string> mode;
  std::string flag;
  std::string stderr_text;
};

// Modes match exactly, so "Plan" and " plan" are unknown and fall back. The printed value is
// escaped, which keeps a mode containing a newline or an escape byte on a single line.
TEST(PermissionModeCliFlag, EachModeGivesItsFlagAndOnlyUnknownModesWriteALine) {
  const std::string fallback_line = "; falling back to acceptEdits flag\n";
  const std::vector<FlagCase> cases = {
      {std::nullopt, "--permission-mode=acceptEdits", ""},
      {"acceptEdits", "--permission-mode=acceptEdits", ""},
      {"plan", "--permission-mode=plan", ""},
      {"full", "--dangerously-skip-permissions", ""},
      {"bypassPermissions", "--dangerously-skip-permissions", ""},
      {"default", "", ""},
      {"", "", ""},
      {"Plan", "--permission-mode=acceptEdits", "[vorn] unknown permission_mode: Some(\"Plan\")" + fallback_line},
      {"acceptedits", "--permission-mode=acceptEdits",
       "[vorn] unknown permission_mode: Some(\"acceptedits\")" + fallback_line},
      {" plan", "--permission-mode=acceptEdits", "[vorn] unknown permission_mode: Some(\" plan\")" + fallback_line},
      {"a\"b\\c\nd\x1b", "--permission-mode=acceptEdits",
       "[vorn] unknown permission_mode: Some(\"a\\\"b\\\\c\\nd\\u{1b}\")" + fallback_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? "mode \"" + *c.mode + "\"" : "no mode");
    // Both channels are captured, because the message must go to stderr directly and must not
    // appear in the log too.
    LogCapture logs;
    testing::internal::CaptureStderr();
    const std::string flag = permission_mode_cli_flag(c.mode);
    // The capture ends before the checks, so stderr is back in place when they report.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(err, c.stderr_text);
    EXPECT_TRUE(logs.lines().empty());
  }
}

// ---------------------------------------------------------------------------
// File stems

TEST(SanitizeFileStem, KeepsAsciiLettersDigitsAndDashOneUnderscorePerOtherCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b c", "a_b_c"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"", ""},
      {"Mission-42_x", "Mission-42_x"},
      {"AZaz09-", "AZaz09-"},
      {"../..", "_____"},
      {"caf\xC3\xA9", "caf_"},             // é: two bytes, one character
      {"\xE2\x82\xAC" "1", "_1"},          // €: three bytes
      {"\xF0\x9F\x98\x80!", "__"},         // an emoji: four bytes
      {"a\xFF" "b", "a_b"},                // a stray byte counts as one
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [id, stem] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(sanitize_file_stem(id), stem);
  }
}

// ---------------------------------------------------------------------------
// Rules and arguments

TEST(PermissionRulePath, AnAbsolutePathIsWrittenWithTwoSlashesInFront) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/work/lib", "//work/lib"},
      {"/Work/Lib", "//Work/Lib"},        // case kept
      {"/work/lib/", "//work/lib/"},      // a final separator kept
      {"/", "//"},
      {"/a b/c\\d", "//a b/c\\d"},        // a backslash is part of a Linux name
  };
  for (const auto& [root, rule] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EQ(permission_rule_path(root), rule);
  }
}

// The roots form the outer order and the four tools the inner one, so two roots give eight rules.
TEST(ExtraRootDenyRules, EveryWritingToolIsDeniedUnderEachRootInRootOrder) {
  EXPECT_EQ(extra_root_deny_rules({"/work/lib", "/data"}),
            (std::vector<std::string>{
                "Edit(//work/lib/**)", "Write(//work/lib/**)", "MultiEdit(//work/lib/**)",
                "NotebookEdit(//work/lib/**)", "Edit(//data/**)", "Write(//data/**)", "MultiEdit(//data/**)",
                "NotebookEdit(//data/**)"}));
  EXPECT_EQ(extra_root_deny_rules({"/"}),
            (std::vector<std::string>{"Edit(///**)", "Write(///**)", "MultiEdit(///**)", "NotebookEdit(///**)"}));
  EXPECT_TRUE(extra_root_deny_rules({}).empty());
}

// The roots are given as b before a to show that they are not sorted. Each root gets its own
// --add-dir, and --settings comes once at the end.
TEST(ExtraRootsCliArgs, AddDirPerRootInOrderThenTheSettingsFile) {
  EXPECT_EQ(extra_roots_cli_args({"/w/b", "/w/a"}, "/run/user/1/vorn/s.json"),
            (std::vector<std::string>{"--add-dir", "/w/b", "--add-dir", "/w/a", "--settings",
                                      "/run/user/1/vorn/s.json"}));
}

// ---------------------------------------------------------------------------
// Validation against the open projects

class ValidateExtraRoots : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path / "proj" / "lib" / "deep");
    // Differs from "lib" only in case, so this setup needs a file system that tells the two apart.
    fs::create_directories(tmp.path / "proj" / "Lib");
    fs::create_directories(tmp.path / "proj" / "data");
    fs::create_directories(tmp.path / "other");
    fs::create_directories(tmp.path / "outside");
    // One link leads out of the project and the other stays inside it, so the tests can tell "is a
    // link" from "leads outside".
    fs::create_directory_symlink(tmp.path / "outside", tmp.path / "proj" / "escape");
    fs::create_directory_symlink(tmp.path / "proj" / "data", tmp.path / "proj" / "data-link");
  }
  std::string p(const std::string& rel) const { return (tmp.path / rel).string(); }
  std::vector<std::string> projects() const { return {p("proj"), p("other")}; }

  // The message repeats the root as the caller wrote it, not as it resolves, followed by the
  // guard's own reason.
  static std::string refusal(const std::string& root, const std::string& guard_text) {
    return "agent_run: extra readable root '" + root +
           "' is not inside any currently open project — refusing to widen mission reach: " + guard_text;
  }

  TempDir tmp;
};

TEST_F(ValidateExtraRoots, NoRootsGiveNoRootsWithoutAskingTheGuard) {
  // An empty list succeeds even with no project open, while a single root in that state is
  // refused.
  auto none = validate_extra_readable_roots({}, {});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(ValidateExtraRoots, RootsInsideProjectsAreKeptOnceInOrderOfFirstOccurrence) {
  // Eight spellings shrink to three folders: the final slash, "./" and "deep/.." forms all resolve
  // to proj/lib, and data-link resolves to proj/data, which is already in the list.
  auto roots = validate_extra_readable_roots(
      {p("proj/data"), p("proj/lib"), p("proj/lib/"), p("proj/./lib"), p("proj/lib/deep/.."), p("other"),
       p("proj/data-link"), p("proj/data")},
      projects());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_EQ(*roots, (std::vector<std::string>{p("proj/data"), p("proj/lib"), p("other")}));
}

TEST_F(ValidateExtraRoots, ARootIsKeptAsTheFolderItResolvesTo) {
  // A link is kept as its target, so swapping the link later cannot point
  // the tool elsewhere.
  auto roots = validate_extra_readable_roots({p("proj/data-link"), p("proj/lib/"), p("proj/data")}, projects());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // The link comes first, so its target takes the first place and the later plain proj/data is
  // dropped as a duplicate.
  EXPECT_EQ(*roots, (std::vector<std::string>{p("proj/data"), p("proj/lib")}));
}

TEST_F(ValidateExtraRoots, NamesThatDifferInCaseAreTwoFolders) {
  // Removing duplicates must compare names with their case, or the second folder would silently be
  // lost.
  auto roots = validate_extra_readable_roots({p("proj/lib"), p("proj/Lib")}, projects());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_EQ(*roots, (std::vector<std::string>{p("proj/lib"), p("proj/Lib")}));
}

TEST_F(ValidateExtraRoots, ARootOutsideEveryProjectRefusesTheWholeList) {
  const std::string outside = p("outside");
  // The guard is asked directly for its reason, so the expected text follows the guard's wording
  // and need not be copied here.
  auto guard = vorn::ipc::guard_path_in_roots(outside, projects(), vorn::ipc::PathUse::Git);
  ASSERT_FALSE(guard.has_value());
  // The bad root stands between two good ones: the result is an error and not a list of the
  // remaining two.
  auto roots = validate_extra_readable_roots({p("proj/lib"), outside, p("proj/data")}, projects());
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), refusal(outside, guard.error()));
  EXPECT_NE(roots.error().find("is outside every registered project root (2 checked)"), std::string::npos)
      << roots.error();
}

TEST_F(ValidateExtraRoots, ALinkInsideAProjectToAnOutsideFolderIsRefused) {
  const std::string link = p("proj/escape");
  // The roots are tried in order, so the last error names "other", the second of the two, although
  // the link lies in "proj".
  auto roots = validate_extra_readable_roots({link}, projects());
  ASSERT_FALSE(roots.has_value());
  // Judged on where the link leads.
  EXPECT_EQ(roots.error(), refusal(link, "access denied: '" + link +
                                             "' is outside every registered project root (2 checked) — last error: "
                                             "access denied: path '" + p("outside") +
                                             "' is outside project root '" + p("other") + "'"));
  // Nor through a path below the link.
  EXPECT_FALSE(validate_extra_readable_roots({p("proj/escape/sub")}, projects()).has_value());
}

TEST_F(ValidateExtraRoots, WithNoProjectOpenTheFirstRootIsRefused) {
  // The folder exists, but with no registered root nothing can contain it, and the guard gives a
  // different reason than for an outside path.
  auto roots = validate_extra_readable_roots({p("proj/lib")}, {});
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), refusal(p("proj/lib"), "no project roots registered — git operation denied"));
}

// ---------------------------------------------------------------------------
// The settings file

class ExtraRootsSettingsFile : public testing::Test {
 protected:
  fs::path runtime() const { return tmp.path / "run"; }
  fs::path folder() const { return runtime() / "vorn"; }

  // Only the runtime folder is made. The "vorn" folder below it is left to the code under test, so
  // that its creation and mode can be checked.
  void SetUp() override { fs::create_directories(runtime()); }

  TempDir tmp;
  // Must stay below tmp: members are initialized in order of declaration, and this one reads
  // tmp.path. It is also destroyed first, so the variable is restored before the folder goes.
  ScopedEnv env{"XDG_RUNTIME_DIR", (tmp.path / "run").string()};
};

// The delimiter j is needed because the rules contain a closing parenthesis followed by a quote,
// which would end a plain raw string.
const std::string DENY_TWO_ROOTS =
    R"j({"permissions":{"deny":["Edit(//work/lib/**)","Write(//work/lib/**)","MultiEdit(//work/lib/**)",)j"
    R"j("NotebookEdit(//work/lib/**)","Edit(//data/**)","Write(//data/**)","MultiEdit(//data/**)",)j"
    R"j("NotebookEdit(//data/**)"]}})j";

TEST_F(ExtraRootsSettingsFile, IsWrittenCompactAsANewPrivateFileInThePrivateFolder) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  // The id "a/b c" appears as a_b_c in the file name, followed by 16 hex digits, while the log
  // line keeps the id as given.
  auto path = build_extra_roots_settings_config("a/b c", {"/work/lib", "/data"});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), folder());
  EXPECT_TRUE(std::regex_match(path->filename().string(),
                               std::regex("vorn-extra-roots-settings-a_b_c-[0-9a-f]{16}\\.json")))
      << *path;
  EXPECT_EQ(vorn::test::read_file_text(*path), DENY_TWO_ROOTS);
  // Only the owner may read or write the file, and only the owner may enter the folder.
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(entries(folder()), std::vector<fs::path>{*path});  // no temporary file left beside it
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              std::string("INFO|") + TARGET +
                              "|agent_run: mission a/b c granted READ access to 2 extra project root(s); write "
                              "denied under each"}));
}

TEST_F(ExtraRootsSettingsFile, NoRootsWriteNothing) {
  LogCapture logs;
  EXPECT_FALSE(build_extra_roots_settings_config("m1", {}).has_value());
  // With no roots the function returns before it makes even the folder.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ExtraRootsSettingsFile, TwoIdsWithTheSameStemGetTwoFiles) {
  // "a/b" and "a:b" both reduce to a_b, so only the hex part keeps the files apart. Without it the
  // second mission would overwrite the first one's deny rules.
  auto first = build_extra_roots_settings_config("a/b", {"/work/lib"});
  auto second = build_extra_roots_settings_config("a:b", {"/data"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(vorn::test::read_file_text(*first).find("//data"), std::string::npos);
  EXPECT_NE(vorn::test::read_file_text(*first).find("Edit(//work/lib/**)"), std::string::npos);
  EXPECT_NE(vorn::test::read_file_text(*second).find("Edit(//data/**)"), std::string::npos);
  // The same id twice, too.
  auto third = build_extra_roots_settings_config("a/b", {"/work/lib"});
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*first, *third);
  EXPECT_EQ(entries(folder()).size(), 3u);
}

TEST_F(ExtraRootsSettingsFile, AnOpenedUpFolderIsClosedAgain) {
  // The mode given at creation is narrowed by the umask, so the chmod that follows is what makes
  // the folder open to everyone.
  fs::create_directory(folder());
  ::chmod(folder().c_str(), 0777);
  ASSERT_TRUE(build_extra_roots_settings_config("m", {"/work/lib"}).has_value());
  // An existing folder is not taken as it is: its mode is set back to 0700 as part of the write.
  EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(ExtraRootsSettingsFile, ALinkInPlaceOfTheFolderIsNotFollowed) {
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directory(elsewhere);
  // The link's target is a real, writable folder, so the refusal comes from the link itself and
  // not from a failing write.
  fs::create_directory_symlink(elsewhere, folder());
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  EXPECT_FALSE(build_extra_roots_settings_config("m", {"/work/lib"}).has_value());
  // Nothing may have been written through the link before it was refused.
  EXPECT_TRUE(entries(elsewhere).empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              std::string("WARN|") + TARGET +
                              "|build_extra_roots_settings_config: failed to write " +
                              (folder() / "vorn-extra-roots-settings-m.json").string() +
                              ": Operation not permitted (os error 1)"}));
}

TEST_F(ExtraRootsSettingsFile, AFolderThatCannotBeMadeGivesAWarningAndNoFile) {
  // A regular file takes the folder's name, which leads to ENOTDIR, number 20 on Linux.
  vorn::test::write_file_text(folder(), "not a folder");
  LogCapture logs;
  EXPECT_FALSE(build_extra_roots_settings_config("m", {"/work/lib"}).has_value());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN|build_extra_roots_settings_config: failed to write " +
                              (folder() / "vorn-extra-roots-settings-m.json").string() +
                              ": Not a directory (os error 20)"}));
}

TEST_F(ExtraRootsSettingsFile, ARootThatIsNotUtf8GetsNoFile) {
  LogCapture logs;
  // JSON text has to be UTF-8. One bad root cancels the whole file, since a file holding only the
  // first root's rules would leave the second without any.
  EXPECT_FALSE(build_extra_roots_settings_config("m", {"/work/lib", "/data/\xFF"}).has_value());
  EXPECT_TRUE(entries(folder()).empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  // Only the start of the line is compared, so the wording of the reason stays open.
  EXPECT_EQ(logs.lines()[0].rfind("WARN|build_extra_roots_settings_config: failed to write " +
                                      (folder() / "vorn-extra-roots-settings-m.json").string() + ": ",
                                  0),
            0u)
      << logs.lines()[0];
}

TEST(ExtraRootsSettingsFolder, WithoutAnAbsoluteRuntimeFolderTheUsersTmpFolderIsUsed) {
  // A relative value is treated as if the variable were not set, so the file does not end up below
  // the current folder.
  ScopedEnv env("XDG_RUNTIME_DIR", std::string("relative/run"));
  auto path = build_extra_roots_settings_config("fallback-check", {"/work/lib"});
  ASSERT_TRUE(path.has_value());
  // The effective user id is part of the name, so users who share /tmp get separate folders.
  const fs::path expected_folder = fs::path("/tmp") / ("vorn-" + std::to_string(::geteuid()));
  EXPECT_EQ(path->parent_path(), expected_folder);
  EXPECT_EQ(mode_of(expected_folder), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  // This file lies outside any TempDir, so the test has to remove it itself. The folder stays, as
  // it may hold other files of the same user.
  fs::remove(*path);
}

}  // namespace
