// test-labels: unit
// Which folder is the active brain, "brain-config.json" and get_brain_info.
#include "commands/brain/config/path_resolve.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/guarded.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/brain_config_file.hpp"
#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace cfg = vorn::commands::brain::config;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The environment the brain service sees, for one test.
class FakeEnv {
 public:
  // The installed reader captures this object and looks into vars_ at each call, so set and unset
  // take effect at once. The object must therefore stay at its address while the reader is
  // installed.
  FakeEnv() {
    previous_ = cfg::set_app_env_reader_for_test([this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      // An absent name gives no value, while a name set to "" gives an empty one; the tests below
      // depend on telling the two apart.
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    });
  }
  // Puts the earlier reader back before vars_ is destroyed, so no later lookup reaches a dead map.
  ~FakeEnv() { cfg::set_app_env_reader_for_test(std::move(previous_)); }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string> vars_;
  vorn::EnvReader previous_;
};

class BrainResolution : public ::testing::Test {
 protected:
  // Creates just the home folder itself; the configuration and data folders are merely named, so
  // tests can check who makes them or put a file in their place. CONFIG_DIR_ENV stays unset until
  // a test calls export_config_dir.
  void SetUp() override {
    home_ = tmp_.path / "home";
    config_ = tmp_.path / "config";
    local_ = tmp_.path / "local";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.config = config_;
    paths.local_data = local_;
    paths.log = tmp_.path / "logs";
    o.paths = paths;
    app_ = vorn::build_headless_app(std::move(o));
  }

  // Publishes the configuration folder as the set-up hook does.
  void export_config_dir() { env_.set(cfg::CONFIG_DIR_ENV, config_.string()); }
  void write_config(const std::string& text) { write_file_text(config_ / "brain-config.json", text); }
  vorn::ProjectState& project() { return *app_.handle.try_state<vorn::ProjectState>(); }
  // The lock result is a temporary, so the lock is held through the assignment and released at the
  // end of the statement. An empty root counts as no project.
  void set_active_root(const std::string& root) { **project().root.lock() = root; }

  // Members are destroyed in reverse order: the app goes first, then the fake environment restores
  // the reader, and the temporary folder is removed last.
  TempDir tmp_;
  FakeEnv env_;
  fs::path home_, config_, local_;
  vorn::HeadlessApp app_;
};

std::string info_json(const cfg::BrainInfo& info) { return vorn::ipc::to_json_text(info); }

}  // namespace

// The text is compared whole, which fixes the key order as well as the values. The home brain
// folder does not exist here, and it is still reported, with zero notes.
TEST_F(BrainResolution, GetBrainInfoWithNothingSetIsTheHomeBrainInKeyOrder) {
  auto out = vorn::testing::ipc_call(app_.handle, "get_brain_info");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "{\"path\":\"" + home_.string() +
                          "/.vornbrain/brain\",\"source\":\"home_fallback\",\"noteCount\":0,\"isEmpty\":true}");
}

TEST_F(BrainResolution, SourcesInTheirOrder) {
  const fs::path env_brain = tmp_.path / "env-brain";
  // The override is accepted only when it names something that exists, so this folder is made
  // before the variable points to it.
  fs::create_directories(env_brain);
  const std::string root = (tmp_.path / "proj").string();
  export_config_dir();
  set_active_root(root);
  // Project root, nothing configured: the project brain, existing or not.
  EXPECT_EQ(info_json(cfg::describe_brain(root)),
            "{\"path\":\"" + root + "/.vornbrain/brain\",\"source\":\"project\",\"noteCount\":0,\"isEmpty\":true}");
  // describe_brain takes the root as an argument while active_brain_dir reads it from the project
  // state; set_active_root gave both the same root, so their answers must agree.
  EXPECT_EQ(cfg::active_brain_dir(project()), root + "/.vornbrain/brain");
  // A configured choice comes before the project.
  write_config("{\"mode\":\"custom\",\"path\":\"  /tmp/b  \"}");
  EXPECT_EQ(cfg::describe_brain(root).source, "ui_config");
  // Blanks around the configured path are cut: "  /tmp/b  " becomes "/tmp/b".
  EXPECT_EQ(cfg::resolve_brain_path(root), "/tmp/b");
  // The override comes first; one naming nothing is ignored.
  env_.set(cfg::BRAIN_PATH_ENV, (tmp_.path / "missing").string());
  EXPECT_EQ(cfg::describe_brain(root).source, "ui_config");
  // An empty override is skipped just like a missing folder, and the configured choice stays in
  // force.
  env_.set(cfg::BRAIN_PATH_ENV, "");
  EXPECT_EQ(cfg::describe_brain(root).source, "ui_config");
  env_.set(cfg::BRAIN_PATH_ENV, env_brain.string());
  auto info = cfg::describe_brain(root);
  EXPECT_EQ(info.source, "env_override");
  EXPECT_EQ(info.path, env_brain.string());
  EXPECT_EQ(cfg::active_brain_dir(project()), env_brain.string());
}

