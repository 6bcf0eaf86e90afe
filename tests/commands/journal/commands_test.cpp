// test-labels: integ
// The journal's commands through the command surface, as the interface calls them.
#include <nlohmann/json.hpp>

#include "commands/journal/journal_fixture.hpp"
#include "ipc/app.hpp"
#include "support/ipc_call.hpp"

using namespace journal_test;
using nlohmann::json;
using vorn::testing::ipc_call;

namespace {

class JournalCommands : public ::testing::Test {
 protected:
  TempDir tmp;
  vorn::HeadlessApp app = [this] {
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = tmp.path() / "com.vorn.app";
    o.paths = paths;
    auto a = vorn::build_headless_app(std::move(o));
    a.states->manage(open_journal(a.handle));
    return a;
  }();
  JournalState& state() { return *app.handle.try_state<JournalState>(); }

  json ok(const std::string& command, const std::string& payload = "{}") {
    auto r = ipc_call(app.handle, command, payload);
    EXPECT_TRUE(r.answered && r.ok) << command << " " << r.json;
    return json::parse(r.json);
  }
  std::string error(const std::string& command, const std::string& payload) {
    auto r = ipc_call(app.handle, command, payload);
    EXPECT_TRUE(r.answered) << command;
    EXPECT_FALSE(r.ok) << command << " " << r.json;
    return r.error();
  }
};

constexpr const char* EVENT =
    R"({"ts_ms":5,"project_id":"p1","mission_id":"m1","actor":"ui","type":"mission.created","payload":"{\"token\":\"abc\"}","extra":1})";

}  // namespace

TEST_F(JournalCommands, EmitInBothRecordFormsAndArgumentRefusals) {
  EXPECT_TRUE(fs::exists(tmp.path() / "com.vorn.app" / "journal.db"));
  EXPECT_EQ(ok("journal_emit", std::string(R"({"event":)") + EVENT + "}"), 1);
  EXPECT_EQ(ok("journal_emit", R"({"event":[6,"p1",null,"a1",null,"ui","tool.called","{}",3,null,2]})"), 2);
  EXPECT_EQ(scalar(state(), "SELECT agent_id || tokens_in || tokens_out || cost_usd FROM events WHERE seq = 2"),
            "a1302.0");

  const std::vector<std::string> refused = {
      R"({"event":{"ts_ms":1,"project_id":"p","actor":"a","type":"t","payload":{"x":1}}})",
      R"({"event":{"ts_ms":1.5,"project_id":"p","actor":"a","type":"t","payload":"{}"}})",
      R"({"event":{"project_id":"p","actor":"a","type":"t","payload":"{}"}})",
      R"({"event":[1,"p",null,null,null,"a","t","{}"]})",
      R"({})",
  };
  for (const auto& payload : refused) {
    EXPECT_EQ(error("journal_emit", payload).rfind("invalid args `event` for command `journal_emit`: ", 0), 0u)
        << payload;
  }
  EXPECT_EQ(scalar(state(), "SELECT COUNT(*) FROM events"), "2");
}

TEST_F(JournalCommands, BatchBodyErrorsComeBackUnchanged) {
  EXPECT_EQ(error("journal_emit_batch", R"({"events":[]})"), "journal_emit_batch: events must not be empty");
  std::string two = std::string(R"({"events":[)") + EVENT + "," +
                    R"({"ts_ms":6,"project_id":"p1","actor":"  ","type":"x.y","payload":"{}"}]})";
  EXPECT_EQ(error("journal_emit_batch", two), "journal event: actor must not be empty");
  EXPECT_EQ(scalar(state(), "SELECT COUNT(*) FROM events"), "0");
  std::string three = std::string(R"({"events":[)") + EVENT + "," + EVENT + "," + EVENT + "]}";
  EXPECT_EQ(ok("journal_emit_batch", three), 3);
}

TEST_F(JournalCommands, FrontendErrorAnswersNullAndJournalsTheReport) {
  EXPECT_EQ(error("journal_frontend_error", R"({"level":"error","message":"m","stack":null})")
                .rfind("invalid args `source` for command `journal_frontend_error`", 0),
            0u);
  EXPECT_TRUE(ok("journal_frontend_error", R"({"level":"error","message":"m","source":"app.ts"})").is_null());
  EXPECT_EQ(scalar(state(), "SELECT project_id || ' ' || type || ' ' || payload FROM events"),
            R"(unknown frontend.error {"level":"error","message":"m","source":"app.ts","stack":null})");
}

