// test-labels: integ
// Language-server sessions: ids, the choice of the server, start, replace,
// stop and the exit clean-up, with the stand-in server as real processes.
#include "lsp/session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/exit_cleanup.hpp"
#include "lsp/messaging.hpp"
#include "support/log_capture.hpp"
#include "support/lsp_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::lsp;
using vorn::test::LogCapture;

namespace {

// Neither running nor a zombie: the process is gone from /proc.
bool gone(int pid) { return pid > 0 && !fs::exists(fmt::format("/proc/{}", pid)); }

class LspSessionTest : public vorn::test::LspEnv {};

// A candidate that records each probe in `log` and answers with `code`.
std::string probe_recorder(const fs::path& dir, const std::string& name, int code) {
  fs::path script = dir / name;
  vorn::test::write_file_text(script, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexit {}\n",
                                                  (dir / (name + ".probes")).string(), code));
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

std::size_t probes(const std::string& script) {
  auto text = vorn::test::read_file_text(script + ".probes");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(LspSessionId, FromLanguageAndPath) {
  struct Case {
    const char* language;
    const char* path;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"TypeScript", "C:\\Users\\dev\\web-app", "typescript-CUsersdevweb-app"},
      {"typescript", "C:\\Users\\dev\\web-app", "typescript-CUsersdevweb-app"},
      {"TSX", "/home/dev/app", "tsx-homedevapp"},
      // only the first 24 kept characters count; skipped ones do not
      {"javascript", "/srv/abcdefghij/klmnopqrstu/vwxyz0123", "javascript-srvabcdefghijklmnopqrstu"},
      {"javascript", "/a_b.c d:e", "javascript-abcde"},
      {"typescript", "/./_/", "typescript-"},
      // case in the path is kept: two spellings, two ids
      {"typescript", "C:\\Repo", "typescript-CRepo"},
      {"typescript", "c:\\repo", "typescript-crepo"},
      // letters and digits of any script
      {"typescript", "/home/\xC3\x9Cmit/\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3", "typescript-home\xC3\x9Cmit\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3"},
      {"TYPESCRIPTREACT", "/x", "typescriptreact-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_session_id(c.language, c.path), c.id) << c.language << " " << c.path;
}

TEST_F(LspSessionTest, OnlySixLanguagesAndNothingProbedForOthers) {
  ServerSearch search{{probe_recorder(tmp.path, "server", 0)}, false};
  const std::string script = search.bundled[0];
  for (const char* other : {"ts", "js", "typescript ", " typescript", "TS", "python", ""}) {
    EXPECT_FALSE(lsp_available(other, search)) << other;
  }
  EXPECT_EQ(probes(script), 0u);
  std::size_t n = 0;
  for (const char* accepted : {"tsx", "jsx", "typescript", "javascript", "typescriptreact", "javascriptreact",
                               "TypeScript", "JavaScriptReact"}) {
    EXPECT_TRUE(lsp_available(accepted, search)) << accepted;
    EXPECT_EQ(probes(script), ++n) << "every call probes again";
  }
  EXPECT_EQ(vorn::test::read_file_text(script + ".probes").substr(0, 10), "--version\n");
}

TEST_F(LspSessionTest, CandidatesInOrderAndNoServerWithoutOne) {
  std::string failing = probe_recorder(tmp.path, "broken", 1);
  std::string working = probe_recorder(tmp.path, "working", 0);
  std::string missing = (tmp.path / "missing" / "typescript-language-server").string();
  auto cmd = resolve_lsp_server_command("typescript", {{missing, failing, working}, false});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (ServerCommand{working, {"--stdio"}}));
  EXPECT_EQ(probes(failing), 1u);

  // No bundled server (and PATH not searched): nothing is available and a
  // start answers "unavailable" without starting anything.
  ServerSearch none{{missing}, false};
  EXPECT_FALSE(lsp_available("typescript", none));
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  auto r = lsp_start(repo("r"), "TypeScript", lsp, *registry, app, none);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "unavailable");
  EXPECT_TRUE(logs.has("WARN|app_lib::lsp|lsp_start: no server found for language 'TypeScript'"));
  EXPECT_EQ(session_count(), 0u);

  // The program's own lookup: the bundled server beside the program, then the
  // one under the source tree.
  auto defaults = default_server_search();
  ASSERT_GE(defaults.bundled.size(), 1u);
  EXPECT_TRUE(defaults.bundled.back().ends_with("/resources/lsp/node_modules/.bin/typescript-language-server"))
      << defaults.bundled.back();
  EXPECT_TRUE(defaults.path);
}

TEST_F(LspSessionTest, TheGuardComesBeforeTheLanguage) {
  vorn::test::TempDir outside;
  for (const char* language : {"ts", "typescript"}) {
    auto r = lsp_start(outside.str(), language, lsp, *registry, app, fake_search);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("access denied: '" + outside.str() + "' is outside every registered project root"))
        << r.error();
  }
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(LspSessionTest, StartReplaceAndStop) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string dir = repo("web-app");
  std::string id = start_fake(dir, "TypeScript");
  EXPECT_EQ(id, lsp_session_id("TypeScript", dir));
  EXPECT_TRUE(id.starts_with("typescript-"));
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|lsp_start: started '{}' for language 'TypeScript'", id)));
  int first = server_pid(id);
  ASSERT_GT(first, 0);
  EXPECT_EQ(*lsp_request(id, "ping", "{}", *lsp), "{}");
  // The server runs in the repository.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", first)), fs::path(dir));

