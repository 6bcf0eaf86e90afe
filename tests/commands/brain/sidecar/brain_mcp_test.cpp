// test-labels: integ
// The mission's brain MCP configuration file.
#include "commands/brain/sidecar/brain_mcp.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/private_temp_dir.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace sc = vorn::commands::brain::sidecar;
namespace cfg = vorn::commands::brain::config;
using vorn::test::LogCapture;

// The whole text is compared, so added spaces or another key order would fail. Object keys come
// out in alphabetical order (args, command, env), the port is written as quoted text, and the node
// path appears twice, as the command and again as VORNBRAIN_NODE.
TEST(BrainMcpConfig, TheFileTextIsCompactWithItsKeysInOrder) {
  EXPECT_EQ(sc::brain_mcp_config_text({"node", "/e/vornbrain.js"}, "/s/brain-search-server.mjs", "/b", 37990, "tok"),
            "{\"mcpServers\":{\"brain\":{\"args\":[\"/s/brain-search-server.mjs\"],\"command\":\"node\",\"env\":{"
            "\"BRAIN_MCP_HTTP_PORT\":\"37990\",\"BRAIN_MCP_HTTP_TOKEN\":\"tok\",\"VORNBRAIN_BRAIN_PATH\":\"/b\","
            "\"VORNBRAIN_NODE\":\"node\",\"VORNBRAIN_SCRIPT\":\"/e/vornbrain.js\"}}}}");
  // An empty token is an empty text.
  EXPECT_NE(sc::brain_mcp_config_text({"/n", "/s"}, "/m", "/b", 1, "").find("\"BRAIN_MCP_HTTP_TOKEN\":\"\""),
            std::string::npos);
}

TEST(BrainMcpConfig, NoBrainNoFile) {
  vorn::test::TempDir tmp;
  // The skip message is logged at debug level, so the capture has to reach down to Debug, and its
  // form puts the level name before each message.
  LogCapture log(LogCapture::Form::LevelMessage, vorn::log::Level::Debug);
  EXPECT_EQ(sc::build_brain_mcp_config("m-1", "", 37990, "t"), std::nullopt);
  const std::string missing = (tmp.path / "missing").string();
  EXPECT_EQ(sc::build_brain_mcp_config("m-1", missing, 37990, "t"), std::nullopt);
  EXPECT_TRUE(log.has("DEBUG|build_brain_mcp_config: no brain at '' \u2014 skipping MCP wiring"));
  EXPECT_TRUE(log.has("DEBUG|build_brain_mcp_config: no brain at '" + missing + "' \u2014 skipping MCP wiring"));
}

TEST(BrainMcpConfig, TheFileIsMadeFreshAndPrivateWithTheEngineAndTheServer) {
  vorn::test::TempDir brain;
  LogCapture log;
  // The mission id holds a slash and a space on purpose. Both become underscores in the file name
  // (m_1_x), because a kept slash would name a subfolder, while the log line further down keeps
  // the id as given.
  auto first = sc::build_brain_mcp_config("m/1 x", brain.str(), 37990, "tok-secret");
  auto second = sc::build_brain_mcp_config("m/1 x", brain.str(), 37990, "tok-secret");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // the same stem never shares a file
  EXPECT_EQ(first->parent_path(), vorn::private_temp_dir_path());
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("vorn-brain-mcp-m_1_x-[0-9a-f]{16}\\.json")))
      << *first;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the regular-file
  // check.
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file-type bits and leaves the permissions: the owner reads and writes,
  // nobody else has access, since the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string server = std::string(VORN_SOURCE_DIR) + "/resources/brain-mcp/brain-search-server.mjs";
  const std::string script = cfg::dev_brain_script_path().string();
  EXPECT_EQ(vorn::test::read_file_text(*first),
            "{\"mcpServers\":{\"brain\":{\"args\":[\"" + server +
                "\"],\"command\":\"node\",\"env\":{\"BRAIN_MCP_HTTP_PORT\":\"37990\",\"BRAIN_MCP_HTTP_TOKEN\":"
                "\"tok-secret\",\"VORNBRAIN_BRAIN_PATH\":\"" + brain.str() + "\",\"VORNBRAIN_NODE\":\"node\","
                "\"VORNBRAIN_SCRIPT\":\"" + script + "\"}}}}");
  EXPECT_EQ(log.count("INFO|agent_run: brain_search MCP wired for mission m/1 x (brain=" + brain.str() + ")"), 2u);
  // The token belongs in the file alone, so every captured line is searched for it.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
  // The files lie in the private temp directory, not in the brain folder, so the test deletes them
  // itself.
  std::filesystem::remove(*first);
  std::filesystem::remove(*second);
}
