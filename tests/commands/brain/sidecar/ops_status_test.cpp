// test-labels: unit
// The record of the long brain operation in progress and brain_ops_status.
// Each test runs in a process of its own, so the first query of a test is
// the slot's first use.
#include "commands/brain/sidecar/ops_status.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "support/ipc_call.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::read_file_text;
using vorn::test::TempDir;

namespace {

// UTC to the whole second, without a fraction. The tests match it against the entire string, so
// extra characters fail.
const std::regex STAMP("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");

std::string status_json() { return vorn::ipc::to_json_text(sc::brain_ops_status()); }

}  // namespace

TEST(BrainOpsStatus, FirstAnswerIsIdleAndKeepsItsTime) {
  auto app = vorn::build_headless_app({});
  auto first = vorn::testing::ipc_call(app.handle, "brain_ops_status");
  ASSERT_TRUE(first.ok);
  std::smatch m;
  // The pattern covers the whole answer, so an idle record that was never set has no step, pid or
  // brain path. The group captures the time for the check below.
  ASSERT_TRUE(std::regex_match(first.json, m, std::regex("\\{\"updatedAt\":\"(.*)\",\"phase\":\"idle\"\\}")))
      << first.json;
  EXPECT_TRUE(std::regex_match(m[1].str(), STAMP)) << m[1];
  // Longer than the one-second step of the timestamp, so a time taken anew for each query would
  // show up as a different answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(vorn::testing::ipc_call(app.handle, "brain_ops_status").json, first.json);
}

TEST(BrainOpsStatus, RunningTimedOutAndIdleRecordsWithTheirFiles) {
  TempDir tmp;
  const fs::path brain = tmp.path / "new" / "brain";  // made by the first record
  const std::string b = brain.string();
  const fs::path file = brain / "_cache" / "ops-status.json";

  sc::record_brain_op_running(b, "index-rebuild", 4242, 180);
  // The stored time is read back and put into the expected texts, so the test needs no control
  // over the clock.
  auto s = sc::brain_ops_status();
  EXPECT_TRUE(std::regex_match(s.updated_at, STAMP));
  // The answer is compact and the file is indented by two spaces, with the same fields in the same
  // order. The file has no final newline.
  EXPECT_EQ(status_json(), "{\"updatedAt\":\"" + s.updated_at +
                               "\",\"phase\":\"running\",\"step\":\"index-rebuild\",\"pid\":4242,\"timeoutSecs\":180,"
                               "\"brainPath\":\"" + b + "\"}");
  EXPECT_EQ(read_file_text(file), "{\n  \"updatedAt\": \"" + s.updated_at +
                                      "\",\n  \"phase\": \"running\",\n  \"step\": \"index-rebuild\",\n  \"pid\": "
                                      "4242,\n  \"timeoutSecs\": 180,\n  \"brainPath\": \"" + b + "\"\n}");

  // The detail text is built from the step and the limit: "graph --cwd" and 180 give "graph --cwd
  // killed after 180s".
  sc::record_brain_op_timed_out(b, "graph --cwd", 4243, 180);
  s = sc::brain_ops_status();
  EXPECT_EQ(status_json(), "{\"updatedAt\":\"" + s.updated_at +
                               "\",\"phase\":\"timed_out\",\"step\":\"graph --cwd\",\"pid\":4243,\"timeoutSecs\":180,"
                               "\"detail\":\"graph --cwd killed after 180s\",\"brainPath\":\"" + b + "\"}");
  // The indented layout was spelled out for the running record, so here the file is compared with
  // the formatter's own text.
  EXPECT_EQ(read_file_text(file), sc::ops_status_file_text(s));

  // Going idle drops the step, pid, limit and detail of the last operation but keeps the brain
  // path.
  sc::record_brain_op_idle(b);
  s = sc::brain_ops_status();
  EXPECT_EQ(status_json(), "{\"updatedAt\":\"" + s.updated_at + "\",\"phase\":\"idle\",\"brainPath\":\"" + b + "\"}");
  EXPECT_EQ(read_file_text(file),
            "{\n  \"updatedAt\": \"" + s.updated_at + "\",\n  \"phase\": \"idle\",\n  \"brainPath\": \"" + b + "\"\n}");
}

TEST(BrainOpsStatus, AFileThatCannotBeWrittenStillUpdatesTheRecord) {
  TempDir tmp;
  const std::string b = tmp.str();
  // This first record creates the cache folder and the file that the next step replaces.
  sc::record_brain_op_idle(b);
  // ops-status.json replaced by a folder: the write fails, silently.
  fs::remove(tmp.path / "_cache" / "ops-status.json");
  fs::create_directories(tmp.path / "_cache" / "ops-status.json");
  sc::record_brain_op_running(b, "compress", 7, 60);
  // The record in memory changes even though its file could not be written.
  EXPECT_EQ(sc::brain_ops_status().phase, "running");
  EXPECT_TRUE(fs::is_directory(tmp.path / "_cache" / "ops-status.json"));
  // An empty brain path updates the record and writes no file anywhere.
  sc::record_brain_op_running("", "dream", 8, 60);
  EXPECT_EQ(sc::brain_ops_status().step, "dream");
  // The empty path replaces the earlier one; the record does not fall back to the last brain.
  EXPECT_EQ(sc::brain_ops_status().brain_path, "");
}
