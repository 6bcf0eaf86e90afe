// test-labels: unit
// The updater's synchronous commands called by name: the status record, the
// two stored choices, dropping the staging, and the restart request.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"
#include "webview_recovery/window_host.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vorn::updater_service;
using vorn::testing::ipc_call;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// A window host that counts restart requests. Its other operations do nothing and report success,
// so a test sees only whether and how often a restart was asked for.
class RestartHost : public vorn::webview_recovery::WindowHost {
 public:
  int restarts = 0;
  std::vector<vorn::manifest::MainWindowConfig> window_configs() const override { return {}; }
  bool has_window(std::string_view) override { return true; }
  vorn::Result<void> destroy_window(std::string_view) override { return {}; }
  vorn::Result<void> create_window(const vorn::manifest::MainWindowConfig&) override { return {}; }
  vorn::Result<void> reload(std::string_view) override { return {}; }
  vorn::webview_recovery::MessageBoxAnswer message_box(const vorn::webview_recovery::MessageBoxSpec&) override {
    return std::nullopt;
  }
  void exit(int) override {}
  void request_restart() override { ++restarts; }
};

class UpdaterStateCalls : public ::testing::Test {
 protected:
  // Builds a new app over the fixture's one temporary folder, so apps made in the same test would
  // share its files. Without with_folder the local data path stays unset, which is what makes the
  // commands refuse.
  vorn::HeadlessApp make_app(std::optional<std::string> applied_from = std::nullopt, bool with_folder = true) {
    vorn::HeadlessOptions o;
    o.states.applied_from_version = std::move(applied_from);
    vorn::AppPaths paths;
    // The profile folder is only named here, not created. Tests rely on this when they check that
    // a command wrote nothing.
    if (with_folder) paths.local_data = profile();
    paths.config = dir.path / "config";
    o.paths = paths;
    return vorn::build_headless_app(std::move(o));
  }
  // For commands that must succeed. A refusal is recorded as a test failure, but the JSON is still
  // returned and the test goes on; tests that expect a refusal use ipc_call directly.
  std::string call(const vorn::HeadlessApp& a, const std::string& cmd, const std::string& args = "{}") {
    auto out = ipc_call(a.handle, cmd, args);
    EXPECT_TRUE(out.ok) << cmd << ": " << out.json;
    return out.json;
  }
  fs::path profile() const { return dir.path / "profile"; }
  // Has to match the place where the service keeps its record, because tests damage, replace and
  // compare this file behind the service's back.
  fs::path state_file() const { return profile() / "updates" / "state.json"; }

  TempDir dir;
};

}  // namespace

// The reply is compared as text, so the order of the keys and the explicit nulls are fixed as well
// as the values.
TEST_F(UpdaterStateCalls, DefaultsWithoutAStateFile) {
  auto app = make_app();
  EXPECT_EQ(call(app, "updater_state"),
            R"({"currentVersion":"0.1.19","autoUpdate":true,"staged":null,"lastCheckAt":null,)"
            R"("ignoredVersion":null,"lastError":null,"updateApplied":null})");
  // Asking for the state is a pure read: it must not create the profile folder.
  EXPECT_FALSE(fs::exists(profile()));
}

