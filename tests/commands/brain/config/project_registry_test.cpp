// test-labels: unit
#include "commands/brain/config/project_registry.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/fs/file_commands.hpp"
#include "support/log_capture.hpp"
#include "support/project_test_env.hpp"

namespace cfg = vorn::commands::brain::config;
using nlohmann::json;
using vorn::ProjectRegistryData;
using vorn::RegistryEntry;
using vorn::test::ProjectTestEnv;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

// The id must survive different spellings of a path without merging distinct folders. The table
// gives each root and the exact text that is hashed for it.
TEST(ProjectId, NormalisesOnlySeparatorsPrefixTrailingSeparatorsAndDriveLetter) {
  struct Case {
    const char* root;
    const char* digested;
  } cases[] = {
      {"C:\\Work\\Repo\\", "c:\\Work\\Repo"},
      {"//?/C:/Work/", "c:\\Work"},
      {"C:\\", "c:"},
      {"D:/a/b/", "d:\\a\\b"},
      {"\\\\?\\UNC\\server\\share\\repo", "\\\\server\\share\\repo"},
      {"\\\\?\\unc\\server", "unc\\server"},
      {"/tmp/a", "\\tmp\\a"},
      {"/tmp/a/", "\\tmp\\a"},
      {"/tmp/a//", "\\tmp\\a"},
      {"/", ""},
      {"/Tmp/A", "\\Tmp\\A"},
  };
  // "//?/C:/Work/" passes through each rule: slashes become backslashes, the "\\?\" prefix goes,
  // the trailing separator is cut and the drive letter is lowered, giving "c:\Work". The UNC form
  // keeps its two leading backslashes, but just when "UNC" is in capitals.
  for (const auto& c : cases) {
    EXPECT_EQ(cfg::normalise_root_for_id(c.root), c.digested) << c.root;
    // Hashing the normalised text gives the same id, so normalising twice changes nothing.
    EXPECT_EQ(cfg::project_id_for_root(c.root), cfg::project_id_for_root(c.digested)) << c.root;
  }
  // The digest itself: SHA-1 in lower-case hex.
  EXPECT_EQ(cfg::project_id_for_root("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(cfg::project_id_for_root("/"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(cfg::project_id_for_root("/tmp/a/"), cfg::project_id_for_root("/tmp/a"));
  // Three differences at once: separator style, case of the drive letter and a trailing separator.
  EXPECT_EQ(cfg::project_id_for_root("C:\\Work\\Repo"), cfg::project_id_for_root("c:/Work/Repo/"));
  // Only the drive letter is folded.
  EXPECT_NE(cfg::project_id_for_root("C:\\Work\\Repo"), cfg::project_id_for_root("C:\\work\\repo"));
  // The case of the remaining path is kept, because on a case-sensitive file system these are two
  // separate folders.
  EXPECT_NE(cfg::project_id_for_root("/tmp/A"), cfg::project_id_for_root("/tmp/a"));
}

// These functions work on the plain data without lock, file or events. Two rules are followed
// through the test: an active id must belong to an open entry, and the active project may be
// closed only as the last one.
TEST(RegistryOperations, SetActiveCloseAndUpsertKeepTheInvariants) {
  ProjectRegistryData reg;
  // The return value is the entry as it stands in the registry afterwards, which need not be the
  // one passed in.
  auto a = cfg::registry_upsert(reg, {"a", "/r/a", std::nullopt});
  EXPECT_EQ(a.root, "/r/a");
  cfg::registry_upsert(reg, {"b", "/r/b", std::string("brain-b")});
  // A second upsert of a known id keeps the stored entry.
  auto again = cfg::registry_upsert(reg, {"b", "/elsewhere", std::nullopt});
  // The new root and the missing brain id are ignored, so registering again cannot wipe a brain id
  // that was learned earlier.
  EXPECT_EQ(again.root, "/r/b");
  EXPECT_EQ(again.brain_id, std::optional<std::string>("brain-b"));
  ASSERT_EQ(reg.open.size(), 2u);
  EXPECT_FALSE(reg.active_id.has_value());

  auto unknown = cfg::registry_set_active(reg, "zzz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "project_set_active: 'zzz' is not a registered open project");
  // The id is looked up before anything is assigned, so a failed call leaves the previous state.
  EXPECT_FALSE(reg.active_id.has_value());

  ASSERT_TRUE(cfg::registry_set_active(reg, "a"));
  EXPECT_EQ(reg.active_id, std::optional<std::string>("a"));

  // Closing an unknown id is a success that carries false. Callers can thus tell "nothing to
  // remove" from a refusal, which is an error.
  auto nothing = cfg::registry_close(reg, "zzz");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // "b" is still open at this point. Closing "a" would leave open projects with none of them
  // active, so it is refused and both entries stay.
  auto refused = cfg::registry_close(reg, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot close the active project while other projects are open — switch to another project first");
  EXPECT_EQ(reg.open.size(), 2u);

  // Closing a project that is not active leaves the active id alone.
  auto closed_b = cfg::registry_close(reg, "b");
  ASSERT_TRUE(closed_b);
  EXPECT_TRUE(*closed_b);
  EXPECT_EQ(reg.active_id, std::optional<std::string>("a"));

  // "a" is now the sole entry, so closing it is allowed. The active id is cleared with it and does
  // not point at a removed entry.
  auto closed_a = cfg::registry_close(reg, "a");
  ASSERT_TRUE(closed_a);
  EXPECT_TRUE(*closed_a);
  EXPECT_TRUE(reg.open.empty());
  EXPECT_FALSE(reg.active_id.has_value());
}

TEST(RegistryOperations, DuplicateIdsFromAFileUseTheFirstAndCloseRemovesBoth) {
  ProjectRegistryData reg;
  // Upsert would not produce this list, but the file reader accepts repeated ids, so the
  // operations have to cope with them.
  reg.open = {{"x", "/first", std::nullopt}, {"y", "/y", std::nullopt}, {"x", "/second", std::nullopt}};
  // The view's active flag is not stored; it is worked out by comparing the entry's id with the
  // active id passed in.
  auto view = cfg::project_entry_view(reg.open[0], std::optional<std::string>("x"));
  EXPECT_TRUE(view.active);
  // No active id is set in this registry, so the refusal for active projects does not apply even
  // though "y" is open. Both "x" entries go, leaving one of three.
  auto closed = cfg::registry_close(reg, "x");
  ASSERT_TRUE(closed);
  ASSERT_EQ(reg.open.size(), 1u);
  EXPECT_EQ(reg.open[0].id, "y");
}

// The reader of this JSON sees unset values as explicit nulls, not as absent keys. The text is
// compared literally, so key names and their order are pinned too.
TEST(ProjectEntryRecord, WritesAllFiveKeysInOrder) {
  cfg::ProjectEntry e{"abc", "/r", std::nullopt, false, std::nullopt};
  EXPECT_EQ(vorn::ipc::to_json_text(e), R"({"id":"abc","root":"/r","brainId":null,"active":false,"gitInitNote":null})");
  e.brain_id = "b1";
  e.active = true;
  e.git_init_note = "n";
  // A vector is written as a JSON array of the same records.
  EXPECT_EQ(vorn::ipc::to_json_text(std::vector<cfg::ProjectEntry>{e}),
            R"([{"id":"abc","root":"/r","brainId":"b1","active":true,"gitInitNote":"n"}])");
}

// Saving writes a ".tmp" file beside the target and renames it over the target, so a reader finds
// either the old content or the new one.
TEST(RegistryFile, EmptyRegistrySavesExactlyThroughTheTemporaryFile) {
  vorn::test::TempDir tmp;
  auto path = tmp.path / "nested" / "projects.json";
  // The "nested" folder does not exist yet; save creates it.
  ASSERT_TRUE(cfg::projects_registry_save(path, {}));
  // The layout is exact: two-space indentation, "active" written even when null, and no line end
  // after the last brace.
  EXPECT_EQ(read_file_text(path), "{\n  \"open\": [],\n  \"active\": null\n}");
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "nested" / "projects.json.tmp"));

  cfg::PersistedRegistry two{{{"id1", "C:\\Work\\Repo"}, {"id2", "/tmp/b"}}, std::string("id2")};
  ASSERT_TRUE(cfg::projects_registry_save(path, two));
  // The backslashes are escaped twice in this literal, once for C++ and once for JSON. The root in
  // memory is C:\Work\Repo.
  EXPECT_EQ(read_file_text(path),
            "{\n  \"open\": [\n    {\n      \"id\": \"id1\",\n      \"root\": \"C:\\\\Work\\\\Repo\"\n    },\n"
            "    {\n      \"id\": \"id2\",\n      \"root\": \"/tmp/b\"\n    }\n  ],\n  \"active\": \"id2\"\n}");
  auto back = cfg::projects_registry_load(path);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, two);

  // When the rename cannot replace the target, the temporary file is
  // removed and the error names both paths.
  auto blocked = tmp.path / "blocked" / "projects.json";
  // The target path is itself a directory with something in it. Writing the temporary file works,
  // but renaming a file onto a directory fails, so the error path after the write is reached.
  std::filesystem::create_directories(blocked / "inside");
  auto failed = cfg::projects_registry_save(blocked, {});
  ASSERT_FALSE(failed);
  auto tmp_path = (tmp.path / "blocked" / "projects.json.tmp").string();
  // Only the start is compared, because the system's own reason follows the last colon.
  EXPECT_EQ(failed.error().rfind("projects_registry_save: rename failed '" + tmp_path + "' -> '" +
                                     blocked.string() + "': ",
                                 0),
            0u)
      << failed.error();
  EXPECT_FALSE(std::filesystem::exists(tmp_path));
  // A failed save must leave whatever stood at the target untouched.
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
}

TEST(RegistryFile, StrictReadingRules) {
  vorn::test::TempDir tmp;
  auto path = tmp.path / "projects.json";
  // The result has two levels: an error means the file could not be read or parsed, while an empty
  // optional means there is no file, which is a normal state.
  auto missing = cfg::projects_registry_load(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Unknown keys are accepted at both levels and an absent "active" counts as null. Text after the
  // document, repeated known fields, wrong types and misspelt field names are refused.
  struct Case {
    const char* text;
    bool ok;
    const char* reason;  // part of the reader's message when it fails
  } cases[] = {
      {R"({"open": [], "active": null})", true, ""},
      {R"({"open": []})", true, ""},
      {R"({"open": [{"id": "a", "root": "/r", "extra": 1}], "zzz": [1, 2], "active": "a"})", true, ""},
      {R"({"open": [], "active": null} x)", false, ""},
      {R"({"open": [], "active": null}{})", false, ""},
      {"", false, ""},
      {R"({"active": null})", false, "missing field `open`"},
      {R"({"open": [], "open": []})", false, "duplicate field `open`"},
      {R"({"open": [{"id": "a", "id": "b", "root": "/r"}]})", false, "duplicate field `id`"},
      {R"({"open": [{"id": "a"}]})", false, "missing field `root`"},
      {R"({"open": [{"id": 5, "root": "/r"}]})", false, "invalid type: integer `5`, expected a string"},
      {R"({"open": {}})", false, "invalid type: map, expected a sequence"},
      {R"({"open": [], "active": 3})", false, "invalid type: integer `3`"},
      {R"({"Open": []})", false, "missing field `open`"},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    write_file_text(path, c.text);
    auto r = cfg::projects_registry_load(path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_TRUE(r->has_value());
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind("projects_registry_load: parse failed for '" + path.string() + "': ", 0), 0u)
        << r.error();
    // Searching for an empty reason succeeds at position 0, so the cases without one check just
    // the prefix above.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
  // Repeated keys are refused, but repeated ids are data and are loaded as they stand. The reader
  // does not remove duplicates.
  write_file_text(path, R"({"open": [{"id": "a", "root": "/r"}, {"id": "a", "root": "/s"}], "zzz": 1})");
  auto dup = cfg::projects_registry_load(path);
  ASSERT_TRUE(dup);
  ASSERT_EQ((*dup)->open.size(), 2u);
  EXPECT_FALSE((*dup)->active.has_value());

  // 0xE9 is "é" in Latin-1. In UTF-8 it opens a three-byte sequence, and the quote that follows
  // cannot continue it, so the file fails as a read error before any JSON parsing.
  write_file_text(path, "{\"open\": [{\"id\": \"a\", \"root\": \"/caf\xE9\"}]}");
  auto latin = cfg::projects_registry_load(path);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error(), "projects_registry_load: read failed for '" + path.string() +
                               "': stream did not contain valid UTF-8");
}

// The stored active project is the one whose folder is gone, which forces the fallback to the
// first surviving entry.
TEST(RegistryRestore, KeepsExistingFoldersAndFallsBackToTheFirstForActive) {
  ProjectTestEnv env;
  auto a = env.make_dir("a");
  auto b = env.make_dir("b");
  std::filesystem::create_directories(env.registry_file().parent_path());
  std::string gone = (env.tmp.path / "gone").string();
  // Saving does not check that the roots exist, so a record with a vanished folder can be prepared
  // this way.
  cfg::PersistedRegistry rec{{{"ida", a}, {"idgone", gone}, {"idb", b}}, std::string("idgone")};
  ASSERT_TRUE(cfg::projects_registry_save(env.registry_file(), rec));
  auto before = read_file_text(env.registry_file());

  // Started after the save, so the captured lines come from the restore alone.
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
  cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
  // Three entries were stored and one was dropped, hence the counts 1 and 2.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN|app_lib|projects.json: dropped 1 project(s) whose root no longer exists on disk",
                             "INFO|app_lib|projects.json: restored 2 open project(s), active=Some(\"ida\")",
                         }));
  {
    // The guard is confined to this block, so the registry lock is released before the remaining
    // checks.
    auto l = env.registry->inner.lock();
    ASSERT_TRUE(l);
    ASSERT_EQ((*l)->open.size(), 2u);
    EXPECT_EQ((*l)->open[0].id, "ida");
    EXPECT_EQ((*l)->open[1].id, "idb");
    // Brain ids are not part of the file, so a restored entry starts without one.
    EXPECT_FALSE((*l)->open[0].brain_id.has_value());
    EXPECT_EQ((*l)->active_id, std::optional<std::string>("ida"));
  }
  // Restoring also sets the active root in the project state, so the registry and the state agree
  // from the start.
  EXPECT_EQ(**env.project_state->root.lock(), a);
  // The restore never writes the file.
  EXPECT_EQ(read_file_text(env.registry_file()), before);
}

