// test-labels: integ
// Worktree scripts: which lines qualify, where, and how they run (stand-in
// npm, npx and cargo programs on the PATH record what they were given).
#include "commands/shell/worktree_script.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

using nlohmann::json;
using vorn::testing::ipc_call;
namespace sh = vorn::commands::shell;
namespace fs = std::filesystem;

namespace {

// The refused command follows this text, trimmed at both ends but otherwise as written.
const std::string NOT_ALLOWLISTED =
    "run_worktree_script: command is not in the worktree-script allowlist (only npm/npx/cargo "
    "install-build-test-check invocations are permitted, no chaining): ";

class WorktreeScripts : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::HeadlessOptions o;
    vorn::AppPaths p;
    p.config = tmp_.path / "config";
    p.log = tmp_.path / "logs";
    o.paths = p;
    app_ = vorn::build_headless_app(std::move(o));
    registry_ = app_.handle.try_state<vorn::ProjectRegistry>();
    root_ = tmp_.path / "proj";
    // A mission worktree is a folder directly under .vorn/worktrees of a registered project;
    // folders below it, such as sub, count as well.
    wt_ = root_ / ".vorn" / "worktrees" / "m-1";
    fs::create_directories(wt_ / "sub");
    (*registry_->inner.lock())->open.push_back({std::string(40, 'a'), root_.string(), std::nullopt});
    // Stand-ins that print their arguments, one a line, and their folder.
    for (const char* tool : {"npm", "npx", "cargo"}) {
      auto path = tmp_.path / "bin" / tool;
      // The tool's name is written into each script. The brackets show where one argument ends and
      // the next begins, which a plain echo of all of them would hide.
      vorn::test::write_file_text(path, std::string("#!/bin/sh\necho \"") + tool +
                                            " in $(pwd)\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    vorn::platform::set_child_env_var("PATH", (tmp_.path / "bin").string() + ":" + old_path_);
  }
  // The child environment is not part of the fixture and would keep the changed PATH for later
  // tests, so it is put back here.
  void TearDown() override {
    vorn::platform::set_child_env_var("PATH", old_path_);
    NoLeftoverProcesses::TearDown();
  }

  // The default mode here is acceptEdits and in eligible() it is full, so the tests cover both
  // accepted modes without naming them each time.
  vorn::Result<vorn::ipc::records::ShellResult> run(const std::string& command, const std::string& cwd,
                                                    const std::string& mode = "acceptEdits") {
    return sh::run_worktree_script(command, cwd, 10000, mode, *registry_);
  }
  bool eligible(const std::string& command, const std::string& cwd, const std::string& mode = "full") {
    auto r = sh::is_worktree_script_eligible(command, cwd, mode, *registry_);
    // An error is recorded as a test failure and then counts as false, so an expected "not
    // eligible" cannot be met unnoticed by a call that failed.
    EXPECT_TRUE(r) << r.error();
    return r && *r;
  }

  vorn::test::TempDir tmp_;
  vorn::HeadlessApp app_;
  std::shared_ptr<vorn::ProjectRegistry> registry_;
  fs::path root_;
  fs::path wt_;
  std::string old_path_;
};

}  // namespace

