// test-labels: unit
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/canvas/canvas_state.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::TempDir;
using vorn::test::read_file_text;
using vorn::test::write_file_text;
using namespace vorn::commands::canvas;

namespace {

// Checks that the canvas texts kept under the keys `layout` and `chains` are stored and read back
// unchanged, and that each failure gives its exact message. A test builds an AppHandle on a chosen
// local data folder, calls canvas_state_save and canvas_state_load with it, and then looks at the
// files in the `canvas` folder below. Each handle gets a new StateRegistry, so two handles on the
// same folder share nothing but the files. A null folder stands for a system that offers no local
// data folder.
vorn::AppHandle app_with(std::optional<fs::path> local_data) {
  auto paths = std::make_shared<vorn::AppPaths>();
  paths->local_data = std::move(local_data);
  return vorn::AppHandle(std::make_shared<vorn::StateRegistry>(), paths, {});
}

}  // namespace

TEST(CanvasState, UnknownKeysAreRefusedOnLoadAndSave) {
  TempDir dir;
  auto app = app_with(dir.path / "data");
  // Near misses of the two names: keys are matched exactly, without trimming or case folding.
  // `../layout` matters most, since joined to the `canvas` folder it would name a file outside it.
  for (const std::string key : {"Layout", "layout ", " chains", "CHAINS", "", "layout.json", "../layout"}) {
    SCOPED_TRACE(key);
    const std::string text = "canvas_state: unknown key '" + key + "' (allowed: layout, chains)";
    EXPECT_EQ(canvas_state_load(app, key).error(), text);
    EXPECT_EQ(canvas_state_save(app, key, "{}").error(), text);
  }
  // The key is refused before any folder is made, even by a save.
  EXPECT_FALSE(fs::exists(dir.path / "data"));
}

TEST(CanvasState, FreshLoadAnswersNullAndCreatesNothing) {
  TempDir dir;
  auto app = app_with(dir.path / "data");
  for (const std::string key : {"layout", "chains"}) {
    auto r = canvas_state_load(app, key);
    ASSERT_TRUE(r) << r.error();
    // The result tells whether the load worked and the optional inside it whether anything was
    // stored, so a first start is a success without a value.
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(fs::exists(dir.path / "data"));
}

TEST(CanvasState, SaveWritesTheTextByteForByteAndSurvivesARestart) {
  TempDir dir;
  // Parsing and printing this text again would lose the `1.50`, the double space and the closing
  // CRLF, so equality proves that the text is stored raw.
  const std::string layout = "{\"nodes\":[{\"id\":\"a\",\"x\":1.50}],  \"t\":\"\u00e9\U0001F511\"}\r\n";
  {
    // This handle ends with the block, so the loads further down can only be answered from the
    // files.
    auto app = app_with(dir.path / "data");
    ASSERT_TRUE(canvas_state_save(app, "layout", layout));
    ASSERT_TRUE(canvas_state_save(app, "chains", "not json at all ["));
  }
  fs::path folder = dir.path / "data" / "canvas";
  EXPECT_EQ(read_file_text(folder / "layout.json"), layout);
  EXPECT_EQ(read_file_text(folder / "chains.json"), "not json at all [");
  EXPECT_FALSE(fs::exists(folder / "layout.json.tmp"));

  auto app = app_with(dir.path / "data");  // a new run of the application
  EXPECT_EQ(canvas_state_load(app, "layout")->value_or("<null>"), layout);
  EXPECT_EQ(canvas_state_load(app, "chains")->value_or("<null>"), "not json at all [");

  // Empty text is a value of its own and must not come back as nothing stored.
  ASSERT_TRUE(canvas_state_save(app, "layout", ""));
  auto empty = canvas_state_load(app, "layout");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  ASSERT_TRUE(canvas_state_save(app, "layout", "second"));
  EXPECT_EQ(canvas_state_load(app, "layout")->value_or("<null>"), "second");
}

TEST(CanvasState, NoLocalDataFolderFailsBeforeTheKeyIsChecked) {
  auto app = app_with(std::nullopt);
  const std::string text =
      "canvas_state: app_local_data_dir failed: the local data folder could not be resolved";
  EXPECT_EQ(canvas_state_load(app, "layout").error(), text);
  EXPECT_EQ(canvas_state_load(app, "Layout").error(), text);
  EXPECT_EQ(canvas_state_save(app, "chains", "{}").error(), text);
  EXPECT_EQ(canvas_state_save(app, "bogus", "{}").error(), text);
}

TEST(CanvasState, ReadFailures) {
  TempDir dir;
  auto app = app_with(dir.path);
  fs::path folder = dir.path / "canvas";
  fs::create_directories(folder / "layout.json");  // a folder in the file's place
  auto r = canvas_state_load(app, "layout");
  // Something unreadable in the file's place is an error, unlike a missing file, which loads as
  // null.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "canvas_state_load: read failed for '" + (folder / "layout.json").string() +
                           "': Is a directory (os error 21)");

  // The byte FF cannot occur in UTF-8. The unnamed stream closes at the end of the statement, so
  // the whole text is on disk before the load.
  std::ofstream(folder / "chains.json", std::ios::binary) << std::string("{\"a\":\"\xFF\"}");
  auto bad = canvas_state_load(app, "chains");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "canvas_state_load: read failed for '" + (folder / "chains.json").string() +
                             "': stream did not contain valid UTF-8");
}

TEST(CanvasState, FailedRenameKeepsThePreviousFileAndRemovesTheTemporaryOne) {
  TempDir dir;
  auto app = app_with(dir.path);
  fs::path folder = dir.path / "canvas";
  fs::create_directories(folder / "layout.json" / "inside");  // a non-empty folder cannot be replaced
  auto r = canvas_state_save(app, "layout", "new text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "canvas_state_save: rename failed '" + (folder / "layout.json.tmp").string() + "' -> '" +
                           (folder / "layout.json").string() + "': Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(folder / "layout.json.tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "layout.json" / "inside"));

  // A leftover temporary file of an interrupted save is replaced.
  write_file_text(folder / "layout.json.tmp", "half of an interrupted save");
  // The folder has to go first, or the rename would fail again as above.
  fs::remove_all(folder / "layout.json");
  ASSERT_TRUE(canvas_state_save(app, "layout", "ok"));
  EXPECT_EQ(read_file_text(folder / "layout.json"), "ok");
  EXPECT_FALSE(fs::exists(folder / "layout.json.tmp"));
}

TEST(CanvasState, FolderThatCannotBeCreated) {
  TempDir dir;
  std::ofstream(dir.path / "data") << "a file where the data folder should be";
  auto app = app_with(dir.path / "data");
  auto r = canvas_state_save(app, "layout", "{}");
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the beginning, so this compares the prefix and
  // leaves the system's own reason open.
  EXPECT_EQ(r.error().rfind("canvas_state_save: create_dir_all failed for '" + (dir.path / "data" / "canvas").string() +
                                "': ",
                            0),
            0u)
      << r.error();
  auto load = canvas_state_load(app, "layout");  // a file in the way is "nothing stored"
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->has_value());
}
