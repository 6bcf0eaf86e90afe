// test-labels: integ
#include "commands/journal/dashboards.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"

using namespace journal_test;

namespace {

using Dashboards = JournalFileTest;

std::string status_snapshot(const std::string& status) { return R"({"mission":{"status":")" + status + "\"}}"; }

}  // namespace

TEST_F(Dashboards, EmptyJournalAnswersEmptyLists) {
  EXPECT_TRUE(journal_missions_current(*state, std::nullopt)->empty());
  EXPECT_TRUE(journal_fleet_overview(*state)->empty());
  EXPECT_TRUE(journal_attention_inbox(*state, std::nullopt)->empty());
  EXPECT_TRUE(journal_activity_feed(*state, std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(journal_agent_stats(*state, std::nullopt)->empty());
}

TEST_F(Dashboards, InboxKeepsThe200MostRecentAndLabelsStatuses) {
  std::vector<JournalEventIn> batch;
  for (int i = 0; i < 250; ++i) {
    batch.push_back(mission_event("mission.review_requested", "m" + std::to_string(i), 1000 + i));
  }
  ASSERT_TRUE(journal_emit_batch(*state, batch));
  emit(mission_event("mission.step", "blocked-1", 5000, status_snapshot("blocked"), "other"));
  emit(mission_event("mission.failed", "failed-1", 4000, "{}", "other"));
  emit(mission_event("mission.started", "running-1", 6000, "{}", "other"));

  auto inbox = journal_attention_inbox(*state, std::nullopt);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 200u);
  EXPECT_EQ((*inbox)[0].mission_id, "blocked-1");
  EXPECT_EQ((*inbox)[0].reason, "Blocked by gate");
  EXPECT_EQ((*inbox)[1].reason, "Mission failed");
  EXPECT_EQ((*inbox)[2].mission_id, "m249");
  EXPECT_EQ((*inbox)[2].reason, "Awaiting approval");
  EXPECT_EQ((*inbox)[2].status, "review");
  EXPECT_EQ((*inbox)[199].mission_id, "m52");

  auto other = journal_attention_inbox(*state, std::string("other"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 2u);
  EXPECT_TRUE(journal_attention_inbox(*state, std::string(""))->empty());
  EXPECT_EQ(attention_reason("Review"), "Needs attention");
}

TEST_F(Dashboards, FleetOverviewCountsAndTotals) {
  emit(mission_event("mission.paused", "pm", 1, "{}", "only-paused"));
  emit(mission_event("mission.started", "a1", 1, "{}", "busy"));
  emit(mission_event("mission.started", "a2", 1, "{}", "busy"));
  emit(mission_event("mission.created", "a3", 1, "{}", "busy"));
  emit(mission_event("mission.review_requested", "a4", 1, "{}", "busy"));
  emit(mission_event("mission.completed", "a5", 1, "{}", "busy"));
  emit(mission_event("mission.failed", "a6", 1, "{}", "busy"));
  emit(mission_event("mission.cancelled", "a7", 1, "{}", "busy"));
  emit(mission_event("mission.reverted", "a8", 1, "{}", "busy"));
  JournalEventIn spend = event("spend.tokens", "busy");
  spend.tokens_in = 100;
  spend.tokens_out = 23;
  spend.cost_usd = 1.5;
  emit(spend);
  JournalEventIn events_only = event("spend.tokens", "no-missions");
  events_only.cost_usd = 9.0;
  emit(events_only);

  auto fleet = journal_fleet_overview(*state);
  ASSERT_TRUE(fleet) << fleet.error();
  ASSERT_EQ(fleet->size(), 2u);
  const auto& busy = (*fleet)[0];
  EXPECT_EQ(busy.project_id, "busy");
  EXPECT_EQ(busy.running, 2);
  EXPECT_EQ(busy.queued, 1);
  EXPECT_EQ(busy.review, 1);
  EXPECT_EQ(busy.done, 1);
  EXPECT_EQ(busy.failed, 1);
  EXPECT_EQ(busy.cancelled, 1);
  EXPECT_DOUBLE_EQ(busy.total_cost_usd, 1.5);
  EXPECT_EQ(busy.total_tokens, 123);
  const auto& paused = (*fleet)[1];
  EXPECT_EQ(paused.project_id, "only-paused");
  EXPECT_EQ(paused.running + paused.queued + paused.review + paused.done + paused.failed + paused.cancelled, 0);
  EXPECT_DOUBLE_EQ(paused.total_cost_usd, 0.0);
  EXPECT_EQ(paused.total_tokens, 1 * 0);
}

TEST_F(Dashboards, ActivityFeedPreviewsAndLimits) {
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u20ac";  // three bytes each
  std::string narrow(150, 'n');
  emit(event("big.payload", "p", 1, wide));
  JournalEventIn with_mission = mission_event("small.payload", "m1", 2, narrow);
  emit(with_mission);
  auto feed = journal_activity_feed(*state, std::nullopt, std::nullopt);
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->size(), 2u);
  EXPECT_EQ((*feed)[0].payload_preview, narrow);
  EXPECT_EQ((*feed)[0].mission_id, "m1");
  EXPECT_EQ((*feed)[0].event_type, "small.payload");
  EXPECT_EQ((*feed)[1].payload_preview.size(), 600u);
  EXPECT_EQ((*feed)[1].payload_preview, wide.substr(0, 600));
  EXPECT_FALSE((*feed)[1].mission_id.has_value());

  std::vector<JournalEventIn> many;
  for (int i = 0; i < 600; ++i) many.push_back(event("x.y", i % 2 ? "p" : "q", 10 + i));
  ASSERT_TRUE(journal_emit_batch(*state, many));
  const std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> limits = {
      {std::nullopt, 100}, {0, 1}, {1, 1}, {-5, 1}, {500, 500}, {501, 500}, {1000000000, 500}};
  for (auto [limit, n] : limits) {
    auto r = journal_activity_feed(*state, std::nullopt, limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), n);
    EXPECT_EQ(r->front().seq, 602);
  }
  auto q = journal_activity_feed(*state, std::string("q"), 3);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[0].seq, 601);
  EXPECT_EQ((*q)[1].seq, 599);
  EXPECT_TRUE(journal_activity_feed(*state, std::string(""), std::nullopt)->empty());
}

