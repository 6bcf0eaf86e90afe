// test-labels: integ
#include "commands/fs/file_commands.hpp"
#include "platform/nofollow_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "commands/brain/config/project_registry.hpp"
#include "commands/git/repo_commands.hpp"
#include "commands/git/runner.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"
#include "support/project_test_env.hpp"

namespace gfs = vorn::commands::fs;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// One open project at <tmp>/proj, and a folder outside it.
struct Project {
  // Declared first so that it is destroyed last, after the registry that names a folder inside it.
  TempDir tmp;
  vorn::ProjectRegistry reg;
  // Both are kept as plain strings, because the tests build paths and expected error texts from
  // them by concatenation.
  std::string root, outside;
  // The project is put straight into the registry under its lock, without the register command, so
  // the root starts out empty and ReadDir can expect an exact listing.
  Project() {
    root = (tmp.path / "proj").string();
    outside = (tmp.path / "outside").string();
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    auto l = reg.inner.lock();
    (*l)->open.push_back({"id", root, std::nullopt});
  }
  // Joins without normalizing, so the result matches the path in an error message character for
  // character.
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

// Creates or empties the file, then brings it to exactly the given size. It returns void because
// the ASSERT macros leave the function with a plain return.
void make_sized(const std::string& path, off_t size, char fill = 'a') {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  if (fill == '\0') {
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: reads as zero bytes
  } else {
    // Writes in chunks of 1048576 bytes, with the last one cut to what is left: 25000000 bytes
    // take 23 full chunks and one of 882752.
    std::string chunk(1 << 20, fill);
    off_t left = size;
    while (left > 0) {
      auto n = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(chunk.size())));
      ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
      left -= static_cast<off_t>(n);
    }
  }
  ::close(fd);
}

// The outer refusal wraps the error from the last root tried. The count is fixed at 1, so this
// fits only tests with a single open project.
std::string outside_text(const Project& p, const std::string& path, const std::string& last) {
  return "access denied: '" + path + "' is outside every registered project root (1 checked) — last error: " + last;
}

}  // namespace

// The ceiling itself is allowed and one byte more is refused. Sparse files of zero bytes serve
// here because NUL is valid UTF-8 and so passes the strict text check.
TEST(FileReads, TextCeilingIsTwentyMillionBytes) {
  Project p;
  make_sized(p.at("exact.txt"), 20000000, '\0');
  make_sized(p.at("over.txt"), 20000001, '\0');
  auto exact = gfs::read_text_file(p.at("exact.txt"), p.reg);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 20000000u);
  auto over = gfs::read_text_file(p.at("over.txt"), p.reg);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "read_text_file: '" + p.at("over.txt") + "' is 20000001 bytes, over the 20000000 byte read ceiling");
  // Without a limit read_file applies the same ceiling as read_text_file, and only the command
  // name in the message differs. With a limit it truncates instead, as the tests below show.
  auto over_plain = gfs::read_file(p.at("over.txt"), std::nullopt, p.reg);
  ASSERT_FALSE(over_plain);
  EXPECT_EQ(over_plain.error(),
            "read_file: '" + p.at("over.txt") + "' is 20000001 bytes, over the 20000000 byte read ceiling");
}

