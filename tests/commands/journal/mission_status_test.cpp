// test-labels: integ
#include "commands/journal/dashboards.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"

using namespace journal_test;

namespace {

class MissionStatus : public JournalFileTest {
 protected:
  // "status|project|data|updated_ms" of a mission, or "" when it has no row.
  std::string row(const std::string& mission) {
    return scalar(*state, "SELECT status || '|' || project_id || '|' || data || '|' || updated_ms FROM "
                          "missions_current WHERE mission_id = '" + mission + "'");
  }
};

}  // namespace

TEST_F(MissionStatus, EveryTypeDerivesItsStatus) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"mission.created", "queued"},        {"mission.queued", "queued"},
      {"mission.started", "running"},       {"mission.resumed", "running"},
      {"mission.step", "running"},          {"mission.intervened", "running"},
      {"mission.paused", "paused"},         {"mission.proof_attached", "review"},
      {"mission.review_requested", "review"}, {"mission.approved", "done"},
      {"mission.completed", "done"},        {"mission.failed", "failed"},
      {"mission.cancelled", "cancelled"},   {"mission.reverted", "reverted"},
  };
  emit(mission_event("mission.created", "m", 1));
  std::int64_t ts = 2;
  for (const auto& [type, status] : table) {
    emit(mission_event(type, "m", ts));
    EXPECT_EQ(row("m"), status + "|p1|{\"missionId\":\"m\"}|" + std::to_string(ts)) << type;
    ++ts;
  }
}

TEST_F(MissionStatus, CreatedThenStartedKeepsDataAndProject) {
  emit(mission_event("mission.created", "m1", 100, "{}", "proj-a"));
  EXPECT_EQ(row("m1"), "queued|proj-a|{\"missionId\":\"m1\"}|100");
  emit(mission_event("mission.started", "m1", 90, "not json", "proj-b"));
  // Status-only updates keep the project; updated_ms follows storing order.
  EXPECT_EQ(row("m1"), "running|proj-a|{\"missionId\":\"m1\"}|90");
  emit(mission_event("mission.step", "m1", 120, "[1,2]"));
  EXPECT_EQ(row("m1"), "running|proj-a|{\"missionId\":\"m1\"}|120");
}

TEST_F(MissionStatus, SnapshotSetsStatusAndSortsKeys) {
  emit(mission_event("mission.created", "m1", 1));
  emit(mission_event("mission.step", "m1", 2,
                     R"(  {"mission": {"zeta": 1, "status": "review", "alpha": {"y": 2, "b": [3, {"d":1,"c":2}]}}}  )",
                     "proj-b"));
  EXPECT_EQ(row("m1"), R"(review|proj-b|{"alpha":{"b":[3,{"c":2,"d":1}],"y":2},"status":"review","zeta":1}|2)");
  // A later step without snapshot goes back to running: the last event wins.
  emit(mission_event("mission.step", "m1", 3));
  EXPECT_EQ(row("m1").substr(0, 8), "running|");
}

TEST_F(MissionStatus, SnapshotStatusRules) {
  // Snapshot without "status" and a type that derives none: data, time and project change, status stays.
  emit(mission_event("mission.created", "m1", 1));
  emit(mission_event("mission.note", "m1", 5, R"({"mission":{"title":"t"}})", "p9"));
  EXPECT_EQ(row("m1"), R"(queued|p9|{"title":"t"}|5)");
  // A non-string status falls back to the derived one.
  emit(mission_event("mission.failed", "m1", 6, R"({"mission":{"status":3}})"));
  EXPECT_EQ(row("m1"), R"(failed|p1|{"status":3}|6)");
  // An empty string status is taken as it is.
  emit(mission_event("mission.started", "m1", 7, R"({"mission":{"status":""}})"));
  EXPECT_EQ(row("m1"), R"(|p1|{"status":""}|7)");
  // A null snapshot stores the text null.
  emit(mission_event("mission.paused", "m1", 8, R"({"mission":null})"));
  EXPECT_EQ(row("m1"), "paused|p1|null|8");
  // A first event with a snapshot creates the row and fills it at once.
  emit(mission_event("mission.blocked", "m2", 9, R"({"mission":{"status":"blocked","worktree":"vorn/b"}})"));
  EXPECT_EQ(row("m2"), R"(blocked|p1|{"status":"blocked","worktree":"vorn/b"}|9)");
}

TEST_F(MissionStatus, EventsThatDoNotTouchTheTable) {
  emit(mission_event("Mission.created", "m1", 1));
  JournalEventIn no_id = event("mission.created");
  emit(no_id);
  emit(mission_event("mission.created", " \t", 1));
  emit(mission_event("tool.called", "m1", 1, R"({"mission":{"status":"done"}})"));
  EXPECT_EQ(scalar(*state, "SELECT COUNT(*) FROM missions_current"), "0");
  EXPECT_EQ(scalar(*state, "SELECT COUNT(*) FROM events"), "4");
  // An unknown mission type still creates the row, as queued with the stub.
  emit(mission_event("mission.whatever", "m3", 4));
  EXPECT_EQ(row("m3"), "queued|p1|{\"missionId\":\"m3\"}|4");
  emit(mission_event("mission.whatever", "m3", 8));
  EXPECT_EQ(row("m3"), "queued|p1|{\"missionId\":\"m3\"}|4");
}

TEST_F(MissionStatus, SnapshotIsReadAfterRedaction) {
  emit(mission_event("mission.created", "m1", 1, R"({"mission":{"token":"abc","status":"queued"}})"));
  EXPECT_EQ(row("m1"), R"(queued|p1|{"status":"queued","token":"[REDACTED]"}|1)");
  auto rows = journal_missions_current(*state, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].data, R"({"status":"queued","token":"[REDACTED]"})");
}
