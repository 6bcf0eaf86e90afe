// test-labels: integ
// Runs the embed_assets build step on small web roots made in a temporary
// folder and checks the source it generates.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;

namespace {

// The path points into the build tree, so the tool has to be built before these tests run.
const std::string kTool = std::string(VORN_BINARY_DIR) + "/tools/embed_assets/embed_assets";

struct Outcome {
  int code;
  std::string output;
};

// Stderr is merged into the output so that tests can search error messages. The redirect is
// appended at the end, so in a pipeline it covers the last command.
Outcome run_shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = p != nullptr ? ::pclose(p) : -1;
  // pclose gives a wait status, not an exit code. If popen failed, the -1 does not count as a
  // normal exit, so `code` becomes -1, as it does when a signal ended the shell.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
  // command reads the file. Binary mode keeps the bytes exact, which the hashes depend on.
  std::ofstream(p, std::ios::binary) << text;
}

// Works out the expected hash with openssl, independently of the tool, in the quoted form a
// Content-Security-Policy uses. The text goes through a file so that its quotes and newlines never
// meet the shell. A SHA-256 digest is 32 bytes, or 44 base64 characters, so base64 does not wrap
// it and only the final newline has to go.
std::string hash_of(std::string_view text, const fs::path& scratch) {
  write_text(scratch, text);
  Outcome r = run_shell("openssl dgst -sha256 -binary < '" + scratch.string() + "' | base64");
  EXPECT_EQ(r.code, 0);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return "'sha256-" + r.output + "'";
}

class EmbedAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all clears what an
    // earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vorn-embed-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `function` goes to the shell unquoted, and `extra` is appended as it is, so it has to begin
  // with a space.
  Outcome embed(const std::string& function = "vorn::assets::probe_table", const std::string& extra = "") {
    return run_shell("'" + kTool + "' --root '" + (dir_ / "root").string() + "' --output '" +
               (dir_ / "out.cpp").string() + "' --function " + function + " --depfile '" +
               (dir_ / "out.cpp.d").string() + "'" + extra);
  }
  // Whether the generated source compiles against the table header.
  Outcome compiles() {
    // -fsyntax-only checks the source without writing an object file, and -Werror turns a warning
    // into a failure.
    return run_shell("c++ -std=c++23 -fsyntax-only -Wall -Werror -I '" + std::string(VORN_SOURCE_DIR) +
               "/src' '" + (dir_ / "out.cpp").string() + "'");
  }
  fs::path dir_;
};

}  // namespace

TEST_F(EmbedAssets, HashesOnlyInlineScriptsOfPagesAndEveryScriptFile) {
  // The near-miss "</scrip" must not end the script, and the newlines at both ends are part of the
  // hashed text.
  const std::string inline1 = "\n  window.a = 1 < 2 && \"</scrip\";\n";
  const std::string inline2 = "console.log('upper')";
  // Also on the page: a script with only a src, one inside a comment, a '>' within a quoted
  // attribute, upper-case tags and a <scripts> element that is no script.
  write_text(dir_ / "root/index.html",
             "<html><head><script type=\"module\" crossorigin src=\"/app.js\"></script>\n"
             "<!-- <script>commented()</script> -->\n"
             "<script data-x='a>b'>" + inline1 + "</script>\n"
             "<SCRIPT>" + inline2 + "</SCRIPT><scripts>no</scripts></head></html>");
  write_text(dir_ / "root/app.js", "export const x = 1;\n");
  write_text(dir_ / "root/sub dir/two.js", "export const y = 2;\n");
  write_text(dir_ / "root/note.txt", "not a script");
  const Outcome r = embed();
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string src = read_file_text(dir_ / "out.cpp");
  // Lies beside root, not in it, so the scratch text is never embedded.
  const fs::path scratch = dir_ / "scratch";
  for (const std::string& h : {hash_of(inline1, scratch), hash_of(inline2, scratch),
                               hash_of("export const x = 1;\n", scratch),
                               hash_of("export const y = 2;\n", scratch)}) {
    EXPECT_NE(src.find(h), std::string::npos) << h;
  }
  EXPECT_EQ(src.find(hash_of("commented()", scratch)), std::string::npos);
  EXPECT_EQ(src.find(hash_of("not a script", scratch)), std::string::npos);
  EXPECT_NE(src.find("\"/sub dir/two.js\""), std::string::npos);
  // The depfile names every input and folder, so any change regenerates.
  const std::string dep = read_file_text(dir_ / "out.cpp.d");
  // A depfile follows make's syntax, where a space in a name is written with a backslash before
  // it.
  EXPECT_NE(dep.find("sub\\ dir/two.js"), std::string::npos) << dep;
  EXPECT_NE(dep.find("index.html"), std::string::npos) << dep;
  const Outcome c = compiles();
  EXPECT_EQ(c.code, 0) << c.output;
}

TEST_F(EmbedAssets, EmptyRootGivesAnEmptyTableThatCompiles) {
  // An empty root is valid input, unlike a missing one, which exits with 1.
  const Outcome r = embed();
  ASSERT_EQ(r.code, 0) << r.output;
  const Outcome c = compiles();
  EXPECT_EQ(c.code, 0) << c.output;
}

TEST_F(EmbedAssets, UnchangedInputLeavesTheOutputUntouched) {
  write_text(dir_ / "root/index.html", "<p>x</p>");
  ASSERT_EQ(embed().code, 0);
  const auto first = fs::last_write_time(dir_ / "out.cpp");
  // Set back an hour, so that a rewrite shows even where file times are coarse.
  fs::last_write_time(dir_ / "out.cpp", first - std::chrono::hours(1));
  ASSERT_EQ(embed().code, 0);
  EXPECT_EQ(fs::last_write_time(dir_ / "out.cpp"), first - std::chrono::hours(1));
  // The new page has the same length, so a check of the size alone would miss the change.
  write_text(dir_ / "root/index.html", "<p>y</p>");
  ASSERT_EQ(embed().code, 0);
  EXPECT_NE(fs::last_write_time(dir_ / "out.cpp"), first - std::chrono::hours(1));
}

TEST_F(EmbedAssets, MissingRootOrArgumentsFail) {
  fs::remove_all(dir_ / "root");
  const Outcome r = embed();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("is not a folder"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
  // The folder exists here, so status 2 stands for the missing arguments, apart from the 1 for a
  // bad root.
  EXPECT_EQ(run_shell("'" + kTool + "' --root /tmp").code, 2);
}

TEST_F(EmbedAssets, CacheGivesTheSameSourceWithOneEntryPerContent) {
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  write_text(dir_ / "root/index.html", "<p>page</p>");
  write_text(dir_ / "root/a/one.wasm", big);
  // Same bytes under another name and folder, so both files should share one cache entry.
  write_text(dir_ / "root/b/same.wasm", big);
  ASSERT_EQ(embed().code, 0);
  const std::string plain = read_file_text(dir_ / "out.cpp");

  const std::string cache = " --cache '" + (dir_ / "cache").string() + "'";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "cache filled" : "cache used");
    // The tool leaves an unchanged output alone, so without the removal the comparison could read
    // the file of an earlier run.
    fs::remove(dir_ / "out.cpp");
    ASSERT_EQ(embed("vorn::assets::probe_table", cache).code, 0);
    EXPECT_EQ(read_file_text(dir_ / "out.cpp"), plain);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
      EXPECT_EQ(e.path().extension(), ".br") << e.path();
      ++entries;
    }
    // Three files but two contents; the second run must find both entries and add none.
    EXPECT_EQ(entries, 2u);  // the page, and the one content of both grammars
  }
}
