// test-labels: unit
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"

namespace {

vorn::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(AppPaths, FoldersFromTheEnvironment) {
  auto p = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}), "/res");
  EXPECT_EQ(p.local_data, std::filesystem::path("/l/com.vorn.app"));
  EXPECT_EQ(p.config, "/r/com.vorn.app");
  EXPECT_EQ(p.log, "/l/com.vorn.app/logs");
  EXPECT_EQ(p.resources, "/res");

  auto x = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CONFIG_HOME", "/xc"}}));
  EXPECT_EQ(x.local_data, std::filesystem::path("/xd/com.vorn.app"));
  EXPECT_EQ(x.config, "/xc/com.vorn.app");

  auto h = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"LOCALAPPDATA", ""}}));
  EXPECT_EQ(h.local_data, std::filesystem::path("/h/.local/share/com.vorn.app"));
  EXPECT_EQ(h.config, "/h/.config/com.vorn.app");

  auto none = vorn::app_paths_from_env(env_of({{"APPDATA", "/r"}}));
  EXPECT_FALSE(none.local_data);
  EXPECT_EQ(none.log, "/r/com.vorn.app/logs");
}

TEST(HeadlessApp, StatesAndRecordedEvents) {
  std::vector<std::string> heard;
  vorn::HeadlessOptions o;
  o.paths = vorn::AppPaths{};
  o.states.relay_port = 4242;
  o.on_event = [&](const vorn::RecordedEvent& e) { heard.push_back(e.name + " " + e.payload_json); };
  auto app = vorn::build_headless_app(std::move(o));
  EXPECT_EQ(app.handle.try_state<vorn::TelaniCdpProxyState>()->port, 4242);
  EXPECT_EQ(app.states->registration_order().size(), 14u);
  app.handle.emit("system://pressure", nlohmann::json{{"level", "High"}});
  app.handle.emit("project://changed", nullptr);
  auto all = app.events->snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "system://pressure");
  EXPECT_EQ(all[0].payload_json, R"({"level":"High"})");
  EXPECT_EQ(app.events->named("project://changed").size(), 1u);
  EXPECT_EQ(heard, (std::vector<std::string>{"system://pressure {\"level\":\"High\"}", "project://changed null"}));
}
