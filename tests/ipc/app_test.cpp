// test-labels: unit
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"

namespace {

// Checks how the application's folders follow from environment variables, and how an application
// built without a window keeps its states and records its events. The variables come from a map
// copied into the reader, so the tests never touch the real process environment. A missing name
// gives no value, while an empty one is passed on as an empty string, a difference the path tests
// rely on.
vorn::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(AppPaths, FoldersFromTheEnvironment) {
  // Data and logs follow LOCALAPPDATA and config follows APPDATA; HOME is not consulted while both
  // are set.
  auto p = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}), "/res");
  EXPECT_EQ(p.local_data, std::filesystem::path("/l/com.vorn.app"));
  EXPECT_EQ(p.config, "/r/com.vorn.app");
  EXPECT_EQ(p.log, "/l/com.vorn.app/logs");
  EXPECT_EQ(p.resources, "/res");

  auto x = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CONFIG_HOME", "/xc"}}));
  EXPECT_EQ(x.local_data, std::filesystem::path("/xd/com.vorn.app"));
  EXPECT_EQ(x.config, "/xc/com.vorn.app");

  // An empty variable counts as unset, so the folders fall back to the defaults under HOME.
  auto h = vorn::app_paths_from_env(env_of({{"HOME", "/h"}, {"LOCALAPPDATA", ""}}));
  EXPECT_EQ(h.local_data, std::filesystem::path("/h/.local/share/com.vorn.app"));
  EXPECT_EQ(h.config, "/h/.config/com.vorn.app");

  // With neither HOME nor a data variable there is no data folder, and the logs move under the
  // config folder.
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
  // The exact count has to be updated whenever the headless application registers one more or one
  // fewer state.
  EXPECT_EQ(app.states->registration_order().size(), 14u);
  app.handle.emit("system://pressure", nlohmann::json{{"level", "High"}});
  app.handle.emit("project://changed", nullptr);
  auto all = app.events->snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "system://pressure");
  EXPECT_EQ(all[0].payload_json, R"({"level":"High"})");
  EXPECT_EQ(app.events->named("project://changed").size(), 1u);
  // The listener hears events in the order they were emitted, and a null payload arrives as the
  // text "null".
  EXPECT_EQ(heard, (std::vector<std::string>{"system://pressure {\"level\":\"High\"}", "project://changed null"}));
}

TEST(StateRegistry, ASubjectsStateIsRegisteredOnFirstUseOnce) {
  struct Flags {
    std::atomic<int> n{0};
  };
  auto bare = [] {
    vorn::HeadlessOptions o;
    o.paths = vorn::AppPaths{};
    return vorn::build_headless_app(std::move(o));
  };
  auto app = bare();
  const auto before = app.states->registration_order().size();
  // Looking up a state does not create it; only `obtain_state` does.
  EXPECT_FALSE(app.handle.try_state<Flags>());
  // Callers on several threads at once all get the one object.
  std::vector<std::shared_ptr<Flags>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer grows, so the results need no
  // lock.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = app.handle.obtain_state<Flags>(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  got[0]->n = 3;
  EXPECT_EQ(app.handle.try_state<Flags>()->n.load(), 3);
  // Eight callers add one entry, not eight.
  EXPECT_EQ(app.states->registration_order().size(), before + 1);
  // Registering it afterwards is the same fault as registering any state twice.
  EXPECT_THROW(app.states->manage(std::make_shared<Flags>()), std::logic_error);
  // Another application has its own.
  auto other = bare();
  EXPECT_EQ(other.handle.obtain_state<Flags>()->n.load(), 0);
}