TEST_F(BrainResolution, ConfigModesChooseTheirFolders) {
  export_config_dir();
  // Not created until after the loop, so "custom" yields the path itself in the table and its
  // "brain" subfolder is tested separately.
  const fs::path base = tmp_.path / "chosen";
  struct Case {
    std::string text;
    std::optional<std::string> chosen;
  };
  const std::string b = base.string();
  const std::vector<Case> cases = {
      {"{\"mode\":\"global\",\"path\":\"" + b + "\"}", b + "/.vornbrain/brain"},
      {"{\"mode\":\"custom\",\"path\":\" " + b + "\\n\"}", b},
      {"{\"mode\":\"Global\",\"path\":\"" + b + "\"}", std::nullopt},
      {"{\"mode\":\"project\",\"path\":\"" + b + "\"}", std::nullopt},
      {"{\"mode\":\"custom\",\"path\":null}", std::nullopt},
      {"{\"mode\":\"custom\"}", std::nullopt},
      {"{\"mode\":\"custom\",\"path\":\" \\u3000 \"}", std::nullopt},
      {"{\"mode\":\"custom\",\"path\":\"" + b + "\",\"extra\":[1,2]}", b},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    LogCapture log;
    EXPECT_EQ(cfg::ui_config_brain_path(), c.chosen) << c.text;
    EXPECT_TRUE(log.lines().empty()) << c.text;  // a valid file is read silently
  }
  // "custom" prefers the folder "brain" inside the path once it exists.
  fs::create_directories(base / "brain");
  write_config("{\"mode\":\"custom\",\"path\":\"" + b + "\"}");
  // The same text gave the path itself in the table; the existing subfolder alone changes the
  // answer.
  EXPECT_EQ(cfg::ui_config_brain_path(), b + "/brain");
  // Without VORN_APP_CONFIG_DIR no configured choice is read at run time.
  env_.unset(cfg::CONFIG_DIR_ENV);
  // The file is still on disk with a valid choice, so the empty result comes from the missing
  // variable.
  EXPECT_EQ(cfg::ui_config_brain_path(), std::nullopt);
}

