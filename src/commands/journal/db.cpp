/*
 * Wraps a SQLite connection and its prepared statements, with errors returned as text. Db::prepare
 * lends out a compiled statement from a cache keyed by the SQL text, and the Stmt gives it back in
 * its destructor. The usual path is prepare, bind, step until false, reading columns after each
 * step that returned true. A Stmt points back at its Db and into the cache, so it must be gone
 * before that Db is moved, closed or destroyed.
 */
#include "commands/journal/db.hpp"

#include <sqlite3.h>

#include <cstring>

#include <fmt/core.h>

#include "base/text/utf8.hpp"
#include "commands/journal/text.hpp"

namespace vorn::commands::journal {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Stmt ------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

// A set in_use_ marks a statement borrowed from the cache: it is reset and its bindings cleared,
// so the next borrower starts without old values. Without it the Stmt owns the statement and
// finalizes it. A moved-from Stmt has a null stmt_ and does nothing.
Stmt::~Stmt() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Result<> Stmt::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return err(db_->errmsg());
}

Result<> Stmt::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step.
  // Parameter numbers start at 1, while column numbers start at 0.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<> Stmt::bind_i64(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }
Result<> Stmt::bind_f64(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }
Result<> Stmt::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Result<> Stmt::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished; the next step ends the
// life of views into the current row.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(db_->errmsg());
}

std::string Stmt::column_label(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // SQLite has no name for an index outside the result, hence the question mark.
  return fmt::format("index {} ({})", index, name ? name : "?");
}

// The readers take each column's value once (sqlite3_column_value) and read
// its type and content from it. The value is only used by this thread while
// the row is current: the journal's connection has one user at a time.

Result<std::int64_t> Stmt::col_i64(int index) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  int t = sqlite3_value_type(v);
  // No conversion takes place: a stored 3.0 or the text "3" is an error, not 3.
  if (t != SQLITE_INTEGER) {
    return errf("invalid column type {} at {}, expected Integer", type_name(t), column_label(index));
  }
  return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

Result<double> Stmt::col_f64(int index) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  int t = sqlite3_value_type(v);
  if (t == SQLITE_FLOAT) return sqlite3_value_double(v);
  // Whole numbers are accepted as well, since a numeric expression may yield Integer; beyond 2^53
  // the conversion can round.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(v));
  return errf("invalid column type {} at {}, expected Real", type_name(t), column_label(index));
}

Result<std::string_view> Stmt::text_of(sqlite3_value* v, int index) const {
  int t = sqlite3_value_type(v);
  if (t != SQLITE_TEXT) {
    return errf("invalid column type {} at {}, expected Text", type_name(t), column_label(index));
  }
  // The text is fetched before its length because fetching may convert the value, and the byte
  // count must describe the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  int n = sqlite3_value_bytes(v);
  std::string_view text(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
  // The journal's own text is valid UTF-8 and mostly ASCII; the full check
  // runs from the first byte that is not ASCII, and catches rows damaged by
  // someone else.
  std::size_t ascii = ascii_prefix_length(text);
  // Cutting after the ASCII prefix never splits a character. For "abc" the prefix covers all 3
  // bytes and the check is skipped; for an "a" followed by a two-byte letter only those two bytes
  // are checked.
  if (ascii != text.size() && !utf8_valid(text.substr(ascii))) {
    return errf("invalid UTF-8 text at {}", column_label(index));
  }
  return text;
}

Result<std::string_view> Stmt::col_text_view(int index) const {
  return text_of(sqlite3_column_value(stmt_, index), index);
}

Result<> Stmt::read(int index, std::int64_t& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  int t = sqlite3_value_type(v);
  if (t != SQLITE_INTEGER) {
    return errf("invalid column type {} at {}, expected Integer", type_name(t), column_label(index));
  }
  out = sqlite3_value_int64(v);
  return {};
}

Result<> Stmt::read(int index, double& out) const {
  auto value = col_f64(index);
  if (!value) return err(std::move(value.error()));
  out = *value;
  return {};
}

Result<> Stmt::read(int index, std::string& out) const {
  auto view = text_of(sqlite3_column_value(stmt_, index), index);
  if (!view) return err(std::move(view.error()));
  out.assign(view->data(), view->size());
  return {};
}

Result<> Stmt::read(int index, std::optional<std::string>& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  // NULL is a valid answer only in this overload; reading it into a plain string is an error.
  // Resetting also clears any value out held before.
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  auto view = text_of(v, index);
  if (!view) return err(std::move(view.error()));
  out.emplace(view->data(), view->size());
  return {};
}

// ---- Db --------------------------------------------------------------------

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it carries the message; the
    // text is copied before the handle is closed. Closing a null handle does nothing.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return err(text);
  }
  sqlite3_extended_result_codes(raw, 0);
  Db db;
  db.db_ = raw;
  return db;
}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), lru_(std::move(other.lru_)) {
  other.cache_.clear();
  other.lru_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Releases this object's own statements and connection before taking over the other's;
    // otherwise they would leak.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    lru_ = std::move(other.lru_);
    other.cache_.clear();
    other.lru_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::clear_statement_cache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Statements on loan stay, since their Stmt still uses both the handle and the flag in the
    // entry.
    if (it->second.in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    lru_.erase(it->second.lru);
    it = cache_.erase(it);
  }
}

