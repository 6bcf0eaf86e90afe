// test-labels: integ
#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"
#include "commands/journal/queries.hpp"

using namespace journal_test;

namespace {

// Exercises the reading side of the journal: journal_query_events with its filters, order and
// limits, and journal_since on top of the same row reading. Tests usually store a predictable run
// of events with fill, query them, and reduce the rows to seq numbers with seqs. Since the journal
// is new for each test, the event at index i gets seq i + 1, and the expected lists follow from
// that. Later tests change the database directly with SQL, dropping an index or damaging stored
// rows, to reach states that the emit functions are not used to create.
class JournalQueries : public JournalFileTest {
 protected:
  // n events: project "p" + (seq % 2), ts 1000 + 10*i, types alternating.
  void fill(int n) {
    // A single batch stores everything in one call. An n of 0 would fail here, because an empty
    // batch is refused.
    std::vector<JournalEventIn> batch;
    for (int i = 0; i < n; ++i) {
      // Every third event, at seq 1, 4, 7 and so on, is tool.called and the two between are
      // agent.message. Odd seqs belong to p1 and even ones to p0.
      JournalEventIn e = event(i % 3 == 0 ? "tool.called" : "agent.message", "p" + std::to_string((i + 1) % 2),
                               1000 + 10 * i);
      // Every fourth event has a mission, taking turns between m0 (seq 1, 9, 17) and m4 (seq 5,
      // 13, 21). The others have none.
      if (i % 4 == 0) e.mission_id = "m" + std::to_string(i % 8);
      batch.push_back(e);
    }
    // A failed assertion leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(journal_emit_batch(*state, batch));
  }
  std::vector<std::int64_t> seqs(const Result<std::vector<JournalEventRow>>& r) {
    // A failed query marks the test as failed but still answers an empty list, so a test that
    // expects no rows cannot mistake an error for success. ASSERT_TRUE does not compile in a
    // function that returns a value.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    std::vector<std::int64_t> out;
    if (r) {
      for (const auto& row : *r) out.push_back(row.seq);
    }
    return out;
  }
};

}  // namespace

TEST_F(JournalQueries, DefaultAnswersTheNewest500DescendingAndLimitsClamp) {
  // More events than the largest limit of 5000, so that clamping can be told apart from running
  // out of rows.
  fill(5200);
  auto all = seqs(journal_query_events(*state, {}));
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), 5200);
  // The newest 500 of 5200 run from 5200 down to 5200 - 499 = 4701.
  EXPECT_EQ(all.back(), 4701);
  // Zero and negative limits are raised to 1, and anything above 5000 is lowered to 5000.
  const std::vector<std::pair<std::int64_t, std::size_t>> limits = {
      {0, 1}, {1, 1}, {-7, 1}, {5000, 5000}, {5001, 5000}, {1000000, 5000}};
  for (auto [limit, expected] : limits) {
    JournalQuery q;
    q.limit = limit;
    EXPECT_EQ(seqs(journal_query_events(*state, q)).size(), expected) << limit;
  }
  // journal_since has its own default of 1000 rows but shares the upper bound of 5000.
  EXPECT_EQ(seqs(journal_since(*state, std::nullopt, 0, std::nullopt)).size(), 1000u);
  EXPECT_EQ(seqs(journal_since(*state, std::nullopt, 0, 99999)).size(), 5000u);
}

TEST_F(JournalQueries, BoundsAndOrder) {
  fill(20);
  JournalQuery q;
  // Setting since_seq, even to 0, turns the order to ascending, so the front is 1 here and not 20.
  q.since_seq = 0;
  auto asc = seqs(journal_query_events(*state, q));
  ASSERT_EQ(asc.size(), 20u);
  EXPECT_EQ(asc.front(), 1);
  // The bound is exclusive: 20 is the last seq, so nothing follows it, and 18 below answers 19 and
  // 20.
  q.since_seq = 20;
  EXPECT_TRUE(seqs(journal_query_events(*state, q)).empty());
  q.since_seq = 18;
  EXPECT_EQ(seqs(journal_query_events(*state, q)), (std::vector<std::int64_t>{19, 20}));
  // since_ms is inclusive: event 5 (ts 1040) is included.
  auto since = seqs(journal_since(*state, std::nullopt, 1040, 3));
  EXPECT_EQ(since, (std::vector<std::int64_t>{5, 6, 7}));
  auto project = seqs(journal_since(*state, std::string("p0"), 1040, std::nullopt));
  // Seq 5 also meets the time bound but belongs to p1, so the first p0 row is 6.
  EXPECT_EQ(project.front(), 6);
  for (auto s : project) EXPECT_EQ(s % 2, 0);
}