TEST_F(Dashboards, ActivityFeedRefusesADamagedPayloadEvenPastThePreview) {
  emit(event("x.y", "p", 1, std::string(300, 'a')));
  // A byte that is not UTF-8 at byte 250, beyond the 200 characters shown.
  exec(*state, "UPDATE events SET payload = CAST(x'" + std::string(500, '6') + "FF' AS TEXT) WHERE seq = 1");
  auto feed = journal_activity_feed(*state, std::nullopt, std::nullopt);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "journal_activity_feed: row decode failed: invalid UTF-8 text at index 6 (payload)");
}

TEST_F(Dashboards, AgentStatsAggregates) {
  auto agent_event = [](std::string type, std::optional<std::string> run, std::optional<std::string> mission,
                        std::int64_t ts, std::optional<std::string> agent = "a1") {
    JournalEventIn e = event(std::move(type), "p", ts);
    e.agent_id = std::move(agent);
    e.run_id = std::move(run);
    e.mission_id = std::move(mission);
    e.tokens_in = 5;
    e.tokens_out = 5;
    e.cost_usd = 0.5;
    return e;
  };
  emit(agent_event("agent.message", "r1", std::nullopt, 10));
  emit(agent_event("agent.message", "r2", std::nullopt, 20));
  emit(agent_event("mission.completed", std::nullopt, "m1", 30));
  emit(agent_event("mission.completed", std::nullopt, "m1", 40));
  emit(agent_event("mission.failed", std::nullopt, std::nullopt, 15));
  emit(agent_event("agent.message", "r9", std::nullopt, 99, std::string("")));
  emit(agent_event("agent.message", "r9", std::nullopt, 99, std::nullopt));
  emit(agent_event("agent.message", "r5", std::nullopt, 50, std::string("a2")));

  auto stats = journal_agent_stats(*state, std::nullopt);
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats->size(), 2u);
  EXPECT_EQ((*stats)[0].agent_id, "a2");
  const auto& a1 = (*stats)[1];
  EXPECT_EQ(a1.agent_id, "a1");
  EXPECT_EQ(a1.runs, 3);
  EXPECT_EQ(a1.completed, 2);
  EXPECT_EQ(a1.failed, 1);
  EXPECT_EQ(a1.total_tokens, 50);
  EXPECT_DOUBLE_EQ(a1.total_cost_usd, 2.5);
  EXPECT_EQ(a1.last_active_ms, 40);

  auto one = journal_agent_stats(*state, std::string("a1"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].runs, 3);
  EXPECT_TRUE(journal_agent_stats(*state, std::string(""))->empty());
  EXPECT_TRUE(journal_agent_stats(*state, std::string("nobody"))->empty());
}

TEST_F(Dashboards, MissionListOrderAndFilter) {
  emit(mission_event("mission.created", "old", 10, "{}", "pa"));
  emit(mission_event("mission.created", "new", 30, "{}", "pa"));
  emit(mission_event("mission.created", "other", 20, "{}", "pb"));
  auto all = journal_missions_current(*state, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].mission_id, "new");
  EXPECT_EQ((*all)[1].mission_id, "other");
  EXPECT_EQ((*all)[2].updated_ms, 10);
  EXPECT_EQ((*all)[2].data, R"({"missionId":"old"})");
  auto pa = journal_missions_current(*state, std::string("pa"));
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->size(), 2u);
  EXPECT_TRUE(journal_missions_current(*state, std::string(""))->empty());
}

TEST_F(Dashboards, NullInARequiredColumnAndPoisonedLockFailWholeCommands) {
  emit(mission_event("mission.review_requested", "m1", 10));
  exec(*state, "INSERT INTO missions_current (mission_id, project_id, status, data, updated_ms) "
               "VALUES (NULL, 'p1', 'review', '{}', 5)");
  auto list = journal_missions_current(*state, std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("journal_missions_current: row decode failed: ", 0), 0u) << list.error();
  auto inbox = journal_attention_inbox(*state, std::nullopt);
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().rfind("journal_attention_inbox: row decode failed: ", 0), 0u);
  // A token total beyond 64 bits makes the per-project sum fail.
  emit(mission_event("mission.started", "m2", 10));
  exec(*state, "UPDATE events SET tokens_in = 9000000000000000000");
  auto fleet = journal_fleet_overview(*state);
  ASSERT_FALSE(fleet);
  EXPECT_EQ(fleet.error().rfind("journal_fleet_overview: cost query failed: ", 0), 0u) << fleet.error();

  poison(*state);
  const std::vector<std::pair<std::string, std::string>> errors = {
      {journal_missions_current(*state, std::nullopt).error(), "journal_missions_current"},
      {journal_fleet_overview(*state).error(), "journal_fleet_overview"},
      {journal_attention_inbox(*state, std::nullopt).error(), "journal_attention_inbox"},
      {journal_activity_feed(*state, std::nullopt, std::nullopt).error(), "journal_activity_feed"},
      {journal_agent_stats(*state, std::nullopt).error(), "journal_agent_stats"},
  };
  for (const auto& [text, name] : errors) EXPECT_EQ(text, name + ": state lock failed: " + POISONED);
}
