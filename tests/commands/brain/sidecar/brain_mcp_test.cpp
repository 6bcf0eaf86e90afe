// test-labels: integ
// The mission's brain MCP configuration file.
#include "commands/brain/sidecar/brain_mcp.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace sc = vorn::commands::brain::sidecar;
using vorn::test::LogCapture;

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
  LogCapture log(LogCapture::Form::LevelMessage, vorn::log::Level::Debug);
  EXPECT_EQ(sc::build_brain_mcp_config("m-1", "", 37990, "t"), std::nullopt);
  const std::string missing = (tmp.path / "missing").string();
  EXPECT_EQ(sc::build_brain_mcp_config("m-1", missing, 37990, "t"), std::nullopt);
  EXPECT_TRUE(log.has("DEBUG|build_brain_mcp_config: no brain at '' \u2014 skipping MCP wiring"));
  EXPECT_TRUE(log.has("DEBUG|build_brain_mcp_config: no brain at '" + missing + "' \u2014 skipping MCP wiring"));
}