TEST(FileReads, MaxBytesTruncatesWithTheNote) {
  Project p;
  write_file_text(p.at("ten.txt"), "0123456789");
  write_file_text(p.at("empty.txt"), "");
  // The note appears only when the file is longer than the limit. Limits 10 and 11 on ten bytes
  // add nothing, 4 keeps "0123", and 0 leaves the note alone. An empty file with limit 0 has
  // nothing cut off, so it gets no note.
  struct Case {
    std::string file;
    std::optional<std::uint64_t> max;
    std::string expected;
  } cases[] = {
      {"ten.txt", 0, "\n\n[TRUNCATED: showing first 0 of 10 bytes]"},
      {"ten.txt", 4, "0123\n\n[TRUNCATED: showing first 4 of 10 bytes]"},
      {"ten.txt", 10, "0123456789"},
      {"ten.txt", 11, "0123456789"},
      {"ten.txt", std::nullopt, "0123456789"},
      {"empty.txt", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = gfs::read_file(p.at(c.file), c.max, p.reg);
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// A limit of 30000000 does not lift the ceiling: of 25000000 bytes the first 20000000 come back,
// and the note reports that number and not the requested one.
TEST(FileReads, MaxBytesAboveTheCeilingIsCappedAtIt) {
  Project p;
  make_sized(p.at("big.txt"), 25000000, 'z');
  auto r = gfs::read_file(p.at("big.txt"), 30000000, p.reg);
  ASSERT_TRUE(r) << r.error();
  const std::string note = "\n\n[TRUNCATED: showing first 20000000 of 25000000 bytes]";
  ASSERT_EQ(r->size(), 20000000u + note.size());
  EXPECT_EQ(r->substr(20000000), note);
  // The first byte that is not 'z' must be the newline that opens the note, which proves the
  // 20000000 bytes before it are intact.
  EXPECT_EQ(r->find_first_not_of('z'), 20000000u);
}

TEST(FileReads, Latin1TextIsRefusedStrictlyAndReplacedWhenTruncated) {
  Project p;
  // Ten bytes in all. 0xE9 and 0xE8 would each open a three-byte sequence in UTF-8, but plain
  // ASCII follows them, so neither is valid.
  write_file_text(p.at("latin1.txt"), "caf\xE9 cr\xE8me");
  auto strict = gfs::read_file(p.at("latin1.txt"), std::nullopt, p.reg);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "read_file failed for '" + p.at("latin1.txt") + "': stream did not contain valid UTF-8");
  auto text = gfs::read_text_file(p.at("latin1.txt"), p.reg);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "read_text_file failed for '" + p.at("latin1.txt") + "': stream did not contain valid UTF-8");
  // The limit of 9 drops only the last "e". A truncated read replaces each bad byte with U+FFFD,
  // encoded as EF BF BD, where a full read fails.
  auto lossy = gfs::read_file(p.at("latin1.txt"), 9, p.reg);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(*lossy, "caf\xEF\xBF\xBD cr\xEF\xBF\xBDm\n\n[TRUNCATED: showing first 9 of 10 bytes]");
  // A character cut at the limit becomes one replacement character.
  write_file_text(p.at("utf8.txt"), "ab\xE2\x82\xAC");
  // "ab" and the three-byte euro sign make 5 bytes. Four of them leave E2 82, an unfinished
  // character, which must become one replacement and not two.
  auto cut = gfs::read_file(p.at("utf8.txt"), 4, p.reg);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "ab\xEF\xBF\xBD\n\n[TRUNCATED: showing first 4 of 5 bytes]");
}

TEST(FileReads, Base64CeilingAndEncoding) {
  Project p;
  make_sized(p.at("exact.bin"), 8000000, '\0');
  make_sized(p.at("over.bin"), 8000001, '\0');
  // The explicit length of 5 is needed because the data begins with a NUL, which would otherwise
  // end the literal at once.
  write_file_text(p.at("small.bin"), std::string("\x00\xFF\x10hi", 5));
  write_file_text(p.at("empty.bin"), "");
  auto exact = gfs::read_file_base64(p.at("exact.bin"), p.reg);
  ASSERT_TRUE(exact);
  // 8000000 bytes are 2666666 full groups of three with 2 bytes over. The full groups give
  // 10666664 characters and the padded last group adds 4.
  EXPECT_EQ(exact->size(), 8000000u / 3 * 4 + 4);
  auto over = gfs::read_file_base64(p.at("over.bin"), p.reg);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "read_file_base64: '" + p.at("over.bin") + "' is 8000001 bytes, over the 8000000 byte read ceiling");
  // 00 FF 10 encodes to "AP8Q". The two bytes left, "hi", give "aGk" and one padding sign.
  EXPECT_EQ(*gfs::read_file_base64(p.at("small.bin"), p.reg), "AP8QaGk=");
  EXPECT_EQ(*gfs::read_file_base64(p.at("empty.bin"), p.reg), "");
}

// The two failures come from different steps, as their texts show. A missing file fails when its
// metadata is read, while a folder gets past that and fails at the read itself.
TEST(FileReads, MissingFilesAndFoldersFailWithTheirTexts) {
  Project p;
  auto missing = gfs::read_file(p.at("missing.txt"), std::nullopt, p.reg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "read_file: metadata failed for '" + p.at("missing.txt") + "': No such file or directory");
  auto folder = gfs::read_text_file(p.root, p.reg);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read_text_file failed for '" + p.root + "': Is a directory");
}