TEST_F(JournalQueries, FiltersCombineAndValuesAreBoundNotSpliced) {
  fill(40);
  JournalQuery q;
  q.mission_id = "m0";
  // The repeated type must not repeat rows, and the unknown one must not hide the matches of the
  // others.
  q.types = std::vector<std::string>{"tool.called", "tool.called", "nothing"};
  q.since_seq = 0;
  auto r = journal_query_events(*state, q);
  ASSERT_TRUE(r);
  for (const auto& row : *r) {
    EXPECT_EQ(row.mission_id, "m0");
    EXPECT_EQ(row.type, "tool.called");
  }
  // m0 holds the indexes 0, 8, 16, 24 and 32. Of these only 0 and 24 are divisible by 3 and so are
  // tool.called, which gives seqs 1 and 25.
  EXPECT_EQ(seqs(r), (std::vector<std::int64_t>{1, 25}));

  // Text that would change the statement if it were spliced in matches nothing and breaks nothing.
  JournalQuery evil;
  evil.project_id = "p0' OR '1'='1";
  evil.types = std::vector<std::string>{"x') OR 1=1 --"};
  EXPECT_TRUE(seqs(journal_query_events(*state, evil)).empty());
  JournalQuery empty_project;
  // An empty project id is a real filter that matches no stored project, unlike leaving the field
  // unset.
  empty_project.project_id = "";
  EXPECT_TRUE(seqs(journal_query_events(*state, empty_project)).empty());
  // An empty type list filters nothing.
  JournalQuery no_types;
  no_types.types = std::vector<std::string>{};
  EXPECT_EQ(seqs(journal_query_events(*state, no_types)).size(), 40u);
}

TEST_F(JournalQueries, RowsCarryEveryColumnWithNullsForAbsentIds) {
  JournalEventIn e = event("spend.tokens", "p", 77, R"({"a":1})");
  e.agent_id = "agent-1";
  // The numbers differ from one another, so columns read in the wrong order would show up.
  e.tokens_in = 12;
  e.tokens_out = 30;
  e.cost_usd = 0.25;
  ASSERT_TRUE(journal_emit(*state, e));
  auto r = journal_query_events(*state, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& row = (*r)[0];
  EXPECT_EQ(row.seq, 1);
  EXPECT_EQ(row.ts_ms, 77);
  EXPECT_EQ(row.project_id, "p");
  EXPECT_FALSE(row.mission_id.has_value());
  EXPECT_EQ(row.agent_id, "agent-1");
  EXPECT_FALSE(row.run_id.has_value());
  EXPECT_EQ(row.actor, "ui");
  EXPECT_EQ(row.payload, R"({"a":1})");
  EXPECT_EQ(row.tokens_in, 12);
  EXPECT_EQ(row.tokens_out, 30);
  EXPECT_DOUBLE_EQ(row.cost_usd, 0.25);
}

TEST_F(JournalQueries, MissingTimeIndexLogsAndFallsBackToTheSameRows) {
  fill(30);
  // The baseline is taken while the index exists. A time of 1100 is index 10, so it holds seqs 11
  // to 30.
  auto with_index = seqs(journal_since(*state, std::nullopt, 1100, std::nullopt));
  // SQLite refuses to prepare a statement whose INDEXED BY names a missing index, which is what
  // forces the fallback.
  exec(*state, "DROP INDEX idx_events_ts");
  LogCapture logs;
  auto without = seqs(journal_since(*state, std::nullopt, 1100, std::nullopt));
  EXPECT_EQ(without, with_index);
  JournalQuery q;
  q.since_ms = 1100;
  q.limit = 4;
  // An empty type list adds no condition, so this query still has the hinted shape and logs the
  // second warning.
  q.types = std::vector<std::string>{};
  EXPECT_EQ(seqs(journal_query_events(*state, q)).size(), 4u);
  auto warnings = logs.messages_containing("journal_query_events: INDEXED BY idx_events_ts unusable (");
  // One warning comes from each query made since the drop. The one through journal_since also
  // carries the journal_query_events name.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("), falling back to a plain scan"), std::string::npos);
  // Shapes that take no hint log nothing.
  seqs(journal_since(*state, std::string("p1"), 1100, std::nullopt));
  // The capture keeps earlier lines, so a total that is still 2 means the project query added
  // none.
  EXPECT_EQ(logs.messages_containing("INDEXED BY").size(), 2u);
}

TEST_F(JournalQueries, HintedShapeUsesTheTimeIndex) {
  fill(10);
  // The statement is prepared by hand because scalar reads only the first column of the first row,
  // and the plan's text is in column 3. The lock is held until the test ends.
  auto lock = state->db.lock();
  sqlite3_stmt* st = nullptr;
  // The SQL is written out here and not taken from the query code, so a change to the hinted query
  // has to be repeated in this copy.
  ASSERT_EQ(sqlite3_prepare_v2((**lock).raw(),
                               "EXPLAIN QUERY PLAN SELECT seq FROM events INDEXED BY idx_events_ts WHERE 1=1 AND "
                               "ts_ms >= ? ORDER BY seq ASC LIMIT ?",
                               -1, &st, nullptr),
            SQLITE_OK);
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
  sqlite3_finalize(st);
  EXPECT_NE(plan.find("idx_events_ts"), std::string::npos) << plan;
}

TEST_F(JournalQueries, BadRowsFailTheWholeCallAndPoisonedLockReadsNothing) {
  fill(3);
  // Only one of the three rows is damaged, yet the call must fail and not skip it.
  exec(*state, "UPDATE events SET tokens_in = NULL WHERE seq = 2");
  auto r = journal_since(*state, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("journal_query_events: row decode failed: ", 0), 0u) << r.error();
  // tokens_in is set back to 0 so that the payload is the only defect left. The cast keeps the
  // bytes as they are: C3 opens a two-byte character, but 28 cannot continue one.
  exec(*state, "UPDATE events SET tokens_in = 0, payload = CAST(x'C328' AS TEXT) WHERE seq = 2");
  r = journal_query_events(*state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("journal_query_events: row decode failed: ", 0), 0u) << r.error();

  // Poisoning comes last because the lock error then replaces the row results that the checks
  // above depend on.
  poison(*state);
  auto since = journal_since(*state, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(since);
  EXPECT_EQ(since.error(), std::string("journal_since: state lock failed: ") + POISONED);
  auto query = journal_query_events(*state, {});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), std::string("journal_query_events: state lock failed: ") + POISONED);
}

