// test-labels: integ
#include <fstream>
#include <random>

#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"
#include "commands/journal/queries.hpp"

using namespace journal_test;

namespace {

// Tests how the journal database is opened: a usable folder gets a WAL file with tables and
// indexes, while an unusable one gives way to an in-memory database and a logged error, and events
// are accepted either way. The tests write through journal_emit and inspect the result with SQL or
// the raw SQLite handle. Those about a restart open the same folder twice and let the first state
// go out of scope before the second open.
constexpr const char* FALLBACK_PREFIX =
    "journal: failed to open persistent db, falling back to in-memory (data will NOT persist across restarts): ";

// Takes the state lock until it returns, so call it without holding that lock. The statement is
// prepared on the raw handle and finalized here, which keeps it out of the connection's statement
// cache.
std::vector<std::string> index_names(JournalState& s) {
  auto lock = s.db.lock();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2((**lock).raw(),
                     "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name", -1, &st,
                     nullptr);
  // Each name is copied into a string because SQLite's text pointer is valid only until the next
  // step.
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

}  // namespace

TEST(JournalStore, FreshFolderGetsWalDatabaseWithTablesAndFourIndexes) {
  TempDir tmp;
  // Two levels are missing, so opening has to create the parent folders as well.
  fs::path dir = tmp.path() / "nested" / "com.vorn.app";
  LogCapture logs;
  auto state = open_journal(dir);
  ASSERT_TRUE(fs::exists(dir / "journal.db"));
  EXPECT_TRUE(state->persistent);
  EXPECT_EQ(scalar(*state, "PRAGMA journal_mode"), "wal");
  // Unlike WAL mode, which is stored in the file, the busy timeout belongs to the connection and
  // must be set on every open.
  EXPECT_EQ(scalar(*state, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(scalar(*state, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('events','missions_current')"),
            "2");
  EXPECT_EQ(index_names(*state),
            (std::vector<std::string>{"idx_events_mission", "idx_events_project", "idx_events_ts", "idx_events_type_ts"}));
  EXPECT_EQ(scalar(*state, "SELECT group_concat(name, ',') FROM pragma_table_info('events')"),
            "seq,ts_ms,project_id,mission_id,agent_id,run_id,actor,type,payload,tokens_in,tokens_out,cost_usd");
  EXPECT_TRUE(logs.messages_containing("falling back").empty());
}

TEST(JournalStore, SecondStartKeepsRowsAndSeqContinues) {
  TempDir tmp;
  {
    auto s = open_journal(tmp.path());
    ASSERT_EQ(*journal_emit(*s, event("a.b")), 1);
    ASSERT_EQ(*journal_emit(*s, event("a.b")), 2);
  }
  auto s = open_journal(tmp.path());
  EXPECT_EQ(scalar(*s, "SELECT COUNT(*) FROM events"), "2");
  // Numbering continues from the rows in the file: 1 and 2 were written before the restart.
  EXPECT_EQ(*journal_emit(*s, event("a.b")), 3);
}

TEST(JournalStore, RandomBytesFileFallsBackToMemoryWithOneLogLine) {
  TempDir tmp;
  {
    std::ofstream f(tmp.path() / "journal.db", std::ios::binary);
    // A fixed seed produces the same bytes on every run, so the failure is repeatable.
    std::mt19937 rng(7);
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(rng() & 0xFF));
  }
  LogCapture logs;
  auto state = open_journal(tmp.path());
  EXPECT_FALSE(state->persistent);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vorn::log::Level::Error);
  EXPECT_EQ(lines[0].target, "app_lib::commands::journal");
  EXPECT_EQ(lines[0].message.rfind(FALLBACK_PREFIX, 0), 0u) << lines[0].message;
  EXPECT_NE(lines[0].message.find("PRAGMA journal_mode=WAL failed: "), std::string::npos) << lines[0].message;
  EXPECT_EQ(*journal_emit(*state, event("app.started")), 1);
  EXPECT_EQ(*journal_emit(*state, event("app.started")), 2);
  EXPECT_EQ(scalar(*state, "PRAGMA journal_mode"), "memory");
  // Counted again after the emits: working in memory adds no further log lines.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(JournalStore, UncreatableFolderAndUnresolvedFolderFallBack) {
  TempDir tmp;
  // A regular file in place of the parent folder makes creating the subfolder fail.
  fs::path blocker = tmp.path() / "file";
  std::ofstream(blocker) << "x";
  {
    LogCapture logs;
    auto state = open_journal(blocker / "sub");
    auto lines = logs.messages_containing(FALLBACK_PREFIX);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("create_dir_all failed for '" + (blocker / "sub").string() + "': "), std::string::npos)
        << lines[0];
    EXPECT_EQ(*journal_emit(*state, event("x.y")), 1);
  }
  {
    LogCapture logs;
    // An empty optional stands for a data folder that could not be resolved; it takes the same
    // fallback with a different reason.
    auto state = open_journal(std::optional<fs::path>{});
    auto lines = logs.messages_containing(FALLBACK_PREFIX);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("app_local_data_dir failed: "), std::string::npos);
  }
}

