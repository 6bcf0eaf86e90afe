// test-labels: unit
// The secret and canvas commands called by name, as the web interface calls
// them (store: the sealed file in a temporary folder).
#include <filesystem>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "platform/vault/credential_store.hpp"
#include "platform/vault/sealed_file_store.hpp"
#include "support/ipc_call.hpp"

namespace fs = std::filesystem;
namespace vault = vorn::platform::vault;
using vorn::testing::ipc_call;

class SecretAndCanvasCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-ipc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    vault::use_store(vault::make_sealed_file_store(dir / "profile"));
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = dir / "data";
    o.paths = paths;
    app = vorn::build_headless_app(std::move(o));
  }
  void TearDown() override {
    vault::use_store(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  vorn::HeadlessApp app;
};

TEST_F(SecretAndCanvasCalls, SecretCommandsAnswerJson) {
  auto h = app.handle;
  EXPECT_EQ(ipc_call(h, "secret_get", R"({"key":"chat.api_key"})").json, "null");
  EXPECT_EQ(ipc_call(h, "secret_presence", R"({"key":"chat.api_key"})").json, R"({"present":false,"hint":null})");
  auto set = ipc_call(h, "secret_set", R"({"key":"chat.api_key","value":"sk-ant-0123456789"})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(ipc_call(h, "secret_get", R"({"key":"chat.api_key"})").json, R"("sk-ant-0123456789")");
  EXPECT_EQ(ipc_call(h, "secret_presence", R"({"key":"chat.api_key"})").json,
            "{\"present\":true,\"hint\":\"****\u20266789\"}");
  EXPECT_EQ(ipc_call(h, "secret_delete", R"({"key":"chat.api_key"})").json, "null");
  EXPECT_EQ(ipc_call(h, "secret_get", R"({"key":"chat.api_key"})").json, "null");

  auto blank = ipc_call(h, "secret_get", R"({"key":"   "})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error(), "secret_get: key is empty");
  auto missing = ipc_call(h, "secret_set", R"({"key":"k"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "invalid args `value` for command `secret_set`: command secret_set missing required key value");
  auto typed = ipc_call(h, "secret_presence", R"({"key":7})");
  EXPECT_FALSE(typed.ok);
  EXPECT_EQ(typed.error(), "invalid args `key` for command `secret_presence`: invalid type: integer `7`, expected a string");
}

TEST_F(SecretAndCanvasCalls, CanvasCommandsAnswerJson) {
  auto h = app.handle;
  EXPECT_EQ(ipc_call(h, "canvas_state_load", R"({"key":"layout"})").json, "null");
  EXPECT_FALSE(fs::exists(dir / "data"));
  auto save = ipc_call(h, "canvas_state_save", R"({"key":"layout","json":"{\"zoom\":1.25}"})");
  ASSERT_TRUE(save.ok) << save.json;
  EXPECT_EQ(save.json, "null");
  EXPECT_TRUE(fs::exists(dir / "data" / "canvas" / "layout.json"));
  EXPECT_EQ(ipc_call(h, "canvas_state_load", R"({"key":"layout"})").json, R"("{\"zoom\":1.25}")");
  auto bad = ipc_call(h, "canvas_state_save", R"({"key":"Layout","json":"{}"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "canvas_state: unknown key 'Layout' (allowed: layout, chains)");
  auto missing = ipc_call(h, "canvas_state_save", R"({"key":"chains"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "invalid args `json` for command `canvas_state_save`: command canvas_state_save missing required key json");
}
