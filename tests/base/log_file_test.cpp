// test-labels: unit
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/log_file.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;

namespace {

// Builds a fresh path under the system's temporary folder without creating it, so installing the
// sink has to make the folders. The tests log through the global macros, remove the sink and then
// examine the files on disk.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("vorn-log-test-" + name + "-" + std::to_string(std::random_device{}()));
  fs::remove_all(p);
  return p;
}

}  // namespace

TEST(LogFile, RecordsCarryTargetLevelFileAndLineAtInfoAndAbove) {
  auto dir = temp_dir("fmt");
  ASSERT_TRUE(vorn::log::install_rotating_file_sink(dir / "logs"));
  VLOG_DEBUG("app_lib", "hidden {}", 1);
  VLOG_INFO("app_lib::migration", "copied {} items", 3);
  VLOG_ERROR("app_lib", "broken");
  // An empty sink removes the file sink, so the next record must not reach the file.
  vorn::log::install({});
  VLOG_ERROR("app_lib", "after removal");
  std::string text = read_file_text(dir / "logs" / "vorn-studio.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("after removal"), std::string::npos);
  EXPECT_NE(text.find("][app_lib::migration][INFO]["), std::string::npos) << text;
  EXPECT_NE(text.find("log_file_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("] copied 3 items\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[app_lib][ERROR]["), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(LogFile, RotatesAtTheSizeAndKeepsThreeRotatedFiles) {
  EXPECT_EQ(vorn::log::LOG_FILE_MAX_BYTES, 5242880u);
  auto dir = temp_dir("rot");
  ASSERT_TRUE(vorn::log::install_rotating_file_sink(dir, "t.log", 2000, 3));
  std::string line(100, 'x');
  // Each record is over 100 bytes, so 300 of them exceed 30000, far more than four files of about
  // 2000 hold. The oldest have to be dropped.
  for (int i = 0; i < 300; ++i) VLOG_INFO("app_lib", "{} {}", i, line);
  vorn::log::install({});
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
    // The allowance of 300 bytes leaves room for one record that crosses the limit.
    EXPECT_LE(fs::file_size(e.path()), 2000u + 300u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"t.1.log", "t.2.log", "t.3.log", "t.log"}));
  // The newest record is in the file without a number.
  EXPECT_NE(read_file_text(dir / "t.log").find("299 x"), std::string::npos);
  fs::remove_all(dir);
}