// Each block has its own environment and covers one outcome: intact file, damaged file, only
// vanished folders, empty list and no file.
TEST(RegistryRestore, KeepsTheStoredActiveAndLeavesTheRegistryEmptyOnDamage) {
  using Lines = std::vector<std::string>;
  {
    ProjectTestEnv env;
    auto a = env.make_dir("a");
    auto b = env.make_dir("b");
    ASSERT_TRUE(cfg::projects_registry_save(env.registry_file(), {{{"ida", a}, {"idb", b}}, std::string("idb")}));
    vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
    cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
    EXPECT_EQ(log.lines(), Lines{"INFO|app_lib|projects.json: restored 2 open project(s), active=Some(\"idb\")"});
    // The active project is the second entry, so this result cannot come from the fallback to the
    // first.
    EXPECT_EQ((*env.registry->inner.lock())->active_id, std::optional<std::string>("idb"));
    EXPECT_EQ(**env.project_state->root.lock(), b);
  }
  {
    ProjectTestEnv env;
    std::filesystem::create_directories(env.registry_file().parent_path());
    // The repeated "open" key is refused by the reader, which makes this a load failure and not an
    // empty list.
    write_file_text(env.registry_file(), "{\"open\": [], \"open\": []}");
    vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
    cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
    ASSERT_EQ(log.lines().size(), 1u);
    // The log line is checked at its start and its end. The reader's path and reason lie in
    // between.
    EXPECT_EQ(log.lines()[0].rfind("WARN|app_lib|projects.json: failed to load (projects_registry_load: parse failed", 0),
              0u)
        << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(") \u2014 booting with an empty registry"), std::string::npos) << log.lines()[0];
    EXPECT_TRUE((*env.registry->inner.lock())->open.empty());
    // After a failed load the project state keeps its initial empty root, so startup goes on with
    // no project open.
    EXPECT_EQ(**env.project_state->root.lock(), "");
  }
  {
    // Only vanished folders: nothing changes.
    ProjectTestEnv env;
    ASSERT_TRUE(cfg::projects_registry_save(env.registry_file(), {{{"idg", "/no/such/folder"}}, std::string("idg")}));
    vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
    cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
    // Pruning everything gives both lines: a warning for the dropped entry and a notice that the
    // registry stays empty.
    EXPECT_EQ(log.lines(),
              (Lines{"WARN|app_lib|projects.json: dropped 1 project(s) whose root no longer exists on disk",
                     "INFO|app_lib|projects.json: no project survived pruning \u2014 booting with an empty registry"}));
    EXPECT_TRUE((*env.registry->inner.lock())->open.empty());
    EXPECT_FALSE((*env.registry->inner.lock())->active_id.has_value());
  }
  {
    // An empty list: nothing was dropped, so no warning.
    ProjectTestEnv env;
    ASSERT_TRUE(cfg::projects_registry_save(env.registry_file(), {{}, std::nullopt}));
    vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
    cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
    EXPECT_EQ(log.lines(),
              Lines{"INFO|app_lib|projects.json: no project survived pruning \u2014 booting with an empty registry"});
  }
  {
    ProjectTestEnv env;
    vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
    cfg::restore_project_registry(env.app, *env.registry, *env.project_state);
    // With no file there is nothing to warn about, so the message is at INFO level.
    EXPECT_EQ(log.lines(),
              Lines{"INFO|app_lib|projects.json: not found \u2014 fresh install or a pre-persistence session"});
  }
}