void Db::forget(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end() || it->second.in_use) return;
  sqlite3_finalize(it->second.stmt);
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

void Db::close() {
  if (!db_) return;
  // Finalizes lent statements too, so no borrowed Stmt may still be alive here. sqlite3_close_v2
  // copes with private copies still open: the connection is freed once the last of them is
  // finalized.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  lru_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

Result<> Db::exec(const char* sql) {
  char* message = nullptr;
  // Runs every statement in the text, unlike prepare, which compiles only the first. The message
  // is SQLite's allocation and is copied before it is freed.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return err(text);
}

void Db::evict_idle() {
  // Drop the least recently used statements that nobody holds.
  for (auto it = lru_.end(); cache_.size() >= kMaxCached && it != lru_.begin();) {
    // Walks from the least recently used end to the front and stops once the cache is below
    // kMaxCached. If everything is on loan nothing is dropped, and the cache grows past that size
    // for a while.
    --it;
    auto found = cache_.find(*it);
    if (found->second.in_use) continue;
    sqlite3_finalize(found->second.stmt);
    cache_.erase(found);
    it = lru_.erase(it);
  }
}

Result<Stmt> Db::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    Cached& c = found->second;
    // Splicing moves the list node to the front without invalidating the iterator kept in the
    // cache entry.
    lru_.splice(lru_.begin(), lru_, c.lru);
    if (!c.in_use) {
      c.in_use = true;
      return Stmt(this, c.stmt, &c.in_use);
    }
    // The same text is already lent out (a nested use): hand out a private copy.
    sqlite3_stmt* own = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &own, nullptr) != SQLITE_OK) {
      sqlite3_finalize(own);
      return err(errmsg());
    }
    return Stmt(this, own, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  // Text holding only blanks or comments compiles without error but gives no statement, so it is
  // refused separately.
  if (rc != SQLITE_OK || stmt == nullptr) {
    std::string text = rc != SQLITE_OK ? errmsg() : std::string("empty statement");
    sqlite3_finalize(stmt);
    return err(text);
  }
  // Makes room before the insertion, so the new entry does not push the cache over its limit while
  // idle ones can be dropped.
  evict_idle();
  lru_.emplace_front(sql);
  auto [it, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true, lru_.begin()});
  (void)inserted;
  // The Stmt keeps a pointer to the flag inside the map entry, so the map must leave entries in
  // place while others are added or removed.
  return Stmt(this, stmt, &it->second.in_use);
}

Result<> Db::run(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return err(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return err(row.error());
    if (!*row) return {};
  }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }
// SQLite switches autocommit off between BEGIN and the end of the transaction.
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Db::rollback_if_open() {
  // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail; hence the
  // check. The result is dropped because this runs as clean-up.
  if (in_transaction()) (void)exec("ROLLBACK");
}

}  // namespace vorn::commands::journal
