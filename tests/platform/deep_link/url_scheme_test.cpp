// test-labels: integ
// Registering the "vorn" URL scheme for the user: the desktop entry that
// desktop-file-validate accepts, the default handler that GIO then reports,
// a mimeapps list whose other lines survive, and the quoting of odd program
// paths in the entry's command.
#include "platform/deep_link/url_scheme.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/process_census.hpp"
#include "support/shell_driver.hpp"
#include "support/temp_files.hpp"

namespace vorn::platform::deep_link {
namespace {

namespace fs = std::filesystem;

using test::read_file_text;
// Within this namespace the name hides the write() of unistd.h, so the plain calls below put text
// into a path, not bytes into a descriptor.
constexpr auto write = test::write_file_text;

// Each test registers into its own temporary home. What register_vorn() writes under target_ is
// what the outside tools started by run() read back, because both point at the same data and
// config folders, so the real associations of the user running the tests play no part.
class UrlScheme : public test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // These paths must match XDG_DATA_HOME and XDG_CONFIG_HOME in run(). If one moves alone, gio
    // looks where nothing was registered.
    target_ = UrlSchemeTarget{home_ / "data" / "applications", home_ / "config" / "mimeapps.list"};
  }

  // GIO ignores an entry whose program does not exist: a small script
  // stands in for the program, and writes down the arguments it got.
  fs::path make_program(const fs::path& program) {
    // The bar after each argument shows where it ended: one argument "a b" leaves "a b|", two
    // leave "a|b|".
    write(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen().string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  fs::path seen() const { return home_ / "seen.txt"; }

  // The default program need not exist for the registration to succeed; the tests of the list
  // never create it.
  Result<void> register_vorn(std::optional<fs::path> program = std::nullopt) {
    return register_url_schemes({"vorn"}, program.value_or(home_ / "bin" / "vorn-studio"), "com.vorn.app", "Vorn",
                                target_);
  }

  // Runs a program with the user's folders pointing into the test's home.
  RunOutput run(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    // Both system-wide search paths lead to a folder no test creates, so an association installed
    // on the machine cannot answer in place of the one under test.
    o.env = {{"HOME", home_.string()},
             {"XDG_DATA_HOME", (home_ / "data").string()},
             {"XDG_CONFIG_HOME", (home_ / "config").string()},
             {"XDG_DATA_DIRS", (home_ / "none").string()},
             {"XDG_CONFIG_DIRS", (home_ / "none").string()}};
    RunOptions r;
    r.timeout = std::chrono::seconds(30);
    auto out = run_and_collect(std::move(o), r);
    // A failed run is recorded here and an empty output returned, so the caller carries on to its
    // own checks.
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : RunOutput{};
  }

  test::TempDir tmp_;
  // Initialised from tmp_, which therefore has to stay declared above it.
  const fs::path home_ = tmp_.path;
  UrlSchemeTarget target_;
};

TEST_F(UrlScheme, WritesAnEntryThatDesktopToolsAcceptAndGioNamesAsTheHandler) {
  const fs::path program = make_program(home_ / "bin" / "vorn-studio");
  ASSERT_TRUE(register_vorn());
  const fs::path entry = target_.applications_dir / "com.vorn.app.desktop";
  // The whole text is compared, so a changed key order fails too. %u is where a launcher puts the
  // one link, and NoDisplay keeps the entry out of menus.
  EXPECT_EQ(read_file_text(entry), "[Desktop Entry]\nType=Application\nName=Vorn\nExec=" + program.string() +
                              " %u\nNoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/vorn;\n");
  // No list existed before, so this one starts directly with the group, without a blank line.
  EXPECT_EQ(read_file_text(target_.mimeapps_list), "[Default Applications]\nx-scheme-handler/vorn=com.vorn.app.desktop\n");

  auto valid = run({"desktop-file-validate", entry.string()});
  EXPECT_TRUE(valid.status.success()) << valid.stdout_bytes << valid.stderr_bytes;
  auto gio = run({"gio", "mime", "x-scheme-handler/vorn"});
  EXPECT_TRUE(gio.status.success()) << gio.stderr_bytes;
  // gio prints curly quotes around the type. The match needs its English wording; a translated
  // message would fail here.
  EXPECT_NE(gio.stdout_bytes.find("Default application for \u201cx-scheme-handler/vorn\u201d: com.vorn.app.desktop"),
            std::string::npos)
      << gio.stdout_bytes;
}

TEST_F(UrlScheme, KeepsTheRestOfTheMimeappsListAndReplacesAnOldHandler) {
  // The scheme appears twice, once with spaces around the equals sign. Both lines must give way to
  // a single new one, while the comment, the blank lines and the other groups stay where they are.
  const std::string before =
      "# my associations\n"
      "[Added Associations]\n"
      "text/plain=gedit.desktop;\n"
      "\n"
      "[Default Applications]\n"
      "x-scheme-handler/http=firefox.desktop\n"
      "x-scheme-handler/vorn = old-vorn.desktop\n"
      "x-scheme-handler/vorn=older.desktop\n"
      "\n"
      "[Removed Associations]\n"
      "image/png=gimp.desktop;\n";
  write(target_.mimeapps_list, before);
  ASSERT_TRUE(register_vorn());
  const std::string after = read_file_text(target_.mimeapps_list);
  EXPECT_EQ(after,
            "# my associations\n"
            "[Added Associations]\n"
            "text/plain=gedit.desktop;\n"
            "\n"
            "[Default Applications]\n"
            "x-scheme-handler/http=firefox.desktop\n"
            "x-scheme-handler/vorn=com.vorn.app.desktop\n"
            "\n"
            "[Removed Associations]\n"
            "image/png=gimp.desktop;\n");

  // Again: nothing changes, not even the file's identity.
  auto inode = [&] {
    struct stat st {};
    ::stat(target_.mimeapps_list.c_str(), &st);
    return st.st_ino;
  };
  // Replacing the list by renaming a new file over it would normally change this number, even with
  // equal text.
  auto first = inode();
  ASSERT_TRUE(register_vorn());
  EXPECT_EQ(read_file_text(target_.mimeapps_list), after);
  EXPECT_EQ(inode(), first);

  // A list without the defaults group gets one at its end.
  write(target_.mimeapps_list, "[Added Associations]\ntext/plain=gedit.desktop;");
  ASSERT_TRUE(register_vorn());
  // The old last line had no line end. It has to be closed first, or the new group header would be
  // glued to "gedit.desktop;".
  EXPECT_EQ(read_file_text(target_.mimeapps_list),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/vorn=com.vorn.app.desktop\n");
  // A defaults group followed directly by another group gets the key inside it.
  write(target_.mimeapps_list, "[Default Applications]\na/b=c.desktop\n[Removed Associations]\nx=y\n");
  ASSERT_TRUE(register_vorn());
  // Appending at the end of the file would have put the key under [Removed Associations].
  EXPECT_EQ(read_file_text(target_.mimeapps_list),
            "[Default Applications]\na/b=c.desktop\nx-scheme-handler/vorn=com.vorn.app.desktop\n"
            "[Removed Associations]\nx=y\n");
}

TEST_F(UrlScheme, ALinkedMimeappsListIsUpdatedWhereItLives) {
  const fs::path real = home_ / "dotfiles" / "mimeapps.list";
  write(real, "[Default Applications]\n");
  // Creating a link does not create the folders above it, and nothing has been registered yet to
  // make them.
  fs::create_directories(target_.mimeapps_list.parent_path());
  fs::create_symlink(real, target_.mimeapps_list);
  ASSERT_TRUE(register_vorn());
  // Renaming a new file over the link's path would turn the link into a plain file and leave the
  // real list without the handler.
  EXPECT_TRUE(fs::is_symlink(target_.mimeapps_list));
  EXPECT_EQ(read_file_text(real), "[Default Applications]\nx-scheme-handler/vorn=com.vorn.app.desktop\n");
}

TEST_F(UrlScheme, OddProgramPathsAreQuotedSoGioStartsTheRightProgram) {
  // A program whose path needs every kind of escape; GIO must start it with
  // the link as its one argument. (GIO checks that the program exists before
  // it undoes "%%", so a percent sign is covered by the table below only.)
  const fs::path dir = home_ / "odd dir $HOME `x` \\ \"q\" (1);#";
  fs::create_directories(dir);
  const fs::path program = make_program(dir / "vorn studio");
  ASSERT_TRUE(register_vorn(program));
  auto valid = run({"desktop-file-validate", (target_.applications_dir / "com.vorn.app.desktop").string()});
  EXPECT_TRUE(valid.status.success()) << valid.stdout_bytes << valid.stderr_bytes;
  auto opened = run({"gio", "open", "vorn://mission/42?x=1"});
  EXPECT_TRUE(opened.status.success()) << opened.stderr_bytes;
  // gio may return before the program has run. The shell creates the file before printf fills it,
  // so the wait is for text and not just for the file to exist.
  ASSERT_TRUE(test::wait_until([&] { return !read_file_text(seen()).empty(); }, std::chrono::seconds(20)));
  // A single bar, at the end, proves that the link arrived whole as the only argument.
  EXPECT_EQ(read_file_text(seen()), "vorn://mission/42?x=1|");
}

// Two layers of escaping add up. Quoting puts a backslash before a dollar sign, a quote or a
// backslash, and the entry's string format then doubles every backslash: a dollar sign ends up
// behind two, and one backslash becomes four. A percent sign is doubled without needing quotes,
// and an empty argument becomes a pair of quotes so that it does not vanish.
TEST(DesktopExecArgument, QuotesAndEscapes) {
  const std::map<std::string, std::string> cases{
      {"/usr/bin/vorn", "/usr/bin/vorn"},
      {"/a b/vorn", "\"/a b/vorn\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/v", "/100%%/v"},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(desktop_exec_argument(in), out) << in;
}

TEST(UrlSchemeRefusals, BadSchemesProgramsAndFoldersAreErrors) {
  // The folder must not exist beforehand: the check after the refusals uses it to show that they
  // came before anything was written.
  UrlSchemeTarget t{"/tmp/never-written/applications", "/tmp/never-written/mimeapps.list"};
  // In turn: empty, starting with a digit, holding a space, holding a colon, and holding a letter
  // outside ASCII.
  for (std::string scheme : {"", "1vorn", "vo rn", "vorn:", "vörn"})
    EXPECT_FALSE(register_url_schemes({scheme}, "/opt/v", "com.vorn.app", "Vorn", t)) << scheme;
  EXPECT_FALSE(register_url_schemes({"vorn"}, "relative/v", "com.vorn.app", "Vorn", t));
  // Written as it is, the line break would end the command and begin a second Exec line in the
  // entry.
  EXPECT_FALSE(register_url_schemes({"vorn"}, "/opt/a\nExec=evil", "com.vorn.app", "Vorn", t));
  // The id becomes the entry's file name, so this one would land a folder above the applications
  // folder.
  EXPECT_FALSE(register_url_schemes({"vorn"}, "/opt/v", "../x", "Vorn", t));
  EXPECT_FALSE(fs::exists("/tmp/never-written"));

  // Stands in for the process environment. The lookup keeps its own copy of the variables, and it
  // tells a missing one (no value) from one set to an empty string.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // An empty XDG_DATA_HOME counts as unset, so both folders fall back to their places under HOME.
  auto from_home = user_url_scheme_target(env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}));
  ASSERT_TRUE(from_home);
  EXPECT_EQ(from_home->applications_dir, "/home/u/.local/share/applications");
  EXPECT_EQ(from_home->mimeapps_list, "/home/u/.config/mimeapps.list");
  // With both XDG folders given, HOME is not needed.
  auto from_xdg = user_url_scheme_target(env({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}));
  ASSERT_TRUE(from_xdg);
  EXPECT_EQ(from_xdg->applications_dir, "/d/applications");
  EXPECT_EQ(from_xdg->mimeapps_list, "/c/mimeapps.list");
  EXPECT_FALSE(user_url_scheme_target(env({})));
  EXPECT_FALSE(user_url_scheme_target(env({{"HOME", "relative"}})));
}

}  // namespace
}  // namespace vorn::platform::deep_link
