// test-labels: unit
// The pure parts of the git commands: porcelain codes, agent-branch names,
// log lines, trimming and line splitting.
#include <gtest/gtest.h>

#include "commands/git/branches.hpp"
#include "commands/git/repo_commands.hpp"
#include "commands/git/text.hpp"

namespace git = vorn::commands::git;

namespace {

TEST(Porcelain, StatusWordOfEachCode) {
  struct Case {
    const char* code;
    const char* word;  // empty: skipped
  };
  // The cases fix the precedence of the two columns. A "D" in either one wins, even over "R" or
  // "A": "RD" and "AD" are deleted. "RM" stays renamed and "AM" stays added, so both outrank "M".
  // "UU" counts as modified. Copies, type changes and ignored files give no word, yet "CM" is
  // modified because of its second column.
  const Case cases[] = {
      {"??", "untracked"}, {"R ", "renamed"},  {"RM", "renamed"}, {" R", "renamed"},  {"MD", "deleted"},
      {"D ", "deleted"},   {" D", "deleted"},  {"AD", "deleted"}, {"RD", "deleted"},  {"AM", "added"},
      {"A ", "added"},     {"UU", "modified"}, {"AA", "added"},   {"DU", "deleted"},  {"UA", "added"},
      {"M ", "modified"},  {" M", "modified"}, {"MM", "modified"}, {"C ", ""},        {" T", ""},
      {"T ", ""},          {"CM", "modified"}, {"!!", ""},        {"?M", "modified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::porcelain_status_word(c.code[0], c.code[1]), c.word) << c.code;
  }
}

TEST(Porcelain, LinesToEntries) {
  // Twelve lines give eight entries. The copy and the type change have no status word, "M" is too
  // short to hold a path, and one line is blank.
  const std::string out =
      "R  old.txt -> new.txt\n"
      "RM a -> b -> c\n"
      "MD gone.txt\n"
      "AM fresh.txt\r\n"
      "UU both.txt\n"
      "?? \"sp\\303\\251cial name.txt\"\n"
      "C  copy.txt\n"
      " T typed\n"
      "M\n"
      "\n"
      " M  padded.txt  \n"
      "?? last-without-newline";
  // A rename is cut at the first " -> ", so "a -> b -> c" answers "b -> c". Git's quotes and octal
  // escapes stay as printed, while a carriage return and blanks around the path are removed.
  auto entries = git::parse_porcelain_status(out);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : entries) got.emplace_back(e.path, e.status);
  std::vector<std::pair<std::string, std::string>> want = {
      {"new.txt", "renamed"},   {"b -> c", "renamed"},  {"gone.txt", "deleted"},
      {"fresh.txt", "added"},   {"both.txt", "modified"}, {"\"sp\\303\\251cial name.txt\"", "untracked"},
      {"padded.txt", "modified"}, {"last-without-newline", "untracked"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(git::parse_porcelain_status("").empty());
  // Codes without a path after them yield no entry rather than one with an empty path.
  EXPECT_TRUE(git::parse_porcelain_status("M \n??\n").empty());
}

TEST(AgentBranch, NamingRules) {
  // Two forms count, with white space around the name ignored. One is the prefix "agent/", even
  // with nothing after it. The other is "M", at least one digit, a hyphen, and "-wt" at the end.
  // In "M7-wt" one hyphen serves both parts; "M-wt" lacks the digit, "M12wt" the hyphen, and
  // "M1x-a-wt" has a letter among the digits.
  const std::pair<const char*, bool> cases[] = {
      {"agent/M3-x", true},     {"agent/", true},       {"agent/x", true},     {"M7-wt", true},
      {"M12-fix-login-wt", true}, {"M3--wt", true},     {"M7-fix-wt", true},   {"  M7-fix-wt \t", true},
      {"M-wt", false},          {"M12wt", false},       {"m12-x-wt", false},   {"M12-x-w", false},
      {"Agent/M1", false},      {"M7-fix-WT", false},   {"master", false},     {"main", false},
      {"agen", false},          {"M1-w", false},        {"Mx1-a-wt", false},   {"feature/x", false},
      {"M1x-a-wt", false},      {"M123", false},        {"M1-wtx", false},     {"xagent/M1", false},
  };
  // The quotes in the failure text make the blanks around a name visible.
  for (const auto& [name, want] : cases) EXPECT_EQ(git::is_agent_branch(name), want) << '"' << name << '"';
}

TEST(Log, LinesSplitAtTheFirstThreeNuls) {
  using namespace std::string_literals;
  // The "s" suffix keeps the embedded NULs; a plain literal would end at the first one. The date
  // is preceded by "\000" in full because an octal escape takes up to three digits: "\02024" would
  // begin with the character 020.
  const std::string out =
      "aaa\0  spaced subject\t\0Ann Author\0002024-05-01 14:03:27 +0200\n"s
      "bbb\0in\tside  kept\0Bob\0date\0with nul\r\n"s
      "ccc\0two fields only\0x\n"s
      "\n"s
      "ddd\0\0\0"s;
  auto entries = git::parse_log(out);
  // Five lines leave three entries: "ccc" has only two of the three NULs needed, and the blank
  // line has none.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].hash, "aaa");
  EXPECT_EQ(entries[0].subject, "spaced subject");
  EXPECT_EQ(entries[0].author, "Ann Author");
  EXPECT_EQ(entries[0].date, "2024-05-01 14:03:27 +0200");
  EXPECT_EQ(entries[1].subject, "in\tside  kept");
  // Only the first three NULs separate fields, so a fourth stays inside the date. The carriage
  // return at the end of that line is gone.
  EXPECT_EQ(entries[1].date, "date\0with nul"s);
  EXPECT_EQ(entries[2].hash, "ddd");
  // Empty fields are allowed as long as the separators are there.
  EXPECT_EQ(entries[2].subject, "");
  EXPECT_TRUE(git::parse_log("").empty());
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(git::trim_ws(" \t\r\n x y \n"), "x y");
  // These characters take two or three bytes in UTF-8, so the trimming has to recognize whole
  // sequences from both ends.
  EXPECT_EQ(git::trim_ws("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8\xC2\x85"), "word");  // NBSP, ideographic, LS, NEL
  EXPECT_EQ(git::trim_ws("\xE2\x80\x8Bzw\xE2\x80\x8B"), "\xE2\x80\x8Bzw\xE2\x80\x8B");  // zero width: not white space
  // A letter whose bytes resemble those of the spaces above must stay whole; cutting single bytes
  // would leave invalid UTF-8.
  EXPECT_EQ(git::trim_ws("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(git::trim_ws("  "), "");
  EXPECT_EQ(git::trim_ws(""), "");
  EXPECT_TRUE(git::has_word(" a "));
  EXPECT_FALSE(git::has_word(" \n\t "));
}

TEST(Text, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(git::split_lines(""), V{});
  // A carriage return before the newline belongs to the line end, and blank lines in the middle
  // are kept.
  EXPECT_EQ(git::split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(git::split_lines("a\n"), V{"a"});
  // A newline ends a line and does not begin another: "\n" is one empty line, while empty input
  // has none.
  EXPECT_EQ(git::split_lines("\n"), V{""});
}

}  // namespace