// The steps build on one another in the same profile, so their order matters: each one starts from
// the file the step before has left.
TEST_F(UpdaterStateCalls, ChoicesAreStoredAndReported) {
  auto app = make_app();
  EXPECT_EQ(call(app, "updater_set_auto", R"({"enabled":false})"), "null");
  EXPECT_EQ(call(app, "updater_ignore_version", R"({"version":""})"), "null");
  json s = json::parse(call(app, "updater_state"));
  EXPECT_EQ(s["autoUpdate"], false);
  EXPECT_EQ(s["ignoredVersion"], "");  // an empty text, not null
  // Any text is kept as sent.
  call(app, "updater_ignore_version", R"({"version":"  0.2.0 beta "})");
  EXPECT_EQ(json::parse(call(app, "updater_state"))["ignoredVersion"], "  0.2.0 beta ");
  // Reads the file itself, so the untrimmed text is shown to be stored and not merely echoed by
  // the command.
  EXPECT_EQ(load_updater_state(profile()).ignored_version, "  0.2.0 beta ");
  // A damaged file turns automatic updates back on; the setters start from the defaults.
  write_file_text(state_file(), "{\"autoUpdate\":false,");
  EXPECT_EQ(json::parse(call(app, "updater_state"))["autoUpdate"], true);
  call(app, "updater_ignore_version", R"({"version":"0.3.0"})");
  // Comparing the whole record shows that nothing of the damaged file survives: its autoUpdate of
  // false is back at the default, and only the ignored version is set.
  UpdaterState want;
  want.ignored_version = "0.3.0";
  EXPECT_EQ(load_updater_state(profile()), want);

  auto bad = ipc_call(app.handle, "updater_set_auto", R"({"enabled":"no"})");
  EXPECT_EQ(bad.error(),
            "invalid args `enabled` for command `updater_set_auto`: invalid type: string \"no\", expected a boolean");
  // A save that fails rejects the call with the save's text.
  fs::remove(state_file());
  // A folder standing where the state file belongs makes the save's final rename fail. The file
  // has to be removed first, since a folder cannot be created over it.
  fs::create_directories(state_file());
  auto failed = ipc_call(app.handle, "updater_set_auto", R"({"enabled":true})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error().starts_with("rename(")) << failed.error();
}

// Staging is done by calling stage directly, and the command then finds the result through the
// files in the profile, without the app being rebuilt.
TEST_F(UpdaterStateCalls, StagedSummaryAndClearing) {
  auto app = make_app();
  EXPECT_EQ(call(app, "updater_clear_staged"), "null");
  EXPECT_FALSE(fs::exists(profile()));  // nothing staged: nothing written

  ASSERT_TRUE(stage(profile(), "0.2.0", "#!/bin/sh\n", "Notes"));
  // The summary leaves out the file, its digest and the attempts.
  EXPECT_NE(call(app, "updater_state").find(R"("staged":{"version":"0.2.0","notes":"Notes"},)"), std::string::npos);
  // A second staging takes the place of the first: the summary now names 0.2.1, and notes that
  // were not given appear as null instead of being left out.
  ASSERT_TRUE(stage(profile(), "0.2.1", "#!/bin/sh\n", std::nullopt));
  EXPECT_NE(call(app, "updater_state").find(R"("staged":{"version":"0.2.1","notes":null},)"), std::string::npos);

  EXPECT_EQ(call(app, "updater_clear_staged"), "null");
  // Clearing removes the staged setup file as well as the record of it. The version is part of the
  // file name.
  EXPECT_FALSE(fs::exists(profile() / "updates" / "Vorn_0.2.1_x64-setup.exe"));
  EXPECT_TRUE(json::parse(call(app, "updater_state"))["staged"].is_null());
  const std::string after = read_file_text(state_file());
  EXPECT_EQ(call(app, "updater_clear_staged"), "null");
  // With nothing staged any more, a second clear succeeds and leaves the text of the state file as
  // it was.
  EXPECT_EQ(read_file_text(state_file()), after);
}

// The version passed to make_app comes back as fromVersion.
TEST_F(UpdaterStateCalls, AppliedUpdateIsReportedForTheWholeRun) {
  auto app = make_app("0.1.19");
  // Asked twice, because reading the value must not use it up: a second call in the same run gets
  // the same answer.
  for (int i = 0; i < 2; ++i) {
    json s = json::parse(call(app, "updater_state"));
    EXPECT_EQ(s["updateApplied"].dump(), R"({"fromVersion":"0.1.19"})");
    EXPECT_TRUE(s["staged"].is_null());
  }
  // A poisoned lock reports null and is logged.
  auto runtime = app.handle.try_state<vorn::UpdaterRuntimeState>();
  // The exception leaves the block while the guard is held, and its destruction during unwinding
  // is what poisons the lock. A plain lock and unlock would not.
  try {
    auto l = runtime->boot_update_applied.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // Set up before the call whose warning it has to catch.
  vorn::test::LogCapture log;
  // Only this one field degrades. The command itself still succeeds, which call checks on the way.
  EXPECT_TRUE(json::parse(call(app, "updater_state"))["updateApplied"].is_null());
  EXPECT_TRUE(log.has("WARN|updater_service: boot_update_applied lock poisoned: poisoned lock: another task failed "
                      "inside"));
}

// The arguments are well formed for each command, so the missing folder is the only reason left
// for a refusal, and the shared start of the error text proves it.
TEST_F(UpdaterStateCalls, WithoutAProfileFolderEveryCommandIsRefused) {
  auto app = make_app(std::nullopt, false);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"updater_state", "{}"},
           {"updater_set_auto", R"({"enabled":true})"},
           {"updater_ignore_version", R"({"version":"1.0.0"})"},
           {"updater_clear_staged", "{}"},
           {"updater_check", "{}"},
           {"updater_download", "{}"}}) {
    auto out = ipc_call(app.handle, cmd, args);
    EXPECT_FALSE(out.ok) << cmd;
    EXPECT_TRUE(out.error().starts_with("could not resolve app data dir: ")) << cmd << ": " << out.error();
  }
  // The refused download left its flag clear.
  auto runtime = app.handle.try_state<vorn::UpdaterRuntimeState>();
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->download_in_progress.load());
}

TEST_F(UpdaterStateCalls, RestartAndApplyAsksTheShellForARestart) {
  auto app = make_app();
  EXPECT_EQ(call(app, "updater_restart_and_apply"), "null");  // no window host: nothing to restart
  auto host = std::make_shared<RestartHost>();
  // The host is added to an app that has already answered one call, so the command must look it up
  // each time it runs.
  app.states->manage(
      std::make_shared<vorn::webview_recovery::WindowHostState>(vorn::webview_recovery::WindowHostState{host}));
  EXPECT_EQ(call(app, "updater_restart_and_apply"), "null");
  // Exactly one: the request made before the host was there is not kept and delivered later.
  EXPECT_EQ(host->restarts, 1);
}
