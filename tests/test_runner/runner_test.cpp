// test-labels: integ
// run_tests against real tools on tiny projects: npm (with node scripts as the
// test command), Debian's cargo and pytest.
#include "test_runner/runner.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/records/system.hpp"
#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/project_test_env.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::test_runner;
using vorn::test::write_file_text;

namespace {

// npm without its "> name test" banner, so `raw` holds only the script's lines.
constexpr const char* QUIET_NPMRC = "loglevel=silent\nupdate-notifier=false\nfund=false\naudit=false\n";

// Building the text through the JSON library escapes the double quotes that scripts such as node
// -e "..." carry. The doubled braces around "test" matter: a single pair would turn scripts into a
// two-element array instead of an object. By default dump() throws on invalid UTF-8, so a row that
// needs broken bytes has to spell its package.json by hand.
std::string npm_package(const std::string& test_script) {
  return nlohmann::json{{"name", "fixture"}, {"version", "1.0.0"}, {"scripts", {{"test", test_script}}}}.dump();
}

// Each test gets its own temporary folder, registered as a project root before the body runs,
// because run_tests refuses a path outside the registered roots.
class RunTestsTest : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    // The override replaces the base version, so the base has to be called explicitly.
    NoLeftoverProcesses::SetUp();
    vorn::test::register_root(registry, tmp.path);
  }

  // A folder inside the registered root holding `files`.
  std::string project(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path dir = tmp.path / name;
    // Made even when `files` is empty, which the "empty" and "cargo-folder" projects rely on. Only
    // the project folder itself is made here; for a nested name such as src/lib.rs the parent is
    // left to write_file_text.
    fs::create_directories(dir);
    for (const auto& [rel, text] : files) write_file_text(dir / rel, text);
    return dir.string();
  }

  std::string npm_project(const std::string& name, const std::string& test_script,
                          const std::vector<std::pair<std::string, std::string>>& more = {}) {
    auto files = more;
    files.emplace_back("package.json", npm_package(test_script));
    // The quiet settings go into every npm project, since npm's banner would otherwise land in
    // `raw` and break the exact comparison in the flood test.
    files.emplace_back(".npmrc", QUIET_NPMRC);
    return project(name, files);
  }

  vorn::test::TempDir tmp;
  vorn::ProjectRegistry registry;
};

}  // namespace

