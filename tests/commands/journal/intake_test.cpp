// test-labels: integ
#include <nlohmann/json.hpp>

#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"
#include "commands/journal/queries.hpp"

using namespace journal_test;
using nlohmann::json;

namespace {

// Exercises the writing side of the journal against a real database file. Events go in through
// journal_emit, journal_emit_batch, emit_system_event or journal_frontend_error, and the tests
// then read the tables back with plain SQL or journal_query_events. The first two return a result
// that can be checked, while the other two return nothing, so their failures are looked for in
// captured log lines. The fixture opens a new journal in its own temporary folder for each test,
// which is why expected seq values can be written as fixed numbers starting at 1.
class JournalIntake : public JournalFileTest {
 protected:
  // The number comes back as text because scalar reads the first column as a string, so callers
  // compare with "0" and not 0. The table name is joined into the SQL, so pass only literal names.
  std::string count(const std::string& table = "events") { return scalar(*state, "SELECT COUNT(*) FROM " + table); }
};

// Time stands still at the given millisecond value and sleeping returns at once, so a stored ts_ms
// can be compared exactly.
vorn::Clock fixed_clock(std::int64_t now) {
  return vorn::Clock{[now] { return now; }, [](std::chrono::milliseconds) {}};
}

}  // namespace

TEST_F(JournalIntake, SeqStartsAtOneAndBatchAnswersItsLastSeq) {
  EXPECT_EQ(*journal_emit(*state, event("tool.called")), 1);
  EXPECT_EQ(*journal_emit(*state, event("tool.called")), 2);
  // Seqs 1 and 2 are taken, so the three batch events get 3, 4 and 5, and the call answers 5.
  // Reading the type at seq 5 then shows that the batch is stored in the order given.
  auto last = journal_emit_batch(*state, {event("a.one"), event("a.two"), event("a.three")});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, 5);
  EXPECT_EQ(scalar(*state, "SELECT type FROM events WHERE seq = 5"), "a.three");
}

