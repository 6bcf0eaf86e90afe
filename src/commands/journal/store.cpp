/*
 * Opens the journal database and brings its schema into being. The file is tried first, through
 * folder, connection and schema; a failure at one of these steps gives up the file and turns to an
 * in-memory database set up by the same function. The connection is placed in the JournalState
 * before that state is handed out.
 */
#include "commands/journal/store.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <system_error>

#include "ipc/app_handle.hpp"
#include "base/log.hpp"

namespace vorn::commands::journal {
namespace {

// Every statement has IF NOT EXISTS, so the script can run at each start. It leaves an existing
// table as it is: a column added here does not reach older files. AUTOINCREMENT keeps a `seq` from
// being used again after its row is deleted.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  project_id TEXT NOT NULL,
  mission_id TEXT,
  agent_id TEXT,
  run_id TEXT,
  actor TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT NOT NULL,
  tokens_in INTEGER DEFAULT 0,
  tokens_out INTEGER DEFAULT 0,
  cost_usd REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_events_project ON events(project_id, seq);
CREATE INDEX IF NOT EXISTS idx_events_mission ON events(mission_id);
CREATE INDEX IF NOT EXISTS idx_events_type_ts ON events(type, ts_ms);
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts_ms);
CREATE TABLE IF NOT EXISTS missions_current (
  mission_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  status TEXT NOT NULL,
  data TEXT NOT NULL,
  updated_ms INTEGER NOT NULL
);
)sql";

Result<Db> open_persistent(const std::optional<std::filesystem::path>& local_data_dir) {
  if (!local_data_dir) return err("app_local_data_dir failed: the local data folder could not be resolved");
  std::error_code ec;
  std::filesystem::create_directories(*local_data_dir, ec);
  if (ec) return errf("create_dir_all failed for '{}': {}", local_data_dir->string(), ec.message());
  std::string path = (*local_data_dir / JOURNAL_FILE_NAME).string();
  auto db = Db::open(path);
  if (!db) return errf("failed to open journal db at '{}': {}", path, db.error());
  if (auto init = init_journal_schema(*db); !init) return err(init.error());  // closes the connection
  return db;
}

}  // namespace

Result<> init_journal_schema(Db& db) {
  // Set first, so that the statements below can already wait for a lock held by another
  // connection.
  if (int rc = sqlite3_busy_timeout(db.raw(), 5000); rc != SQLITE_OK) {
    return errf("busy_timeout failed: {}", sqlite3_errstr(rc));
  }
  {
    auto st = db.prepare("PRAGMA journal_mode=WAL");
    if (!st) return errf("PRAGMA journal_mode=WAL failed: {}", st.error());
    auto row = st->step();
    if (!row) return errf("PRAGMA journal_mode=WAL failed: {}", row.error());
  }
  // The pragma is run once per connection: it needs no place in the cache.
  db.clear_statement_cache();
  if (auto r = db.exec(SCHEMA); !r) return errf("schema init failed: {}", r.error());
  return {};
}

std::shared_ptr<JournalState> open_journal(const std::optional<std::filesystem::path>& local_data_dir) {
  auto state = std::make_shared<JournalState>();
  auto db = open_persistent(local_data_dir);
  if (db) {
    **state->db.lock() = std::move(*db);
    state->persistent = true;
    return state;
  }
  VLOG_ERROR(LOG_TARGET,
             "journal: failed to open persistent db, falling back to in-memory (data will NOT persist across "
             "restarts): {}",
             db.error());
  auto mem = Db::open(":memory:");
  // Without this database there is nothing to hand out, hence the exception. A schema error below
  // is only logged, and the state is still returned.
  if (!mem) throw std::runtime_error("journal: cannot open the in-memory database: " + mem.error());
  if (auto init = init_journal_schema(*mem); !init) {
    VLOG_ERROR(LOG_TARGET, "journal: failed to init schema on in-memory fallback: {}", init.error());
  }
  **state->db.lock() = std::move(*mem);
  return state;
}

std::shared_ptr<JournalState> open_journal(const AppHandle& app) { return open_journal(app.paths().local_data); }

}  // namespace vorn::commands::journal