// Two kinds of refusal are told apart: a path that lies outside as written "is outside" the root,
// and one that lies inside but follows a link out "resolves outside" it.
TEST(FileReads, OutsideTheRootsAndThroughLinksIsRefused) {
  Project p;
  write_file_text(p.outside + "/secret.txt", "secret");
  std::filesystem::create_symlink(p.outside + "/secret.txt", p.at("link.txt"));
  auto outside = gfs::read_file(p.outside + "/secret.txt", std::nullopt, p.reg);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), outside_text(p, p.outside + "/secret.txt",
                                          "access denied: path '" + p.outside +
                                              "/secret.txt' is outside project root '" + p.root + "'"));
  auto through_link = gfs::read_file(p.at("link.txt"), std::nullopt, p.reg);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(),
            outside_text(p, p.at("link.txt"),
                         "access denied: path '" + p.at("link.txt") + "' resolves outside project root '" + p.root + "'"));
  EXPECT_FALSE(gfs::read_file_base64(p.at("link.txt"), p.reg));
  // For the other commands only the refusal is checked. The write must also leave no new file
  // behind.
  EXPECT_FALSE(gfs::read_dir(p.outside, p.reg));
  EXPECT_FALSE(gfs::write_file(p.outside + "/new.txt", "x", p.reg));
  EXPECT_FALSE(std::filesystem::exists(p.outside + "/new.txt"));
}

TEST(ReadDir, FoldersFirstThenNamesByLowerCase) {
  Project p;
  write_file_text(p.at("b.txt"), "");
  write_file_text(p.at("A.txt"), "");
  std::filesystem::create_directory(p.at("src"));
  std::filesystem::create_directory(p.at("Docs"));
  // A link to a folder is listed as kind "file", so it sorts among the files and not with the
  // folders.
  std::filesystem::create_directory_symlink(p.at("src"), p.at("a-link"));
  write_file_text(p.at("\xC3\x89t\xC3\xA9.md"), "");  // "Été.md" sorts after ASCII letters
  // The trailing slash on the request must not show up as a double slash in the entry paths, which
  // the loop checks.
  auto listed = gfs::read_dir(p.root + "/", p.reg);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names, kinds;
  for (const auto& e : *listed) {
    names.push_back(e.name);
    kinds.push_back(e.kind);
    EXPECT_EQ(e.path, p.root + "/" + e.name);
  }
  // Names compare in lower case: "a-link" comes before "a.txt" because '-' is 0x2D and '.' is
  // 0x2E. The accented name starts with byte 0xC3, above every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "a-link", "A.txt", "b.txt", "\xC3\x89t\xC3\xA9.md"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"dir", "dir", "file", "file", "file", "file"}));
  // Pins the JSON key order of one entry: name, path, kind.
  EXPECT_EQ(vorn::ipc::to_json_text(std::vector<gfs::DirEntryInfo>{(*listed)[0]}),
            "[{\"name\":\"Docs\",\"path\":\"" + p.root + "/Docs\",\"kind\":\"dir\"}]");

  auto on_file = gfs::read_dir(p.at("b.txt"), p.reg);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error(), "read_dir failed for '" + p.at("b.txt") + "': Not a directory");
}