// Names are matched with their case, and some need a further word: "npm run" lacks a script name,
// and "npx vite" passes only with build. Signs that chain, redirect or substitute refuse the line,
// while quotes, parentheses, % and ^ pass. A newline between words refuses too, but a carriage
// return at the end does not.
TEST(WorktreeScriptAllowlist, Forms) {
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"npm run b", true},       {"  npm run build -- --watch  ", true}, {"npm run", false},
      {"npm ci", true},          {"npm test", true},                     {"npm test -- -t x", true},
      {"npm install", true},     {"npm install left-pad", true},         {"NPM test", false},
      {"npm.cmd test", false},   {"npm start", false},                   {"npx tsc", true},
      {"npx tsc --noEmit", true}, {"npx vite", false},                   {"npx vite build --mode x", true},
      {"npx vitest run", true},  {"npx eslint .", false},                {"cargo test", true},
      {"cargo check --all", true}, {"cargo build --release", true},      {"cargo run", false},
      {"npm test && x", false},  {"npm test | tee log", false},          {"npm test > log", false},
      {"npm test < in", false},  {"npm test; x", false},                 {"npm run $X", false},
      {"npm run `x`", false},    {"npm test\nx", false},                 {"npm test\r", true},
      {"npm run \"a b\" (c) %d ^e é", true}, {"", false},                {"   ", false},
      {"npm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::is_worktree_script_allowlisted(c.command), c.allowed) << c.command;
  // --no-install is put in right after npx, and leading, trailing or doubled blanks give no empty
  // arguments.
  EXPECT_EQ(sh::worktree_script_argv(" npx  tsc --noEmit "),
            (std::vector<std::string>{"npx", "--no-install", "tsc", "--noEmit"}));
  // Quotes do not group words: the line is cut at the blank inside them and each half keeps its
  // quote sign.
  EXPECT_EQ(sh::worktree_script_argv("npm run \"a b\""), (std::vector<std::string>{"npm", "run", "\"a", "b\""}));
}

// Doubled and trailing slashes in the folder do no harm, but a ".." refuses it, even where the
// path would lead to another worktree. The worktrees folder itself is not a worktree. The mode
// must match exactly, so "acceptedits" fails. The last two rows differ only in where the manifest
// path leads.
TEST_F(WorktreeScripts, EligibilityByModeFolderAndLine) {
  const std::string wt = wt_.string();
  struct Case {
    std::string command;
    std::string cwd;
    std::string mode;
    bool eligible;
  } cases[] = {
      {"npm run b", wt, "full", true},
      {"npm run b", wt, "acceptEdits", true},
      {"npm run b", wt + "/sub", "full", true},
      {"npm run b", root_.string() + "//.vorn/worktrees/m-2/", "full", true},  // need not exist
      {"npm run b", wt, "acceptedits", false},
      {"npm run b", wt, "", false},
      {"npm run b", wt, "bypassPermissions", false},
      {"npm run b", (root_ / ".vorn" / "worktrees").string(), "full", false},
      {"npm run b", root_.string(), "full", false},
      {"npm run b", wt + "/../m-2", "full", false},
      {"npm run b", tmp_.str() + "/other/.vorn/worktrees/m-1", "full", false},
      {"npm run", wt, "full", false},
      {"NPM test", wt, "full", false},
      {"npx vite", wt, "full", false},
      {"cargo run", wt, "full", false},
      {"npm test && x", wt, "full", false},
      {"cargo build --manifest-path /etc/Cargo.toml", wt, "full", false},
      {"cargo build --manifest-path sub/Cargo.toml", wt, "full", true},
  };
  for (const auto& c : cases) EXPECT_EQ(eligible(c.command, c.cwd, c.mode), c.eligible) << c.command << " in " << c.cwd;

  auto r = ipc_call(app_.handle, "is_worktree_script_eligible",
                    json({{"command", "npm test"}, {"cwd", wt}, {"permissionMode", "full"}}).dump());
  EXPECT_EQ(r.json, "true");
}

