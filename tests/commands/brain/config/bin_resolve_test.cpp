// test-labels: unit
// Where the brain engine is found.
#include "commands/brain/config/bin_resolve.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace cfg = vorn::commands::brain::config;
using vorn::test::TempDir;
using vorn::test::write_file_text;

// Each expected pair is the node program followed by the script. Existence on disk decides every
// row, so each row differs in which files its folder holds. Four folder layouts cover the choice
// of node: "node.exe", then "node", then the bare name left for the search path, and no result
// when the script is absent.
TEST(BrainBinsLocation, FindBrainBinsTable) {
  TempDir tmp;
  const fs::path dev = tmp.path / "dev" / "engine" / "dist" / "bin" / "vornbrain.js";
  const fs::path missing_dev = tmp.path / "nodev" / "vornbrain.js";
  // Makes the folder before any file, so an empty list still yields an existing resources folder,
  // as the last row needs.
  auto res = [&](const std::string& name, std::initializer_list<const char*> files) {
    fs::path r = tmp.path / name;
    fs::create_directories(r);
    for (const char* f : files) write_file_text(r / f, "x");
    return r;
  };
  const fs::path full = res("full", {"vornbrain/vornbrain.js", "node.exe", "node"});
  const fs::path bare_node = res("bare-node", {"vornbrain/vornbrain.js", "node"});
  const fs::path script_only = res("script-only", {"vornbrain/vornbrain.js"});
  const fs::path node_only = res("node-only", {"node.exe"});
  // Puts the development script on disk; missing_dev is never created, and this difference alone
  // switches the lookup to the resources folder.
  write_file_text(dev, "x");

  using Bins = std::optional<cfg::BrainBins>;
  // The development script wins, always with the bare "node".
  EXPECT_EQ(cfg::find_brain_bins(dev, full), (Bins{{"node", dev.string()}}));
  EXPECT_EQ(cfg::find_brain_bins(dev, std::nullopt), (Bins{{"node", dev.string()}}));
  // With both names present "node.exe" is taken, even though "node" lies beside it.
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, full),
            (Bins{{(full / "node.exe").string(), (full / "vornbrain/vornbrain.js").string()}}));
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, bare_node),
            (Bins{{(bare_node / "node").string(), (bare_node / "vornbrain/vornbrain.js").string()}}));
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, script_only),
            (Bins{{"node", (script_only / "vornbrain/vornbrain.js").string()}}));
  // A node program without the script is no engine, so the result is empty rather than half a
  // pair.
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, node_only), std::nullopt);
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, std::nullopt), std::nullopt);
  // A folder named like the script counts as present.
  const fs::path folder_script = res("folder-script", {});
  fs::create_directories(folder_script / "vornbrain" / "vornbrain.js");
  EXPECT_EQ(cfg::find_brain_bins(missing_dev, folder_script),
            (Bins{{"node", (folder_script / "vornbrain/vornbrain.js").string()}}));
}

TEST(BrainBinsLocation, DevelopmentScriptAndResourcesFolderOfThisBuild) {
  EXPECT_EQ(cfg::dev_brain_script_path().filename(), "vornbrain.js");
  EXPECT_EQ(cfg::dev_brain_script_path().parent_path().filename(), "bin");
  auto res = cfg::exe_resources_dir();
  ASSERT_TRUE(res);
  // On Linux this link names the running test program, so the expected folder follows the
  // executable and not the working directory.
  EXPECT_EQ(*res, fs::read_symlink("/proc/self/exe").parent_path() / "resources");
}

TEST(BrainBinsLocation, ServeArgumentsCarryNoToken) {
  // The whole vector is compared, so one added argument fails the test; the port arrives as plain
  // decimal text without padding.
  EXPECT_EQ(cfg::brain_serve_args(37990), (std::vector<std::string>{"serve", "--port", "37990"}));
  EXPECT_EQ(cfg::brain_serve_args(7), (std::vector<std::string>{"serve", "--port", "7"}));
}

TEST(BrainBinsLocation, ExposeSetsTheChildEnvironmentAndLogs) {
  vorn::test::LogCapture log;
  cfg::expose_brain_bins_env({"/opt/node", "/opt/vornbrain.js"});
  EXPECT_TRUE(log.has("INFO|VornBrain env exposed: VORNBRAIN_NODE=/opt/node VORNBRAIN_SCRIPT=/opt/vornbrain.js"));
  std::map<std::string, std::string> overlay;
  for (const auto& [k, v] : vorn::platform::child_env_overlay()) overlay[k] = v;
  // A name missing from the overlay would read as an empty string here and fail the comparison.
  EXPECT_EQ(overlay["VORNBRAIN_NODE"], "/opt/node");
  EXPECT_EQ(overlay["VORNBRAIN_SCRIPT"], "/opt/vornbrain.js");
}