TEST_F(BrainResolution, AnInvalidConfigIsIgnoredWithItsWarning) {
  export_config_dir();
  const std::string file = (config_ / "brain-config.json").string();
  struct Case {
    std::string text;
    std::string reason;
  };
  // An empty reason means that just the frame of the warning is checked, not the parser's wording.
  // Malformed text, a repeated or missing field, a wrong type and a list in place of an object all
  // count as invalid.
  const std::vector<Case> cases = {
      {"{\"mode\":\"custom\",\"mode\":\"custom\",\"path\":\"/x\"}", "duplicate field `mode`"},
      {"{\"mode\":\"custom\",\"path\":\"/x\"} trailing", ""},
      {"{\"path\":\"/x\"}", "missing field `mode`"},
      {"{\"mode\":5}", "invalid type: integer `5`, expected a string"},
      {"[\"custom\"]", ""},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    // A fresh capture for each case keeps a warning from an earlier text from satisfying this one.
    LogCapture log;
    // No project root is passed, so once the file is ignored the lookup falls through to the home
    // brain.
    auto info = cfg::describe_brain(std::nullopt);
    EXPECT_EQ(info.source, "home_fallback") << c.text;
    EXPECT_EQ(info.path, home_.string() + "/.vornbrain/brain");
    bool warned = false;
    for (const auto& l : log.lines()) {
      // A find from the back limited to position 0 matches only at the start, so the line must
      // begin with the level and the full file path.
      if (l.rfind("WARN|brain-config.json at " + file + " is invalid JSON: ", 0) == 0 &&
          l.size() > 20 && l.ends_with(" \u2014 ignoring")) {
        warned = true;
        // The reason must sit directly between a colon and the dash, as in ": missing field `mode`
        // —", so position details added after it would fail the test.
        if (!c.reason.empty()) EXPECT_NE(l.find(": " + c.reason + " \u2014"), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(warned) << c.text;
  }
  // A file that is not UTF-8 is silent.
  write_config("{\"mode\":\"custom\",\"path\":\"\xff\"}");
  LogCapture log;
  // The byte 0xff cannot occur in UTF-8. Such a file gives no choice, as invalid JSON does, but
  // without the warning.
  EXPECT_EQ(cfg::ui_config_brain_path(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

// The base folder is USERPROFILE, then HOME, then "."; removing the variables one by one exposes
// the next step.
TEST_F(BrainResolution, HomeBrainPrefersUserprofileAndFallsBackToDot) {
  env_.set("USERPROFILE", "/winhome");
  EXPECT_EQ(cfg::default_brain_dir(), "/winhome/.vornbrain/brain");
  env_.unset("USERPROFILE");
  EXPECT_EQ(cfg::default_brain_dir(), home_.string() + "/.vornbrain/brain");
  env_.unset("HOME");
  EXPECT_EQ(cfg::default_brain_dir(), "./.vornbrain/brain");
  env_.set("HOME", "");
  // The empty HOME is joined as a plain prefix, which gives a path at the root; it does not fall
  // back to "." as an unset one does.
  EXPECT_EQ(cfg::default_brain_dir(), "/.vornbrain/brain");  // an empty value is used as it is
}

TEST(BrainNotes, CountsTwoLevelsOfHtmlEntries) {
  TempDir tmp;
  const fs::path notes = tmp.path / "notes";
  write_file_text(notes / "a.html", "x");           // not in a group: not counted
  write_file_text(notes / "x" / "b.HTML", "x");     // counted
  write_file_text(notes / "x" / "y" / "c.html", "x");  // too deep
  write_file_text(notes / "x" / ".html", "x");      // no extension
  write_file_text(notes / "x" / "..html", "x");     // extension "html"
  write_file_text(notes / "x" / "d.htm", "x");
  fs::create_directories(notes / "x" / "old.html");  // a folder counts too
  write_file_text(notes / "z" / "e.html", "x");
  fs::create_directories(tmp.path / "elsewhere");
  write_file_text(tmp.path / "elsewhere" / "f.html", "x");
  fs::create_directory_symlink(tmp.path / "elsewhere", notes / "linked");  // followed
  // The five are x/b.HTML, x/..html, the folder x/old.html, z/e.html and linked/f.html. An entry
  // counts when it lies exactly one folder below "notes" and its extension is html in either
  // letter case.
  EXPECT_EQ(cfg::count_brain_notes(tmp.str()), 5u);
  EXPECT_EQ(cfg::count_brain_notes((tmp.path / "absent").string()), 0u);
  write_file_text(tmp.path / "file-brain" / "notes", "not a folder");
  // Here "notes" is a file, which gives zero like an absent brain, not an error.
  EXPECT_EQ(cfg::count_brain_notes((tmp.path / "file-brain").string()), 0u);
}

TEST_F(BrainResolution, DescribeCountsTheNotesOfTheResolvedBrain) {
  // The folder does not exist yet; writing the notes below creates it, before describe_brain
  // checks the override.
  env_.set(cfg::BRAIN_PATH_ENV, (tmp_.path / "b").string());
  write_file_text(tmp_.path / "b" / "notes" / "g" / "n1.html", "x");
  write_file_text(tmp_.path / "b" / "notes" / "g" / "n2.html", "x");
  EXPECT_EQ(info_json(cfg::describe_brain(std::nullopt)),
            "{\"path\":\"" + (tmp_.path / "b").string() +
                "\",\"source\":\"env_override\",\"noteCount\":2,\"isEmpty\":false}");
}

TEST_F(BrainResolution, WriteBrainConfigWritesThePrettyFormInPlace) {
  // The configuration folder is absent at this point, so the write has to create it first. The
  // quotes in the path come back escaped in the file.
  ASSERT_TRUE(cfg::write_brain_config(app_.handle, {"custom", "/data/my \"brain\""}));
  EXPECT_EQ(read_file_text(config_ / "brain-config.json"),
            "{\n  \"mode\": \"custom\",\n  \"path\": \"/data/my \\\"brain\\\"\"\n}");
  // A path without a value drops the key instead of writing null. This text is shorter than the
  // one before, so the exact comparison also shows that nothing of the old content remains.
  ASSERT_TRUE(cfg::write_brain_config(app_.handle, {"project", std::nullopt}));
  EXPECT_EQ(read_file_text(config_ / "brain-config.json"), "{\n  \"mode\": \"project\"\n}");
  auto back = cfg::parse_brain_config(read_file_text(config_ / "brain-config.json"));
  ASSERT_TRUE(back);
  // Reading the written text back gives an equal value, so a dropped key and an absent path mean
  // the same.
  EXPECT_EQ(*back, (cfg::BrainConfig{"project", std::nullopt}));
  EXPECT_EQ(cfg::serialise_brain_config({"global", "/g"}), "{\n  \"mode\": \"global\",\n  \"path\": \"/g\"\n}");
}

TEST_F(BrainResolution, WriteBrainConfigNamesTheFailingStep) {
  // The configuration folder cannot be made: a file stands in its place.
  write_file_text(config_, "a file");
  // The target folder comes from the app's own paths; CONFIG_DIR_ENV, which the reading side
  // depends on, is not set in this test.
  auto made = cfg::write_brain_config(app_.handle, {"custom", "/x"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "failed to create config dir " + config_.string() + ": Not a directory (os error 20)");
  // The file must go first, or the folder for the second failure could not be made at this path.
  fs::remove(config_);
  // The file itself cannot be written: a folder stands in its place.
  fs::create_directories(config_ / "brain-config.json");
  auto written = cfg::write_brain_config(app_.handle, {"custom", "/x"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "failed to write " + (config_ / "brain-config.json").string() + ": Is a directory (os error 21)");
}

TEST_F(BrainResolution, TheEngineServesTheBrainThatGetBrainInfoNames) {
  // Whatever decides the active brain, the engine's folder is the one that
  // get_brain_info reports, and nothing is created or written to find it.
  export_config_dir();
  // The cases run in order on one fixture and each adds to the state left by the one before, so
  // they cannot be reordered. The second sets a project, the third puts a configuration over it
  // and the fourth an override over both; the last takes these away again.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string brain;
    std::string source;
  } cases[] = {
      {"nothing chosen", [] {}, home_.string() + "/.vornbrain/brain", "home_fallback"},
      {"a project", [&] { set_active_root("/p"); }, "/p/.vornbrain/brain", "project"},
      {"a configured brain over the project",
       [&] { write_config("{\"mode\":\"custom\",\"path\":\"/cfg-brain\"}"); }, "/cfg-brain", "ui_config"},
      {"the variable over everything", [&] { env_.set(cfg::BRAIN_PATH_ENV, tmp_.str()); }, tmp_.str(),
       "env_override"},
      {"the project mode again, no project",
       [&] {
         // All three steps are needed to reach home: the override is removed, the "project" mode
         // names no configured brain, and the empty root leaves no project.
         env_.unset(cfg::BRAIN_PATH_ENV);
         write_config("{\"mode\":\"project\"}");
         set_active_root("");
       },
       home_.string() + "/.vornbrain/brain", "home_fallback"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Three entry points are asked after each change, from the app handle and from the project
    // state, and must name the same folder.
    EXPECT_EQ(cfg::resolve_boot_brain_path(app_.handle), c.brain) << c.what;
    auto info = cfg::get_brain_info(project());
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->path, c.brain) << c.what;
    EXPECT_EQ(info->source, c.source) << c.what;
    EXPECT_EQ(cfg::active_brain_dir(project()), c.brain) << c.what;
  }
  EXPECT_FALSE(fs::exists(local_ / "vornbrain"));
  EXPECT_FALSE(fs::exists(home_ / ".vornbrain"));
  // The file holds exactly what the last case wrote; a rewrite in the pretty form would show here.
  EXPECT_EQ(read_file_text(config_ / "brain-config.json"), "{\"mode\":\"project\"}");
}

TEST_F(BrainResolution, GetBrainInfoReportsAPoisonedProjectLock) {
  try {
    // The guard has to be a named local: it is still held when the exception leaves the block, and
    // its release during unwinding is what poisons the lock.
    auto l = project().root.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto out = vorn::testing::ipc_call(app_.handle, "get_brain_info");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error(), "project state lock failed: poisoned lock: another task failed inside");
  // Everything else counts a poisoned lock as no project.
  EXPECT_EQ(cfg::active_brain_dir(project()), home_.string() + "/.vornbrain/brain");
}