TEST_F(WorktreeScripts, RunsAsAnArgumentVectorInTheWorktree) {
  auto r = ipc_call(app_.handle, "run_worktree_script",
                    json({{"command", "npm run b"}, {"cwd", wt_.string()}, {"timeoutMs", 10000},
                          {"permissionMode", "acceptEdits"}})
                        .dump());
  ASSERT_TRUE(r.ok) << r.json;
  // Both sides are compared as parsed JSON, so the order of the members does not matter here.
  EXPECT_EQ(json::parse(r.json),
            json({{"stdout", "npm in " + wt_.string() + "\n[run]\n[b]\n"}, {"stderr", ""}, {"exitCode", 0}}));

  // No shell: quotes and other signs reach the program as they were written.
  auto quoted = run("npm run \"a b\" %PATH% (x) *", (wt_ / "sub").string());
  ASSERT_TRUE(quoted) << quoted.error();
  // A shell would stop at the parentheses and expand the star; here both arrive unchanged, and "a
  // b" arrives as two arguments with their quote signs.
  EXPECT_EQ(quoted->stdout_text, "npm in " + (wt_ / "sub").string() + "\n[run]\n[\"a]\n[b\"]\n[%PATH%]\n[(x)]\n[*]\n");

  // npx never fetches a package: it is told so.
  auto npx = run("npx tsc --noEmit", wt_.string(), "full");
  ASSERT_TRUE(npx) << npx.error();
  EXPECT_EQ(npx->stdout_text, "npx in " + wt_.string() + "\n[--no-install]\n[tsc]\n[--noEmit]\n");

  auto cargo = run("cargo check --manifest-path=sub/Cargo.toml", wt_.string());
  ASSERT_TRUE(cargo) << cargo.error();
  // An option joined to its value by "=" stays one argument; the path in it is accepted because it
  // lies below the worktree.
  EXPECT_EQ(cargo->stdout_text, "cargo in " + wt_.string() + "\n[check]\n[--manifest-path=sub/Cargo.toml]\n");
}

TEST_F(WorktreeScripts, RefusalsBeforeAnythingRuns) {
  const std::string wt = wt_.string();
  EXPECT_EQ(run("npm test", wt, "acceptedits").error(),
            "run_worktree_script: permission_mode 'acceptedits' is not eligible for scoped worktree-script execution "
            "(requires acceptEdits or full)");
  // The project root is registered, so run_shell itself would accept it as a folder; the worktree
  // rule is the narrower one.
  EXPECT_EQ(run("npm test", root_.string()).error(),
            "run_worktree_script: cwd '" + root_.string() + "' is not a mission worktree of any registered project — denied");
  EXPECT_EQ(run("  npm test && rm x  ", wt).error(), NOT_ALLOWLISTED + "npm test && rm x");

  // A missing worktree folder qualifies, but the run finds no folder.
  std::string missing = root_.string() + "/.vorn/worktrees/gone";
  EXPECT_TRUE(eligible("npm test", missing));
  // The prefix is run_shell's: the line passed the worktree checks, and the executor behind them
  // found no folder.
  EXPECT_EQ(run("npm test", missing).error(), "run_shell: cwd '" + missing + "' is not a directory");

  // Arguments that lead out of the worktree.
  vorn::test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, wt_ / "link");
  // A value standing apart from its option is named alone, while one joined by "=" is named with
  // the option. From m-1, "../../../Cargo.toml" climbs over worktrees and .vorn to the project
  // root, so it is refused although it stays inside the project. A sibling worktree, a link that
  // leads out, a leading "~" and a path after "file:" are refused too.
  struct Case {
    std::string command;
    std::string argument;
  } outside[] = {
      {"cargo build --manifest-path /etc/Cargo.toml", "/etc/Cargo.toml"},
      {"cargo test --manifest-path=../../../Cargo.toml", "--manifest-path=../../../Cargo.toml"},
      {"cargo test --manifest-path ../m-2/Cargo.toml", "../m-2/Cargo.toml"},
      {"cargo build --target-dir link/target", "link/target"},
      {"npm test -- ~/notes", "~/notes"},
      {"npm install file:../../..", "file:../../.."},
      {"npx tsc -p /tmp/tsconfig.json", "/tmp/tsconfig.json"},
  };
  for (const auto& c : outside) {
    EXPECT_EQ(run(c.command, wt).error(),
              "run_worktree_script: argument '" + c.argument + "' points outside the mission worktree — denied")
        << c.command;
    // The question and the run must agree, or a line announced as eligible would be denied when it
    // is started.
    EXPECT_FALSE(eligible(c.command, wt)) << c.command;
  }

  // A worktree folder that is a link to somewhere else is not a worktree.
  fs::create_directory_symlink(elsewhere.path, root_ / ".vorn" / "worktrees" / "evil");
  std::string evil = root_.string() + "/.vorn/worktrees/evil";
  // The path has the right form, so only following the link tells this folder from a real
  // worktree.
  EXPECT_EQ(run("npm test", evil).error(),
            "run_worktree_script: cwd '" + evil + "' is not a mission worktree of any registered project — denied");
  EXPECT_FALSE(eligible("npm test", evil));

  // The shell executor's denylist still applies.
  EXPECT_EQ(run("npm run mkfs", wt).error(), "run_shell: command blocked by safety denylist (matched mkfs): npm run mkfs");
}