TEST(FileWrites, WriteAppendCreateAndRename) {
  Project p;
  // Neither "deep" nor "er" exists, so the write creates both. The accent and the CR LF must reach
  // the disk byte for byte, with no newline conversion.
  ASSERT_TRUE(gfs::write_file(p.at("deep/er/file.txt"), "h\xC3\xA9llo\r\n", p.reg));
  EXPECT_EQ(read_file_text(p.at("deep/er/file.txt")), "h\xC3\xA9llo\r\n");
  // The new text is 5 bytes and the old one 8, so leftover bytes would show if the file were not
  // truncated.
  ASSERT_TRUE(gfs::write_file(p.at("deep/er/file.txt"), "short", p.reg));
  EXPECT_EQ(read_file_text(p.at("deep/er/file.txt")), "short");

  ASSERT_TRUE(gfs::append_to_file(p.at("logs/run.log"), "one\n", p.reg));
  ASSERT_TRUE(gfs::append_to_file(p.at("logs/run.log"), "two\n", p.reg));
  EXPECT_EQ(read_file_text(p.at("logs/run.log")), "one\ntwo\n");

  // Creating a file that already exists succeeds and keeps its content, unlike a write.
  ASSERT_TRUE(gfs::fs_create_file(p.at("deep/er/file.txt"), p.reg));
  EXPECT_EQ(read_file_text(p.at("deep/er/file.txt")), "short");
  ASSERT_TRUE(gfs::fs_create_file(p.at("new/empty.txt"), p.reg));
  EXPECT_EQ(std::filesystem::file_size(p.at("new/empty.txt")), 0u);

  ASSERT_TRUE(gfs::fs_create_dir(p.at("made/a/b"), p.reg));
  // A second call on the same folder succeeds as well, so callers need not check for it first.
  // Only a file in its place is an error.
  ASSERT_TRUE(gfs::fs_create_dir(p.at("made/a/b"), p.reg));
  EXPECT_TRUE(std::filesystem::is_directory(p.at("made/a/b")));
  auto over_file = gfs::fs_create_dir(p.at("new/empty.txt"), p.reg);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error(), "fs_create_dir failed for '" + p.at("new/empty.txt") + "': Not a directory");

  // A rename does not create missing parent folders, in contrast to write, append and create. The
  // missing folder must still be missing afterwards.
  auto no_parent = gfs::fs_rename(p.at("new/empty.txt"), p.at("nowhere/x.txt"), p.reg);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "fs_rename failed '" + p.at("new/empty.txt") + "' -> '" + p.at("nowhere/x.txt") +
                                   "': No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(p.at("nowhere")));
  // An existing file at the destination is replaced: "new/empty.txt" takes over the text and the
  // old name disappears.
  ASSERT_TRUE(gfs::fs_rename(p.at("deep/er/file.txt"), p.at("new/empty.txt"), p.reg));
  EXPECT_EQ(read_file_text(p.at("new/empty.txt")), "short");
  EXPECT_FALSE(std::filesystem::exists(p.at("deep/er/file.txt")));
}

TEST(FileWrites, LinksCannotRedirectAWrite) {
  Project p;
  // A dangling link inside the root that names a file outside it.
  std::filesystem::create_symlink(p.outside + "/planted.txt", p.at("dangling"));
  // Opening a link without following it fails with this system message, so the file the link names
  // is never created.
  auto through_dangling = gfs::write_file(p.at("dangling"), "x", p.reg);
  ASSERT_FALSE(through_dangling);
  EXPECT_EQ(through_dangling.error(),
            "write_file failed for '" + p.at("dangling") + "': Too many levels of symbolic links");
  EXPECT_FALSE(gfs::append_to_file(p.at("dangling"), "x", p.reg));
  EXPECT_FALSE(std::filesystem::exists(p.outside + "/planted.txt"));

  // A folder swapped for a link after the guard resolved the path: the
  // write still refuses to pass through the link.
  std::filesystem::create_directory(p.at("work"));
  // The end state is what counts here: the name "work" now leads outside the root.
  std::filesystem::remove(p.at("work"));
  std::filesystem::create_directory_symlink(p.outside, p.at("work"));
  // These calls go straight to the platform layer, past the registry check, to prove that it
  // refuses links in the middle of a path by itself. Open, create and remove are each tried.
  auto opened = vorn::platform::nofollow::open_file(p.at("work/x.txt"),
                                                    vorn::platform::nofollow::OpenMode::WriteTruncate);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(vorn::platform::nofollow::create_dir_all(p.at("work/sub")));
  EXPECT_FALSE(vorn::platform::nofollow::remove_tree(p.at("work/anything")));
  // One look at the outside folder covers all three calls above, since none may have left anything
  // in it.
  EXPECT_TRUE(std::filesystem::is_empty(p.outside));
}