TEST_F(JournalQueries, DamagedTextIsRefusedWhereverTheBadByteSits) {
  // Rows written by someone else: bytes that are not UTF-8 after ASCII runs of
  // every length around the blocks the check skips over.
  fill(2);
  const std::string ascii(70, 'a');
  // 15, 16 and 17 place the bad byte just before, on and just after a 16-byte boundary, while 0
  // puts it at the very start.
  for (std::size_t run : {0u, 5u, 15u, 16u, 17u, 40u, 64u}) {
    // In order: a lone continuation byte, a lead byte with a wrong follower, a three-byte
    // character cut short, an overlong form, a surrogate, and a byte that UTF-8 never uses.
    for (const char* bad : {"80", "C328", "E282", "F0808080", "EDA080", "FF"}) {
      std::string hex;
      for (std::size_t i = 0; i < run; ++i) hex += "61";
      hex += bad;
      // Two ASCII letters follow, so the damage is inside the text and not at its end.
      hex += "6262";
      exec(*state, "UPDATE events SET payload = CAST(x'" + hex + "' AS TEXT) WHERE seq = 2");
      auto r = journal_query_events(*state, {});
      ASSERT_FALSE(r) << run << " " << bad;
      // The index counts result columns from 0, so payload is 8 and project_id, checked further
      // down, is 2.
      EXPECT_EQ(r.error(), "journal_query_events: row decode failed: invalid UTF-8 text at index 8 (payload)")
          << run << " " << bad;
    }
  }
  // Eighty hex digits make 40 ASCII bytes, and then the text ends on a lead byte with nothing
  // after it.
  exec(*state, "UPDATE events SET payload = CAST(x'" + std::string(80, '6') + "C3' AS TEXT) WHERE seq = 2");
  EXPECT_FALSE(journal_since(*state, std::nullopt, 0, std::nullopt));
  // Every text column is checked, not only the payload.
  exec(*state, "UPDATE events SET payload = '{}', project_id = CAST(x'70C0AF' AS TEXT) WHERE seq = 2");
  auto r = journal_query_events(*state, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal_query_events: row decode failed: invalid UTF-8 text at index 2 (project_id)");

  // Well-formed text past a long ASCII run reads back as it was stored.
  const std::string text = ascii + "\u00e9\u20ac\U0001F600" + ascii + "\u00e9";
  exec(*state, "UPDATE events SET project_id = 'p', payload = '" + text + "' WHERE seq = 2");
  auto rows = journal_query_events(*state, {});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Without since_seq the newest row comes first, so index 0 is seq 2. The text is not JSON, so
  // reading does not depend on the payload being parseable.
  EXPECT_EQ((*rows)[0].payload, text);
}