// package.json decides only when scripts.test is a non-empty string other than the placeholder.
// Otherwise detection moves on to Cargo.toml and then to pyproject.toml or pytest.ini. In the
// "placeholder" row npm is passed over and the Cargo.toml beside it gives Cargo; with no other
// file, "placeholder-only" ends in the error.
TEST_F(RunTestsTest, DetectionOrder) {
  const std::string placeholder(NPM_PLACEHOLDER_TEST_SCRIPT);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<TestTool> tool;
  };
  // An unreadable package.json is no error of its own: the "not-json" and "not-utf8" rows both
  // fall through to Cargo.
  const std::vector<Case> cases = {
      {"npm-beats-cargo", {{"package.json", npm_package("mocha")}, {"Cargo.toml", ""}}, TestTool::Npm},
      {"placeholder", {{"package.json", npm_package(placeholder)}, {"Cargo.toml", ""}}, TestTool::Cargo},
      {"empty-script", {{"package.json", npm_package("")}, {"pyproject.toml", ""}}, TestTool::Pytest},
      {"script-not-string", {{"package.json", R"({"scripts":{"test":5}})"}, {"pytest.ini", ""}}, TestTool::Pytest},
      {"no-scripts", {{"package.json", R"({"name":"x"})"}, {"Cargo.toml", ""}}, TestTool::Cargo},
      {"not-json", {{"package.json", "{scripts"}, {"Cargo.toml", ""}}, TestTool::Cargo},
      {"not-utf8", {{"package.json", "{\"scripts\":{\"test\":\"\xff\"}}"}, {"Cargo.toml", ""}}, TestTool::Cargo},
      {"cargo-beats-pytest", {{"Cargo.toml", ""}, {"pytest.ini", ""}}, TestTool::Cargo},
      {"pytest-ini-only", {{"pytest.ini", ""}}, TestTool::Pytest},
      {"nothing", {{"README.md", ""}}, std::nullopt},
      {"placeholder-only", {{"package.json", npm_package(placeholder)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string dir = project(c.name, c.files);
    auto got = detect_test_tool(dir, dir);
    if (c.tool) {
      // The assertion stops the whole test before `*got` is read without a value, so rows after a
      // failing one do not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.tool) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), fmt::format("run_tests: no recognised test tool found in '{}'", dir));
    }
  }
  // A folder named Cargo.toml counts as the file.
  std::string dir = project("cargo-folder", {});
  fs::create_directory(fs::path(dir) / "Cargo.toml");
  EXPECT_EQ(detect_test_tool(dir, dir), TestTool::Cargo);
}

TEST_F(RunTestsTest, RefusalsComeBeforeAnythingRuns) {
  vorn::test::TempDir outside;
  // This folder would be detected as a pytest project, so the refusal has to come from the root
  // check and not from detection.
  write_file_text(outside.path / "pytest.ini", "");
  auto r = run_tests(outside.str(), registry);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("access denied: '" + outside.str() + "' is outside every registered project root"))
      << r.error();

  // The file lies inside the registered root, so it gets past the access check and fails on not
  // being a folder.
  std::string file = (tmp.path / "plain.txt").string();
  write_file_text(file, "x");
  EXPECT_EQ(run_tests(file, registry).error(), fmt::format("run_tests: '{}' is not a directory", file));

  // Two dots inside a name are refused too.
  std::string dotted = project("a..b", {{"pytest.ini", ""}});
  // The folder exists, is registered and has a pytest.ini, so only the dots in its name can cause
  // the refusal.
  EXPECT_EQ(run_tests(dotted, registry).error(), "run_tests: path traversal rejected: " + dotted);

  std::string empty = project("empty", {});
  EXPECT_EQ(run_tests(empty, registry).error(), fmt::format("run_tests: no recognised test tool found in '{}'", empty));
}

TEST_F(RunTestsTest, PytestRunsForReal) {
  std::string dir = project("py", {{"pytest.ini", "[pytest]\n"},
                                   {"test_math.py",
                                    "def test_add():\n    assert 1 + 1 == 2\n\n"
                                    "def test_bad():\n    assert 1 + 2 == 4\n"}});
  auto r = run_tests(dir, registry);
  // Failing tests still give a result: the error side is for runs that could not be carried out,
  // while a red run is a value with `ok` false.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "pytest");
  EXPECT_FALSE(r->ok);  // pytest exits 1 when a test failed
  EXPECT_EQ(r->passed, 1u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_EQ(r->total, 2u);
  ASSERT_EQ(r->failures.size(), 1u) << r->raw;
  EXPECT_EQ(r->failures[0].name, "test_math.py::test_bad");
  EXPECT_EQ(r->failures[0].file, "test_math.py");
  // The wording of the message varies with pytest's version, so only the word "assert" is looked
  // for.
  EXPECT_NE(r->failures[0].message.find("assert"), std::string::npos) << r->failures[0].message;
  EXPECT_NE(r->raw.find("test_math.py::test_add PASSED"), std::string::npos) << r->raw;  // "-v" was passed
}

TEST_F(RunTestsTest, CargoRunsForReal) {
  // The dependency list is empty, so cargo has nothing to download. add(1, 2) is 3, so `adds`
  // passes and `subtracts`, which expects 4, fails: one of each.
  std::string dir = project("crate", {{"Cargo.toml",
                                       "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                                       "[dependencies]\n"},
                                      {"src/lib.rs",
                                       "pub fn add(a: i32, b: i32) -> i32 { a + b }\n\n"
                                       "#[cfg(test)]\nmod tests {\n"
                                       "    #[test]\n    fn adds() { assert_eq!(super::add(1, 2), 3); }\n"
                                       "    #[test]\n    fn subtracts() { assert_eq!(super::add(1, 2), 4); }\n"
                                       "}\n"}});
  auto r = run_tests(dir, registry);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "cargo");
  EXPECT_FALSE(r->ok) << r->raw;
  // The cargo parser lets the last summary win, so these counts hold only while no later summary,
  // such as one for doc tests, follows the failing one.
  EXPECT_EQ(r->passed, 1u) << r->raw;
  EXPECT_EQ(r->failed, 1u);
  EXPECT_EQ(r->total, 2u);
  ASSERT_EQ(r->failures.size(), 1u) << r->raw;
  EXPECT_EQ(r->failures[0].name, "tests::subtracts");
  // cargo's own messages come on stderr, after every stdout line.
  auto summary = r->raw.find("test result: FAILED");
  auto compiling = r->raw.find("Compiling fixture");
  ASSERT_NE(summary, std::string::npos);
  // npos is the largest size value, so without this check a missing "Compiling" line would satisfy
  // the comparison below.
  ASSERT_NE(compiling, std::string::npos);
  EXPECT_LT(summary, compiling);
}

TEST_F(RunTestsTest, OkIsTheExitStatusNotTheCounts) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::uint32_t passed, failed;
  };
  // Each row sets the printed counts against the exit status. The first prints no failure but
  // exits 1, so `ok` is false; the second reports a failure but ends with status 0, so `ok` is
  // true.
  const std::vector<Case> cases = {
      {"fails-with-all-passing", "node -e \"console.log('3 passing (12ms)'); process.exit(1)\"", false, 3, 0},
      {"passes-with-failures", "node -e \"console.log('2 passing'); console.log('1 failing')\"", true, 2, 1},
  };
  for (const auto& c : cases) {
    auto r = run_tests(npm_project(c.name, c.script), registry);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->tool, "npm");
    EXPECT_EQ(r->ok, c.ok) << c.name;
    EXPECT_EQ(r->passed, c.passed) << c.name;
    EXPECT_EQ(r->failed, c.failed) << c.name;
    // These lines state no total, so it is the sum: 2 passing and 1 failing give 3.
    EXPECT_EQ(r->total, c.passed + c.failed) << c.name;
  }
}