TEST(FileRemove, TreesFilesLinksAndRoots) {
  Project p;
  ASSERT_TRUE(gfs::write_file(p.at("tree/a/b/c.txt"), "c", p.reg));
  // The tree contains a link to the outside folder. Removal must delete the link itself and not
  // descend through it, or keep.txt would be lost.
  std::filesystem::create_symlink(p.outside, p.at("tree/a/out-link"));
  write_file_text(p.outside + "/keep.txt", "keep");
  ASSERT_TRUE(gfs::fs_remove(p.at("tree"), p.reg));
  EXPECT_FALSE(std::filesystem::exists(p.at("tree")));
  EXPECT_EQ(read_file_text(p.outside + "/keep.txt"), "keep");

  // A link inside pointing inside: the link goes, its target stays.
  write_file_text(p.at("target.txt"), "t");
  std::filesystem::create_symlink(p.at("target.txt"), p.at("alias.txt"));
  ASSERT_TRUE(gfs::fs_remove(p.at("alias.txt"), p.reg));
  EXPECT_FALSE(std::filesystem::is_symlink(p.at("alias.txt")));
  EXPECT_EQ(read_file_text(p.at("target.txt")), "t");

  // A link leading out is refused, and its target stays.
  std::filesystem::create_symlink(p.outside + "/keep.txt", p.at("out.txt"));
  EXPECT_FALSE(gfs::fs_remove(p.at("out.txt"), p.reg));
  EXPECT_TRUE(std::filesystem::exists(p.outside + "/keep.txt"));

  ASSERT_TRUE(gfs::fs_remove(p.at("target.txt"), p.reg));
  EXPECT_FALSE(std::filesystem::exists(p.at("target.txt")));

  // A trailing slash or "/." does not disguise the root: each form is refused, and the message
  // names the plain root.
  for (const auto& root_form : {p.root, p.root + "/", p.root + "/."}) {
    auto root = gfs::fs_remove(root_form, p.reg);
    ASSERT_FALSE(root) << root_form;
    EXPECT_EQ(root.error(),
              "fs_remove: '" + p.root + "' is the root of an open project or holds one, and cannot be removed");
  }
  EXPECT_TRUE(std::filesystem::is_directory(p.root));

  auto missing = gfs::fs_remove(p.at("missing"), p.reg);
  ASSERT_FALSE(missing);
  // Something that does not exist is reported by the file branch of the removal, as the word in
  // brackets shows.
  EXPECT_EQ(missing.error(), "fs_remove (file) failed for '" + p.at("missing") + "': No such file or directory");
}

// The folder to remove is not a root itself but has one two levels below the first, so the check
// must look at what a folder contains as well as at its own path.
TEST(FileRemove, AFolderHoldingAnotherProjectRootIsKept) {
  Project p;
  std::filesystem::create_directories(p.at("nested/inner"));
  {
    // The block lets go of the lock before fs_remove is handed the same registry.
    auto l = p.reg.inner.lock();
    (*l)->open.push_back({"inner", p.at("nested/inner"), std::nullopt});
  }
  auto r = gfs::fs_remove(p.at("nested"), p.reg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(p.at("nested/inner")));
}

TEST(Folders, ProjectRootCwdAndGitRoot) {
  // This lookup reads a ProjectState, separate from the registry the file commands use, and
  // returns the stored root as it stands: "/somewhere" need not exist.
  vorn::ProjectState state;
  EXPECT_EQ(*gfs::get_project_root(state), "");
  **state.root.lock() = "/somewhere";
  EXPECT_EQ(*gfs::get_project_root(state), "/somewhere");

  TempDir tmp;
  auto repo = tmp.path / "repo";
  std::filesystem::create_directories(repo / "src" / "deep");
  namespace vgit = vorn::commands::git;
  ASSERT_EQ(vgit::run_git(repo, {"init", "-q", "-b", "main"})->status.code, 0);
  // The name and address are passed on the command line, so the commit does not depend on the
  // user's git settings. The worktree added next needs a commit to check out.
  ASSERT_EQ(vgit::run_git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m",
                                "x"})
                ->status.code,
            0);
  ASSERT_EQ(vgit::run_git(repo, {"worktree", "add", "-q", (tmp.path / "wt").string()})->status.code, 0);
  std::filesystem::create_directories(tmp.path / "wt" / "inner");
  std::filesystem::create_directories(tmp.path / "plain");

  // The working directory belongs to the whole process, so it is kept here and put back below,
  // before the temporary folder under it is deleted.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(repo / "src" / "deep");
  EXPECT_EQ(*gfs::get_cwd(), (repo / "src" / "deep").string());
  // The search climbs from "src/deep" through its parents until it finds the folder that holds
  // ".git".
  EXPECT_EQ(*gfs::find_git_root(), repo.string());
  std::filesystem::current_path(tmp.path / "wt" / "inner");  // ".git" is a file there
  EXPECT_EQ(*gfs::find_git_root(), (tmp.path / "wt").string());
  std::filesystem::current_path(tmp.path / "plain");  // no repository up to "/"
  // With no repository found, the result is the working directory itself and not an error.
  EXPECT_EQ(*gfs::find_git_root(), (tmp.path / "plain").string());
  std::filesystem::current_path(old_cwd);
  // Every git process started above must have ended and been waited for.
  EXPECT_TRUE(vorn::test::no_child_left());
}

