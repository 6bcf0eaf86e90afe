// test-labels: integ netns
// The IPC harness drives the plain browser as the window's page does: it
// finds the browser controller's packages the way vorn-studio finds them
// (beside the program), opens Debian's Chromium headless and loads a page
// served on loopback, inside a network namespace of its own. At the end of
// its input the exit clean-up ends the controller and the browser.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_harness.hpp"
#include "support/netns.hpp"
#include "support/netns_server.hpp"

using nlohmann::json;

namespace {

class VornIpcBrowser : public vorn::test::IpcHarnessTest {
 protected:
  void SetUp() override {
    IpcHarnessTest::SetUp();
    server_.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Harness page</title><p>served on loopback</p>", "text/html");
    });
    ASSERT_TRUE(server_.start());
    base_ = "http://127.0.0.1:" + std::to_string(server_.port);
    // Chromium's first start in a fresh profile can take a while on a busy machine.
    read_limit_ = std::chrono::seconds(120);
  }

  // The answer line of the call `id` sent as `cmd` with `args`.
  json call(int id, const std::string& cmd, const json& args) {
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    read_until(answer(id));
    return json::parse(pending_line_);
  }

  vorn::test::NetnsHttpServer server_;
  std::string base_;
};

}  // namespace

TEST_F(VornIpcBrowser, OpensTheBrowserAndLoadsAPage) {
  start();
  json opened = call(1, "browser_playwright_open", {{"headless", true}});
  ASSERT_EQ(opened.value("ok", json()), "Browser opened") << opened.dump();

  json nav = call(2, "browser_playwright_navigate", {{"url", base_ + "/page"}});
  ASSERT_TRUE(nav.contains("ok")) << nav.dump();
  EXPECT_EQ(json::parse(nav["ok"].get<std::string>()), json({{"title", "Harness page"}, {"url", base_ + "/page"}}));
  EXPECT_EQ(server_.hits("/page"), 1);

  in_.reset();
  auto status = harness_.wait();
  EXPECT_TRUE(status.success()) << status.describe();
}

VORN_NETNS_TEST_MAIN()