namespace {

// Entries are pushed straight into the registry, without registration. No file is written and no
// event is sent, so the counts in the test start from zero. The guard is released on return,
// before the commands take the lock themselves.
void seed(ProjectTestEnv& env, const std::vector<std::pair<std::string, std::string>>& entries) {
  auto l = env.registry->inner.lock();
  for (const auto& [id, root] : entries) (*l)->open.push_back({id, root, std::nullopt});
}

}  // namespace

// Runs the commands against one environment in sequence. Every step builds on the state left by
// the one before, so the counts are running totals and the order of the blocks matters.
TEST(ProjectCommands, ListCloseAndSetActive) {
  ProjectTestEnv env;
  auto a = env.make_dir("a");
  auto b = env.make_dir("b");
  auto empty = cfg::project_list(*env.registry);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*vorn::commands::fs::get_project_root(*env.project_state), "");

  seed(env, {{"ida", a}, {"idb", b}});
  auto listed = cfg::project_list(*env.registry);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[0].active);
  EXPECT_FALSE((*listed)[1].active);

  // An unknown id changes nothing and sends nothing.
  auto unknown = cfg::project_set_active(env.app, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "project_set_active: 'nope' is not a registered open project");
  // Seeding wrote no file either, so its absence shows that the failed activation did not save.
  EXPECT_FALSE(std::filesystem::exists(env.registry_file()));
  EXPECT_EQ(env.event_count("project://changed"), 0u);

  // A successful activation has four effects, checked in turn: the root in the project state, the
  // event, the journal entry and the saved file.
  ASSERT_TRUE(cfg::project_set_active(env.app, "ida"));
  EXPECT_EQ(**env.project_state->root.lock(), a);
  ASSERT_EQ(env.event_count("project://changed"), 1u);
  // The event payload is the root as a bare JSON string, whereas the journal entry below wraps it
  // in an object.
  EXPECT_EQ(env.events[0].payload, json(a));
  ASSERT_EQ(env.journal_count("project.opened"), 1u);
  auto opened = env.journalled("project.opened");
  EXPECT_EQ(opened[0].project_id, "ida");
  EXPECT_EQ(opened[0].actor, "system");
  EXPECT_EQ(json::parse(opened[0].payload), (json{{"root", a}}));
  auto saved = cfg::projects_registry_load(env.registry_file());
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->active, std::optional<std::string>("ida"));

  // Activating the active project again repeats every step.
  ASSERT_TRUE(cfg::project_set_active(env.app, "ida"));
  EXPECT_EQ(env.event_count("project://changed"), 2u);
  EXPECT_EQ(env.journal_count("project.opened"), 2u);

  // The list is fetched anew because each call returns its own records, with the active flags
  // worked out at that moment.
  listed = cfg::project_list(*env.registry);
  EXPECT_TRUE((*listed)[0].active);
  EXPECT_FALSE((*listed)[1].active);

  // Closing the active project while another is open is refused.
  auto refused = cfg::project_close(env.app, *env.registry, "ida");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot close the active project while other projects are open — switch to another project first");
  EXPECT_EQ(cfg::project_list(*env.registry)->size(), 2u);

  // An unknown id succeeds, saves, journals nothing.
  std::filesystem::remove(env.registry_file());
  ASSERT_TRUE(cfg::project_close(env.app, *env.registry, "nope"));
  // The file was removed just before, so its presence proves that the save happens even when no
  // entry was removed.
  EXPECT_TRUE(std::filesystem::exists(env.registry_file()));
  EXPECT_EQ(env.journal_count("project.closed"), 0u);

  // "idb" has to go first: "ida" is active and can be closed only once it is the last one open.
  ASSERT_TRUE(cfg::project_close(env.app, *env.registry, "idb"));
  EXPECT_EQ(env.journal_count("project.closed"), 1u);
  ASSERT_TRUE(cfg::project_close(env.app, *env.registry, "ida"));
  EXPECT_EQ(env.journal_count("project.closed"), 2u);
  // Index 1 is the second closing, which shows that journalled returns the events in the order
  // they were recorded.
  EXPECT_EQ(env.journalled("project.closed")[1].project_id, "ida");
  EXPECT_EQ(env.journalled("project.closed")[1].payload, "{}");
  EXPECT_EQ(read_file_text(env.registry_file()), "{\n  \"open\": [],\n  \"active\": null\n}");
  // Closing never changes the active root.
  EXPECT_EQ(*vorn::commands::fs::get_project_root(*env.project_state), a);
}

// An exception that leaves a scope holding the guard marks the lock as poisoned. From then on the
// commands return an error instead of working on data that may be half changed.
TEST(ProjectCommands, PoisonedRegistryLockIsReported) {
  ProjectTestEnv env;
  try {
    // The guard must be alive when the exception is thrown: its destruction during unwinding is
    // what poisons the lock.
    auto l = env.registry->inner.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto listed = cfg::project_list(*env.registry);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "project_list: registry lock failed: poisoned lock: another task failed inside");
  // "x" is not registered, and closing an unknown id normally succeeds. The error therefore shows
  // that the lock is checked before the id is looked up.
  auto closed = cfg::project_close(env.app, *env.registry, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "project_close: registry lock failed: poisoned lock: another task failed inside");
  auto active = cfg::project_set_active(env.app, "x");
  ASSERT_FALSE(active);
  // Each command puts its own name before the shared lock message, so the caller can tell which
  // one failed.
  EXPECT_EQ(active.error(),
            "project_set_active: registry lock failed: poisoned lock: another task failed inside");
}