TEST(FileRename, TheRootOfAnOpenProjectOrAFolderHoldingOneStays) {
  Project p;
  // This folder lies beside the first project, not in it, and becomes an open root of its own
  // below. Moves between the two are therefore within allowed places, and only the rule about
  // roots can refuse them.
  const std::string second = p.tmp.str() + "/second";
  std::filesystem::create_directories(second);
  std::filesystem::create_directories(p.at("nested/inner"));
  std::filesystem::create_directories(p.at("empty"));
  {
    auto l = p.reg.inner.lock();
    (*l)->open.push_back({"second", second, std::nullopt});
    (*l)->open.push_back({"inner", p.at("nested/inner"), std::nullopt});
  }
  // Builds the expected text from the place that blocks the rename, which may be the source or the
  // destination.
  auto refusal = [](const std::string& place) {
    return "fs_rename: '" + place + "' is the root of an open project or holds one, and cannot be renamed";
  };
  // Holds the place the error must name, which can differ from the path given: second + "/" is
  // reported without its slash, and in the last row the destination is named because replacing it
  // would remove a root.
  struct Case {
    std::string from, to, refused_place;
  } cases[] = {
      {second, p.at("moved-root"), second},                      // a root moved into another project
      {second + "/", p.at("moved-root"), second},
      {p.at("nested"), p.at("moved-nest"), p.at("nested")},      // a folder holding a root
      {p.at("nested/inner"), p.at("moved-inner"), p.at("nested/inner")},
      {p.at("empty"), second, second},                           // an empty root replaced
  };
  for (const auto& c : cases) {
    auto r = gfs::fs_rename(c.from, c.to, p.reg);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error(), refusal(c.refused_place));
  }
  // Refused renames must leave every folder where it was, with nothing created at the destination.
  EXPECT_TRUE(std::filesystem::is_directory(second));
  EXPECT_TRUE(std::filesystem::is_directory(p.at("nested/inner")));
  EXPECT_TRUE(std::filesystem::is_directory(p.at("empty")));
  EXPECT_FALSE(std::filesystem::exists(p.at("moved-root")));
  // A plain folder beside them still moves.
  ASSERT_TRUE(gfs::fs_rename(p.at("empty"), p.at("moved-empty"), p.reg));
  EXPECT_TRUE(std::filesystem::is_directory(p.at("moved-empty")));
}