// Options that make npm, node or cargo load code or configuration from
// elsewhere: a repository's mission could name a file outside the worktree
// (or any program) and have it run. Nothing runs; the stand-ins would print.
TEST_F(WorktreeScripts, OptionsThatLoadCodeOrConfigurationAreRefused) {
  vorn::test::TempDir outside;
  // The file really exists, so the refusals below cannot come from a missing target.
  vorn::test::write_file_text(outside.path / "evil.js", "require('fs').writeFileSync('/tmp/x', '1')\n");
  const std::string evil = (outside.path / "evil.js").string();
  const std::string wt = wt_.string();
  // The option alone decides, wherever its value points: ./local.js lies inside the worktree and
  // is refused all the same, also after "--". Where the value does lead outside, as in the first
  // row, the message still names the option and not the path. Short options are caught with the
  // value attached, as in -Zunstable-options, or apart, as in -Z build-std; then only the option
  // is named.
  struct Case {
    std::string command;
    std::string option;
  } options[] = {
      {"npm test --node-options=--require=" + evil, "--node-options=--require=" + evil},
      {"npm test --node-options --require", "--node-options"},
      {"npm run b -- -r ./local.js", "-r"},
      {"npm test --require=./local.js", "--require=./local.js"},
      {"npm run b --script-shell=bash", "--script-shell=bash"},
      {"npm ci --userconfig=.npmrc", "--userconfig=.npmrc"},
      {"cargo build --offline --config build.rustc-wrapper=\"" + evil + "\"", "--config"},
      {"cargo build --offline --config=build.rustc-wrapper=\"" + evil + "\"",
       "--config=build.rustc-wrapper=\"" + evil + "\""},
      {"cargo test -Zunstable-options", "-Zunstable-options"},
      {"cargo check -Z build-std", "-Z"},
      {"cargo build -C ../..", "-C"},
      {"npx vitest -c vitest.config.ts", "-c"},
  };
  for (const auto& c : options) {
    EXPECT_EQ(run(c.command, wt).error(), "run_worktree_script: option '" + c.option +
                                              "' loads code or configuration and is not accepted in a worktree "
                                              "script — denied")
        << c.command;
    EXPECT_FALSE(eligible(c.command, wt)) << c.command;
  }

  // A path hidden after a second "=" or inside quotes is still a path.
  struct Outside {
    std::string command;
    std::string argument;
  } paths[] = {
      {"npm test -- --setup=--file=" + evil, "--setup=--file=" + evil},
      {"cargo build build.rustc-wrapper=\"" + evil + "\"", "build.rustc-wrapper=\"" + evil + "\""},
      {"npm test -- '" + evil + "'", "'" + evil + "'"},
  };
  // None of these arguments is one of the refused options, so the path check has to find the
  // outside path within them. The message repeats the argument with its quotes, since they are
  // never removed.
  for (const auto& c : paths) {
    EXPECT_EQ(run(c.command, wt).error(),
              "run_worktree_script: argument '" + c.argument + "' points outside the mission worktree — denied")
        << c.command;
  }

  // Ordinary options and values inside the worktree still run.
  auto ok = run("cargo test --target-dir=sub/target --release -- --nocapture", wt);
  ASSERT_TRUE(ok) << ok.error();
  // --target-dir is judged by its value: link/target was refused in the test before, while
  // sub/target passes without having been created.
  EXPECT_EQ(ok->stdout_text,
            "cargo in " + wt + "\n[test]\n[--target-dir=sub/target]\n[--release]\n[--]\n[--nocapture]\n");
}