TEST(JournalStore, AfterFallbackTheNextStartUsesTheFileAgain) {
  TempDir tmp;
  fs::path db = tmp.path() / "journal.db";
  std::ofstream(db, std::ios::binary) << std::string(4096, '\x7f');
  {
    auto s = open_journal(tmp.path());
    ASSERT_FALSE(s->persistent);
    // Goes to the in-memory database only and vanishes with it, which is why the reopened journal
    // counts 0 events.
    journal_emit(*s, event("lost.event"));
  }
  fs::remove(db);
  auto s = open_journal(tmp.path());
  EXPECT_TRUE(s->persistent);
  EXPECT_EQ(scalar(*s, "SELECT COUNT(*) FROM events"), "0");
}

TEST(JournalStore, DatabaseLackingTheTimeIndexGainsItWithRowsIntact) {
  TempDir tmp;
  {
    auto s = open_journal(tmp.path());
    for (int i = 0; i < 25; ++i) journal_emit(*s, event("t.x", "p", 100 + i, "{\"i\":" + std::to_string(i) + "}"));
    // Imitates a database created without this index; the next open must add it and leave the 25
    // rows alone.
    exec(*s, "DROP INDEX idx_events_ts");
    ASSERT_EQ(index_names(*s).size(), 3u);
  }
  auto s = open_journal(tmp.path());
  EXPECT_EQ(index_names(*s).size(), 4u);
  EXPECT_EQ(scalar(*s, "SELECT COUNT(*) FROM events"), "25");
  // The inner query sorts and limits first, so the three oldest payloads are joined, in seq order.
  EXPECT_EQ(scalar(*s, "SELECT group_concat(payload, '') FROM (SELECT payload FROM events ORDER BY seq LIMIT 3)"),
            "{\"i\":0}{\"i\":1}{\"i\":2}");
  // Also checks that the rebuilt index agrees with the table's rows.
  EXPECT_EQ(scalar(*s, "PRAGMA integrity_check"), "ok");
}

TEST(JournalStore, OtherConnectionHoldingTheWriteLockIsWaitedFor) {
  // The busy timeout lets a writer wait for another connection's transaction.
  TempDir tmp;
  auto s = open_journal(tmp.path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp.path() / "journal.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the uncommitted row already claims seq 1.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO events (ts_ms, project_id, actor, type, payload) "
                                "VALUES (1, 'p', 'a', 't', '{}')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread releaser([&] {
    // 300 ms is well inside the 5000 ms busy timeout, so the emit waits for the commit instead of
    // failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto seq = journal_emit(*s, event("x.y"));
  releaser.join();
  sqlite3_close(other);
  ASSERT_TRUE(seq) << seq.error();
  // The other connection's row is number 1, so a 2 shows that the emit was written after that
  // commit.
  EXPECT_EQ(*seq, 2);
}

TEST(JournalStore, StatementsArePreparedOncePerConnection) {
  TempDir tmp;
  auto s = open_journal(tmp.path());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(journal_emit(*s, event("a.b")));
  std::size_t after_writes = (**s->db.lock()).cached_statements();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(journal_emit(*s, event("a.b")));
    ASSERT_TRUE(journal_since(*s, std::nullopt, 0, 10));
  }
  std::size_t after_more = (**s->db.lock()).cached_statements();
  // BEGIN, INSERT, COMMIT, then one more for the query shape.
  EXPECT_EQ(after_writes, 3u);
  EXPECT_EQ(after_more, 4u);
  auto lock = s->db.lock();
  sqlite3_stmt* st = nullptr;
  int live = 0;
  // Starting from null, this walks every statement open on the connection, cached or not; a total
  // of 4, equal to the cache size, means none was left behind outside it.
  while ((st = sqlite3_next_stmt((**lock).raw(), st)) != nullptr) {
    ++live;
    // A busy statement has been stepped but neither finished nor reset, and would keep its read
    // transaction open.
    EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
  }
  EXPECT_EQ(live, 4);
}