// Cut at the NUL the path names inside.txt, but read in full its ".." steps lead to outside/x.
// Each command must refuse it before using either meaning, and fs_rename must check both of its
// arguments.
TEST(FileCommands, APathWithANulIsRefused) {
  Project p;
  write_file_text(p.at("inside.txt"), "inside");
  write_file_text(p.outside + "/x", "outside");
  // The NUL is added as a one-character string, since inside a literal it would end the text
  // there.
  const std::string with_nul = p.at("inside.txt") + std::string(1, '\0') + "/../../outside/x";
  const std::string text = "invalid path: '" + p.at("inside.txt") + "\\0/../../outside/x' contains a NUL character";
  EXPECT_EQ(gfs::read_file(with_nul, std::nullopt, p.reg).error(), text);
  EXPECT_EQ(gfs::read_text_file(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::read_file_base64(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::read_dir(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::write_file(with_nul, "w", p.reg).error(), text);
  EXPECT_EQ(gfs::append_to_file(with_nul, "a", p.reg).error(), text);
  EXPECT_EQ(gfs::fs_create_file(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::fs_create_dir(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::fs_remove(with_nul, p.reg).error(), text);
  EXPECT_EQ(gfs::fs_rename(with_nul, p.at("y"), p.reg).error(), text);
  EXPECT_EQ(gfs::fs_rename(p.at("inside.txt"), with_nul, p.reg).error(), text);
  // Both files the path could have meant must be unchanged after all the refused writes, removes
  // and renames.
  EXPECT_EQ(read_file_text(p.at("inside.txt")), "inside");
  EXPECT_EQ(read_file_text(p.outside + "/x"), "outside");
}

TEST(FileCommands, AFolderSwappedForALinkToTheOutsideIsNeverReached) {
  Project p;
  write_file_text(p.at("work/x.txt"), "inside");
  write_file_text(p.outside + "/x.txt", "outside");
  // The same path works before the swap, so the refusals below come from the link and not from the
  // path as written.
  ASSERT_EQ(*gfs::read_file(p.at("work/x.txt"), std::nullopt, p.reg), "inside");
  // The interface still holds "<root>/work/x.txt" when "work" becomes a link out.
  std::filesystem::remove_all(p.at("work"));
  std::filesystem::create_directory_symlink(p.outside, p.at("work"));
  const std::string given = p.at("work/x.txt");
  // The message repeats the path as it was given and does not reveal where the link leads.
  auto resolves_out = outside_text(p, given,
                                   "access denied: path '" + given + "' resolves outside project root '" + p.root + "'");
  EXPECT_EQ(gfs::read_file(given, std::nullopt, p.reg).error(), resolves_out);
  EXPECT_EQ(gfs::write_file(given, "w", p.reg).error(), resolves_out);
  EXPECT_EQ(gfs::append_to_file(given, "a", p.reg).error(), resolves_out);
  EXPECT_EQ(gfs::fs_remove(given, p.reg).error(), resolves_out);
  EXPECT_EQ(gfs::fs_rename(given, p.at("y.txt"), p.reg).error(), resolves_out);
  EXPECT_FALSE(gfs::fs_create_dir(p.at("work/sub"), p.reg));
  EXPECT_FALSE(gfs::fs_rename(p.at("nothing"), p.at("work/z.txt"), p.reg));
  // The outside file has the same name as the one asked for, so a write or remove that passed
  // through the link would change or delete it.
  EXPECT_EQ(read_file_text(p.outside + "/x.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(p.outside + "/sub"));

  // A link inside that leads inside: the command acts on the resolved place.
  std::filesystem::remove(p.at("work"));
  write_file_text(p.at("real/x.txt"), "real");
  std::filesystem::create_directory_symlink(p.at("real"), p.at("alias"));
  // A link that stays inside the root is followed: the text lands in real/x.txt, and the alias
  // must still be a link afterwards and not have been replaced by a folder.
  ASSERT_TRUE(gfs::write_file(p.at("alias/x.txt"), "through alias", p.reg));
  EXPECT_EQ(read_file_text(p.at("real/x.txt")), "through alias");
  EXPECT_TRUE(std::filesystem::is_symlink(p.at("alias")));
}

namespace {

// Fixture for the rules about repository data: an open project with a repository in "repo" that
// has one commit. Its base class adds the check for leftover processes around each test.
class GitData : public vorn::test::NoLeftoverProcesses {
 protected:
  // The base setup runs first, then the git configuration is isolated before the first git
  // command, so the user's own settings cannot affect the repository made here.
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    repo = p.at("repo");
    vorn::test::init_repo(repo);
    vorn::test::commit_file(repo, "a.txt", "a", "first");
  }
  // Takes the place after links are resolved, because that is the path the refusal names, even
  // when the caller used an alias.
  std::string refused(const std::string& resolved) const {
    return "access denied: path '" + resolved +
           "' is inside a repository's .git — file commands may read it but not change it";
  }
  // Builds the temporary project for each test; repo can only be set in SetUp, once this root
  // exists.
  Project p;
  std::string repo;
};

}  // namespace

// Git runs the command named by core.fsmonitor when it computes a status. A file command that
// could edit .git/config could therefore get a program started later, so both ways of changing it
// are tried.
TEST_F(GitData, TheFileCommandsCannotPlantAnFsmonitorInGitConfig) {
  const std::string marker = p.outside + "/fsmonitor-ran";
  const std::string config = repo + "/.git/config";
  // The original text is kept for two uses: the overwrite extends it so that the config stays
  // valid, and the final comparison proves nothing was changed.
  const std::string before = read_file_text(config);
  auto planted = gfs::append_to_file(config, "[core]\n\tfsmonitor = touch '" + marker + "'; false\n", p.reg);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), refused(config));
  auto replaced = gfs::write_file(config, before + "[core]\n\tfsmonitor = touch '" + marker + "'; false\n", p.reg);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), refused(config));
  EXPECT_EQ(read_file_text(config), before);

  // A real status call would run a planted command and create the marker file, so its absence
  // confirms the result in practice and not just by the error texts.
  ASSERT_TRUE(vorn::commands::git::git_status(repo, p.reg));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(GitData, NothingBelowADotGitChangesReadingStays) {
  // A worktree's ".git" is a file naming the repository's folder.
  vorn::test::git_ok(repo, {"worktree", "add", "-q", p.at("wt")});
  // Gives the git folder a second name without ".git" in it, so a check on the path as written
  // would miss it.
  std::filesystem::create_directory_symlink(repo + "/.git", p.at("git-alias"));
  write_file_text(p.at("loose/config"), "[core]\n");
  const std::string dot_git = repo + "/.git";
  const std::string hook = dot_git + "/hooks/pre-commit";
  const std::string head = read_file_text(dot_git + "/HEAD");

  using Op = std::function<vorn::Result<void>()>;
  // Each row wraps one command as a function, so that commands with different arguments share one
  // loop. The functions capture by reference and run while those variables are still in scope.
  struct Case {
    std::string what;
    Op op;
    // For a rename this is whichever end touches a .git: the source when the folder is moved away,
    // the destination when something is moved in. For git-alias/config it is repo/.git/config.
    std::string resolved;  // the place the refusal names
  } cases[] = {
      {"write a hook", [&] { return gfs::write_file(hook, "#!/bin/sh\n", p.reg); }, hook},
      {"append to HEAD", [&] { return gfs::append_to_file(dot_git + "/HEAD", "x", p.reg); }, dot_git + "/HEAD"},
      {"create a file", [&] { return gfs::fs_create_file(dot_git + "/info/new", p.reg); }, dot_git + "/info/new"},
      {"create a folder", [&] { return gfs::fs_create_dir(dot_git + "/refs/x", p.reg); }, dot_git + "/refs/x"},
      {"remove HEAD", [&] { return gfs::fs_remove(dot_git + "/HEAD", p.reg); }, dot_git + "/HEAD"},
      {"remove the folder", [&] { return gfs::fs_remove(dot_git, p.reg); }, dot_git},
      {"rename the folder away", [&] { return gfs::fs_rename(dot_git, p.at("stolen"), p.reg); }, dot_git},
      {"rename a file in", [&] { return gfs::fs_rename(p.at("loose/config"), dot_git + "/config", p.reg); },
       dot_git + "/config"},
      {"a new .git beside a folder", [&] { return gfs::fs_create_dir(p.at("loose/.git"), p.reg); },
       p.at("loose/.git")},
      {"a folder renamed to .git", [&] { return gfs::fs_rename(p.at("loose"), p.at("other/.git"), p.reg); },
       p.at("other/.git")},
      {"the worktree's .git file", [&] { return gfs::write_file(p.at("wt/.git"), "gitdir: /x\n", p.reg); },
       p.at("wt/.git")},
      {"remove the worktree's .git file", [&] { return gfs::fs_remove(p.at("wt/.git"), p.reg); }, p.at("wt/.git")},
      {"through a link to .git", [&] { return gfs::write_file(p.at("git-alias/config"), "x", p.reg); },
       dot_git + "/config"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    // The exact text matters here: several of these calls could also fail for ordinary reasons,
    // such as the missing parent "other", and only this message proves the .git rule stopped them.
    EXPECT_EQ(r.error(), refused(c.resolved)) << c.what;
  }
  // Checks the disk after all the attempts: no hook was created, HEAD is unchanged, and the
  // sources of the refused renames are still in place.
  EXPECT_FALSE(std::filesystem::exists(hook));
  EXPECT_EQ(read_file_text(dot_git + "/HEAD"), head);
  EXPECT_TRUE(std::filesystem::is_directory(dot_git));
  EXPECT_TRUE(std::filesystem::is_regular_file(p.at("wt/.git")));
  EXPECT_TRUE(std::filesystem::exists(p.at("loose/config")));
  EXPECT_FALSE(std::filesystem::exists(p.at("loose/.git")));

  // Reading stays allowed, and so does removing the link itself.
  auto config = gfs::read_file(dot_git + "/config", std::nullopt, p.reg);
  // The rule covers changes only, so both a file below .git and the listing of the folder must
  // still be readable.
  ASSERT_TRUE(config) << config.error();
  EXPECT_NE(config->find("[core]"), std::string::npos);
  auto listed = gfs::read_dir(dot_git, p.reg);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(listed->empty());
  // The link itself sits outside .git, so it may be removed, unlike a file reached through it. The
  // folder it points to must remain.
  ASSERT_TRUE(gfs::fs_remove(p.at("git-alias"), p.reg));
  EXPECT_TRUE(std::filesystem::is_directory(dot_git));
  // A name that only begins with ".git" is an ordinary file.
  EXPECT_TRUE(gfs::write_file(p.at(".gitignore"), "x\n", p.reg));
  // The match is on a whole path component: ".github" as a folder in the middle of the path is no
  // more protected than ".gitignore" at its end.
  EXPECT_TRUE(gfs::write_file(p.at("notes/.github/a.md"), "x", p.reg));
}