  // The same language and path again: the first server ends (and is reaped)
  // before the fresh one starts under the same id.
  EXPECT_EQ(start_fake(dir, "typescript"), id);
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|stop_lsp_session: replacing existing session '{}'", id)));
  EXPECT_TRUE(gone(first));
  int second = server_pid(id);
  EXPECT_NE(second, first);
  EXPECT_EQ(session_count(), 1u);
  EXPECT_EQ(*lsp_request(id, "ping", "[1]", *lsp), "[1]");

  // Another language for the same repository is another server.
  std::string react = start_fake(dir, "typescriptreact");
  EXPECT_NE(react, id);
  EXPECT_EQ(session_count(), 2u);

  EXPECT_TRUE(lsp_stop(id, *lsp));
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|lsp_stop: killed session '{}'", id)));
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(lsp_stop(id, *lsp));  // again: no error
  EXPECT_TRUE(lsp_stop("typescript-nosuch", *lsp));
  EXPECT_EQ(session_count(), 1u);
  EXPECT_EQ(logs.count(fmt::format("INFO|app_lib::lsp|lsp_stop: killed session '{}'", id)), 1u);
}

TEST_F(LspSessionTest, PathsAlikeInTheirFirst24CharactersShareAServer) {
  std::string a = repo("abcdefghijklmnopqrstuvwxyz-one");
  std::string b = repo("abcdefghijklmnopqrstuvwxyz-two");
  std::string id = start_fake(a);
  int first = server_pid(id);
  ASSERT_EQ(start_fake(b), id);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(LspSessionTest, ADeadSessionIsReplacedByAFreshOne) {
  std::string dir = repo("dies", nlohmann::json{{"die", "exit"}});
  std::string id = start_fake(dir);
  auto r = lsp_request(id, "die", "null", *lsp);
  EXPECT_EQ(r.error(), "lsp_request: server returned error: LSP server died");
  // The exited server is no obstacle to a new start under the same id.
  EXPECT_EQ(start_fake(dir), id);
  EXPECT_EQ(*lsp_request(id, "ping", "1", *lsp), "1");
}

TEST_F(LspSessionTest, StopAllForExitEndsEverySessionAndMayRunTwice) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string one = start_fake(repo("one"));
  std::string two = start_fake(repo("two"), "javascript");
  std::vector<int> pids = {server_pid(one), server_pid(two)};
  std::vector<std::shared_ptr<ReaderEnd>> readers;
  for (const auto& [id, session] : **lsp->sessions.lock()) readers.push_back(session->reader_end);
  // What the exit clean-up runs.
  stop_all_lsp_for_exit(*lsp);
  for (int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  // The readers have finished by the time the step returns.
  for (const auto& r : readers) EXPECT_TRUE(r->wait_until(std::chrono::steady_clock::now()));
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|stop_all_lsp_for_exit: killing session '{}'", one)));
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|stop_all_lsp_for_exit: killing session '{}'", two)));
  auto stop_lines = [&] {
    auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("stop_all_lsp_for_exit") != std::string::npos; });
  };
  EXPECT_EQ(stop_lines(), 2);
  // A second run finds nothing and logs nothing.
  stop_all_lsp_for_exit(*lsp);
  EXPECT_EQ(stop_lines(), 2);
}

TEST_F(LspSessionTest, APoisonedMapIsReportedNotFatal) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string dir = repo("p");
  try {
    auto l = lsp->sessions.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = vorn::POISONED_LOCK_TEXT;
  EXPECT_EQ(lsp_stop("x", *lsp).error(), "lsp_stop: lock failed: " + poisoned);
  EXPECT_EQ(lsp_request("x", "m", "{}", *lsp).error(), "lsp_request: lock failed: " + poisoned);
  EXPECT_EQ(lsp_notify("x", "m", "{}", *lsp).error(), "lsp_notify: lock failed: " + poisoned);
  // The start checks for a previous session (warning), starts the server,
  // cannot register it, and ends it again.
  auto r = lsp_start(dir, "typescript", lsp, *registry, app, fake_search);
  EXPECT_EQ(r.error(), "lsp_start: lock failed: " + poisoned);
  EXPECT_TRUE(logs.has(fmt::format(
      "WARN|app_lib::lsp|stop_lsp_session: lock poisoned \u2014 could not check for a previous session for '{}': {}",
      lsp_session_id("typescript", dir), poisoned)));
  stop_all_lsp_for_exit(*lsp);
  EXPECT_TRUE(logs.has("WARN|app_lib::lsp|stop_all_lsp_for_exit: lock poisoned \u2014 could not stop LSP sessions: " +
                       poisoned));
}