TEST_F(JournalIntake, ValidationTextsInOrderAndNothingStored) {
  struct Case {
    std::string project, actor, type, error;
  };
  // A row leaves the fields after the tested one blank too, which pins the order project_id,
  // actor, type: the first row has three blank fields but reports only the project. The
  // ideographic space and the no-break space show that blank means Unicode whitespace, not just
  // ASCII.
  const std::vector<Case> cases = {
      {"  ", "", "", "journal event: project_id must not be empty"},
      {"p", "\u3000\t", "", "journal event: actor must not be empty"},
      {"p", "ui", "\u00a0", "journal event: type must not be empty"},
  };
  for (const auto& c : cases) {
    JournalEventIn e = event(c.type, c.project);
    // The event builder fills in "ui" as the actor, so the case's own value has to replace it.
    e.actor = c.actor;
    auto r = journal_emit(*state, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(count(), "0");
  // Values are stored untrimmed.
  JournalEventIn padded = event(" t.x ", " p ");
  ASSERT_TRUE(journal_emit(*state, padded));
  EXPECT_EQ(scalar(*state, "SELECT project_id || '|' || type FROM events"), " p | t.x ");
}

// The refused event sits between two good ones, so both a stored prefix and a skipped bad entry
// would show up in the counts.
TEST_F(JournalIntake, BatchIsAllOrNothing) {
  JournalEventIn bad = mission_event("mission.created", "m2");
  bad.actor = "   ";
  auto r = journal_emit_batch(*state, {mission_event("mission.created", "m1"), bad, event("x.y")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal event: actor must not be empty");
  EXPECT_EQ(count(), "0");
  // The first event, stored alone, would have created a row for m1, so the mission table has to
  // stay empty along with events.
  EXPECT_EQ(count("missions_current"), "0");

  // An empty batch is an error and not a silent success, since there would be no last seq to
  // answer.
  auto empty = journal_emit_batch(*state, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "journal_emit_batch: events must not be empty");
  EXPECT_EQ(count(), "0");
  // The connection is usable afterwards and seq was not consumed by the failed batch.
  EXPECT_EQ(*journal_emit(*state, event("x.y")), 1);
}

TEST_F(JournalIntake, FailedMissionUpkeepRollsTheEventBack) {
  // Without this table the upkeep that belongs to a mission event cannot run, while the events
  // table itself still accepts rows.
  exec(*state, "DROP TABLE missions_current");
  auto r = journal_emit(*state, mission_event("mission.created", "m1"));
  ASSERT_FALSE(r);
  // Finding the prefix at position 0 is a starts-with check. The rest of the message is left open
  // and printed on failure.
  EXPECT_EQ(r.error().rfind("journal: missions_current insert-or-ignore failed: ", 0), 0u) << r.error();
  EXPECT_EQ(count(), "0");
  // The plain event x.y would succeed alone, as the last step shows, but it is dropped because its
  // batch partner fails.
  auto b = journal_emit_batch(*state, {event("x.y"), mission_event("mission.started", "m1")});
  ASSERT_FALSE(b);
  EXPECT_EQ(count(), "0");
  // Non-mission events do not touch the table and still work.
  EXPECT_TRUE(journal_emit(*state, event("x.y")));
}

TEST_F(JournalIntake, InsertFailureIsWrapped) {
  // The trigger refuses one type with a known text, so the whole wrapped message can be compared,
  // not just its prefix.
  exec(*state, "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'bad.type' "
               "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto r = journal_emit(*state, event("bad.type"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal: insert into events failed: refused by trigger");
  // ok.type passes the trigger before bad.type aborts, so the zero count below also proves that an
  // insert already made is undone.
  auto b = journal_emit_batch(*state, {event("ok.type"), event("bad.type")});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "journal: insert into events failed: refused by trigger");
  EXPECT_EQ(count(), "0");
}

TEST_F(JournalIntake, AbsentOptionalsStoreDefaultsAndPayloadIsRedacted) {
  JournalEventIn e = event("spend.tokens", "p", 5, R"({"auth":"Bearer abcdefghijk","n":"sk-abcdefghij0123456789"})");
  // An empty mission id is stored as an empty string, whereas the agent and run ids that were left
  // unset become NULL. The quote() calls below keep the two apart.
  e.mission_id = "";
  ASSERT_TRUE(journal_emit(*state, e));
  // typeof shows that absent numbers are stored as real zeros of their column's type and not as
  // NULL: integer 0 for both token counts and real 0.0 for the cost.
  EXPECT_EQ(scalar(*state, "SELECT quote(mission_id) || quote(agent_id) || quote(run_id) || ' ' || "
                           "typeof(tokens_in) || tokens_in || typeof(tokens_out) || tokens_out || typeof(cost_usd) || "
                           "cost_usd FROM events"),
            "''NULLNULL integer0integer0real0.0");
  // The bearer value keeps its scheme word and loses only the credential, while the sk- value is
  // replaced as a whole.
  EXPECT_EQ(scalar(*state, "SELECT payload FROM events"), R"({"auth":"Bearer [REDACTED]","n":"[REDACTED]"})");
  // Ids, actor and type are not redacted.
  JournalEventIn ids = event("Bearer abcdefghijk", "sk-abcdefghij0123456789");
  ids.actor = "Bearer abcdefghijk";
  ASSERT_TRUE(journal_emit(*state, ids));
  EXPECT_EQ(scalar(*state, "SELECT project_id || '|' || actor || '|' || type FROM events WHERE seq = 2"),
            "sk-abcdefghij0123456789|Bearer abcdefghijk|Bearer abcdefghijk");
}

TEST_F(JournalIntake, PoisonedLockFailsEmitsAndSilencesSystemEvents) {
  poison(*state);
  auto r = journal_emit(*state, event("x.y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("journal_emit: state lock failed: ") + POISONED);
  // The batch is empty on purpose: the answer is the lock error and not the empty-batch error, so
  // the lock is taken before the events are looked at.
  auto b = journal_emit_batch(*state, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), std::string("journal_emit_batch: state lock failed: ") + POISONED);
  LogCapture logs;
  emit_system_event(*state, "p", "project.opened", json::object());
  journal_frontend_error(*state, "error", "boom", std::nullopt, "app.js");
  // Both calls log under the emit_system_event name, so two matching lines mean that the front-end
  // error took the same path as the system event.
  auto lines = logs.messages_containing("emit_system_event: journal state lock failed: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("emit_system_event: journal state lock failed: ") + POISONED);
}

TEST_F(JournalIntake, SystemEventIsCompactSortedAndByTheSystem) {
  // The keys are out of order at both levels, so the expected text shows sorting inside nested
  // objects too.
  json payload = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", "v"}};
  emit_system_event(*state, "proj-1", "project.opened", payload, fixed_clock(1234567));
  // quote() is needed around mission_id because joining a NULL with || would turn the whole result
  // into NULL. The final 000.0 is tokens_in 0, tokens_out 0 and cost_usd 0.0 run together.
  EXPECT_EQ(scalar(*state, "SELECT ts_ms || '|' || project_id || '|' || quote(mission_id) || '|' || actor || '|' || "
                           "type || '|' || payload || '|' || tokens_in || tokens_out || cost_usd FROM events"),
            R"(1234567|proj-1|NULL|system|project.opened|{"alpha":{"b":null,"y":true},"mid":"v","zeta":1}|000.0)");
}

TEST_F(JournalIntake, SystemEventFailureIsLoggedNotReturned) {
  LogCapture logs;
  emit_system_event(*state, "  ", "project.closed", json::object());
  auto lines = logs.lines();
  // The capture records from Trace upwards, so a count of one also shows that nothing else was
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vorn::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "app_lib::commands::journal");
  EXPECT_EQ(lines[0].message,
            "emit_system_event: failed to emit 'project.closed' for project '  ': journal event: project_id must not "
            "be empty");
  EXPECT_EQ(count(), "0");
}

TEST_F(JournalIntake, FrontendErrorShortensAtCharacterBoundaries) {
  // 1999 ASCII bytes then a two-byte character: 2001 bytes, cut to 1999.
  std::string long_message = std::string(1999, 'm') + "\u00e9";
  // This is the other side of the limit: 1998 + 2 bytes is exactly 2000 and must come back uncut.
  std::string exact = std::string(1998, 'e') + "\u00e9";  // exactly 2000 bytes
  // A plain cut at 8000 bytes would keep one of the three bytes of the last character, so the
  // whole character goes.
  std::string stack = std::string(7999, 's') + "\u20ac";  // 8002 bytes, cut to 7999
  journal_frontend_error(*state, "error", long_message, stack, "main.ts", fixed_clock(10));
  journal_frontend_error(*state, "warn", exact, std::nullopt, "", fixed_clock(11));
  // An empty stack differs from an absent one: it is stored as "" while the absent one becomes
  // null.
  journal_frontend_error(*state, "info", "m", std::string(), "s", fixed_clock(12));

  auto rows = journal_query_events(*state, JournalQuery{});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Newest first.
  json third = json::parse((*rows)[0].payload);
  json second = json::parse((*rows)[1].payload);
  json first = json::parse((*rows)[2].payload);
  // The call takes no project, so these events are filed under the fixed id "unknown".
  EXPECT_EQ((*rows)[2].project_id, "unknown");
  EXPECT_EQ((*rows)[2].type, "frontend.error");
  EXPECT_EQ((*rows)[2].actor, "system");
  EXPECT_EQ(first["message"].get<std::string>(), std::string(1999, 'm'));
  EXPECT_EQ(first["stack"].get<std::string>(), std::string(7999, 's'));
  EXPECT_EQ(second["message"].get<std::string>(), exact);
  EXPECT_TRUE(second["stack"].is_null());
  EXPECT_EQ(third["stack"], "");
  // Parsing would hide the key order, so the raw text is checked at both ends for level, message,
  // source, stack.
  EXPECT_EQ((*rows)[1].payload.rfind(R"({"level":"warn","message":")", 0), 0u);
  EXPECT_NE((*rows)[1].payload.find(R"(","source":"","stack":null})"), std::string::npos);
}

TEST_F(JournalIntake, ConcurrentWritersGetDistinctIncreasingSeqs) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<std::int64_t>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) seen[t].push_back(*journal_emit(*state, event("c.c")));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (auto& v : seen) {
    // is_sorted lets equal neighbours pass, so the set size below is what proves that the seqs are
    // distinct.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 200u);
  // 4 threads with 50 events each give 200 distinct seqs. With 200 as the highest and numbering
  // from 1, there are no gaps.
  EXPECT_EQ(*all.rbegin(), 200);
}

TEST_F(JournalIntake, SecretsInAFrontEndErrorNeverLand) {
  const std::string token = std::string("gh") + "p_" + std::string(40, 'Q');
  journal_frontend_error(*state, "error", "sign-in failed with " + token,
                         std::string("Error\n  at post (https://x.test/?access_token=abc)\n  password=hunter2 x"), "app.ts",
                         fixed_clock(10));
  // The raw payload is searched before it is parsed, so a secret left under any key would be
  // found.
  const std::string stored = scalar(*state, "SELECT payload FROM events");
  EXPECT_EQ(stored.find(token), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("access_token=abc"), std::string::npos) << stored;
  json payload = json::parse(stored);
  EXPECT_EQ(payload["message"], "sign-in failed with [REDACTED]");
  // The match on access_token runs up to the next whitespace and so takes the closing bracket with
  // it. The line break and the trailing x survive.
  EXPECT_EQ(payload["stack"], "Error\n  at post (https://x.test/?[REDACTED]\n  [REDACTED] x");
}