TEST_F(JournalCommands, QueriesAnswerRowsWithTheirKeysInOrder) {
  ok("journal_emit", std::string(R"({"event":)") + EVENT + "}");
  json rows = ok("journal_since", R"({"sinceMs":0})");
  ASSERT_EQ(rows.size(), 1u);
  auto r = ipc_call(app.handle, "journal_since", R"({"sinceMs":0,"limit":null})");
  EXPECT_EQ(r.json,
            R"([{"seq":1,"ts_ms":5,"project_id":"p1","mission_id":"m1","agent_id":null,"run_id":null,"actor":"ui",)"
            R"("type":"mission.created","payload":"{\"token\":\"[REDACTED]\"}","tokens_in":0,"tokens_out":0,)"
            R"("cost_usd":0.0}])");
  EXPECT_EQ(error("journal_since", R"({"sinceMs":1.5})").rfind("invalid args `sinceMs` for command `journal_since`", 0),
            0u);
  EXPECT_EQ(ok("journal_query_events", R"({"missionId":"m1","types":["mission.created"],"sinceSeq":0})").size(), 1u);
  EXPECT_EQ(ok("journal_query_events", R"({"projectId":""})").size(), 0u);
}

TEST_F(JournalCommands, DashboardsAnswerFlatRecords) {
  ok("journal_emit", std::string(R"({"event":)") + EVENT + "}");
  auto missions = ipc_call(app.handle, "journal_missions_current", R"({"projectId":null})");
  EXPECT_EQ(missions.json,
            R"([{"mission_id":"m1","project_id":"p1","status":"queued","data":"{\"missionId\":\"m1\"}","updated_ms":5}])");
  auto fleet = ipc_call(app.handle, "journal_fleet_overview", R"({"ignored":true})");
  EXPECT_EQ(fleet.json,
            R"([{"project_id":"p1","running":0,"queued":1,"review":0,"done":0,"failed":0,"cancelled":0,)"
            R"("total_cost_usd":0.0,"total_tokens":0}])");
  EXPECT_EQ(ok("journal_attention_inbox").size(), 0u);
  auto feed = ipc_call(app.handle, "journal_activity_feed", R"({"limit":0})");
  EXPECT_EQ(feed.json,
            R"([{"seq":1,"ts_ms":5,"project_id":"p1","mission_id":"m1","event_type":"mission.created","actor":"ui",)"
            R"("payload_preview":"{\"token\":\"[REDACTED]\"}"}])");
  EXPECT_EQ(ok("journal_agent_stats", R"({"agentId":""})").size(), 0u);
}

TEST_F(JournalCommands, RetentionDefaultsAndEmptyTypes) {
  EXPECT_EQ(ipc_call(app.handle, "journal_retention_run", R"({"types":[]})").json, R"({"compacted":0,"vacuumed":false})");
  ok("journal_emit", R"({"event":{"ts_ms":1,"project_id":"p","actor":"a","type":"agent.message","payload":"{}"}})");
  ok("journal_emit", R"({"event":{"ts_ms":1,"project_id":"p","actor":"a","type":"other.type","payload":"{}"}})");
  EXPECT_EQ(ipc_call(app.handle, "journal_retention_run", "{}").json, R"({"compacted":1,"vacuumed":true})");
  EXPECT_EQ(ipc_call(app.handle, "journal_retention_run", R"({"types":["other.type"],"retentionDays":null})").json,
            R"({"compacted":1,"vacuumed":true})");
  EXPECT_EQ(error("journal_retention_run", R"({"retentionDays":"x"})")
                .rfind("invalid args `retentionDays` for command `journal_retention_run`", 0),
            0u);
  poison(state());
  EXPECT_EQ(error("journal_retention_run", "{}"), std::string("journal_retention_run: state lock failed: ") + POISONED);
  EXPECT_EQ(error("journal_query_events", "{}"), std::string("journal_query_events: state lock failed: ") + POISONED);
}