// The tool writes far more than the pipes hold beyond the 10,000th line: the
// runner keeps reading, so the tool finishes normally and `ok` is its status.
TEST_F(RunTestsTest, TwelveThousandLinesKeepTheFirstTenThousand) {
  // Each line past the 10,000th is 102 bytes, so the last 2,000 come to 204,000 bytes, well over
  // the 64 KiB a Linux pipe holds by default. A runner that stopped reading at the cap would leave
  // node blocked on its write. The script does not call process.exit, which could cut off pending
  // output.
  std::string gen =
      "const pad = 'x'.repeat(90);\n"
      "let out = '';\n"
      "for (let i = 1; i <= 12000; i++) out += 'line ' + i + ' ' + pad + '\\n';\n"
      "process.stdout.write(out);\n"
      "process.stderr.write('err one\\r\\nerr two\\n');\n";
  std::string dir = npm_project("flood", "node gen.js", {{"gen.js", gen}});
  auto r = run_tests(dir, registry);
  ASSERT_TRUE(r) << r.error();
  // Shows just the tail of a huge output. The size test keeps the subtraction from wrapping below
  // zero when `raw` is shorter than 2,000 bytes, where substr would throw.
  EXPECT_TRUE(r->ok) << r->raw.substr(r->raw.size() > 2000 ? r->raw.size() - 2000 : 0);
  std::string expected;
  const std::string pad(90, 'x');
  for (int i = 1; i <= 10000; ++i) expected += fmt::format("line {} {}\n", i, pad);
  // Stderr follows the stdout lines and is kept although stdout has used up its 10,000. The script
  // wrote "\r\n" after "err one", and `raw` holds a plain "\n".
  expected += "err one\nerr two\n";
  EXPECT_EQ(r->raw.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about a megabyte
  // each; the size check above gives the first hint.
  EXPECT_TRUE(r->raw == expected);
}

TEST_F(RunTestsTest, TimeLimitKillsTheWholeTree) {
  // npm -> sh -> a shell with a background sleep and a foreground one.
  std::string dir = npm_project("hang", "sh -c 'sleep 300 & sleep 300'");
  // A steady clock, so that a change of the system time cannot upset the bounds below.
  auto start = std::chrono::steady_clock::now();
  auto r = run_tests(dir, registry, RunTestsOptions{.limit = 2s});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "run_tests: timed out after 2s");
  // The lower bound shows that the run was given its full limit and did not fail early for another
  // reason.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, vorn::test::kPatience);  // the sleeps take 300 s
  // Killing npm alone would leave both sleeps running. The check waits, since killed processes may
  // take a moment to disappear.
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(RunTestsTest, ThroughTheCommandTable) {
  vorn::test::ProjectTestEnv env;
  // The command uses the registry of `env`, not the fixture's, so the root has to be registered
  // there.
  vorn::test::register_root(*env.registry, env.tmp.path);
  fs::path dir = env.tmp.path / "py";
  write_file_text(dir / "pyproject.toml", "");
  write_file_text(dir / "test_one.py", "def test_one():\n    assert True\n");
  auto out = vorn::testing::ipc_call(env.app, "run_tests", nlohmann::json{{"repoPath", dir.string()}}.dump(), 60s);
  ASSERT_TRUE(out.answered);
  ASSERT_TRUE(out.ok) << out.json;
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them, and the
  // order check below would then say nothing about the reply.
  auto j = nlohmann::ordered_json::parse(out.json);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "tool", "total", "passed", "failed", "durationMs", "failures", "raw"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["tool"], "pytest");
  EXPECT_EQ(j["passed"], 1);
  EXPECT_EQ(j["total"], 1);

  // A number is refused while the arguments are decoded, so no test tool is involved.
  auto bad = vorn::testing::ipc_call(env.app, "run_tests", R"({"repoPath":7})");
  EXPECT_EQ(bad.error(), "invalid args `repoPath` for command `run_tests`: invalid type: integer `7`, expected a string");
}
