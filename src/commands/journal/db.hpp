#pragma once
// A thin layer over one SQLite connection: statement execution, prepared
// statements kept per connection (keyed by their SQL text, reset after every
// use), and strict column readers that refuse NULL or a wrong storage type.
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

// Reads column `index` of `stmt` into `field` in place (Stmt::read), or
// returns the reader's error from the enclosing decoder.
#define VORN_READ(stmt, index, field)                                 \
  do {                                                                \
    if (auto read_ = (stmt).read((index), (field)); !read_) return read_; \
  } while (0)

namespace vorn::commands::journal {

class Db;

// A prepared statement lent out by Db. On destruction it is reset and its
// bindings cleared, so it can be lent again; it never outlives its Db.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binding by position, 1-based. Each answers the database's text on failure.
  Result<> bind_text(int index, std::string_view value);
  Result<> bind_i64(int index, std::int64_t value);
  Result<> bind_f64(int index, double value);
  Result<> bind_null(int index);
  Result<> bind_opt_text(int index, const std::optional<std::string>& value);

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();

  // Column readers, 0-based. Required readers refuse NULL and other storage
  // types; text must be valid UTF-8.
  Result<std::int64_t> col_i64(int index) const;
  Result<double> col_f64(int index) const;  // a float, or an integer converted
  // Text without a copy; valid until the next step or reset.
  Result<std::string_view> col_text_view(int index) const;

  // The same checks, reading into a record's field where it is kept (no
  // copy of the value on the way). An optional text is empty for NULL.
  Result<> read(int index, std::int64_t& out) const;
  Result<> read(int index, double& out) const;
  Result<> read(int index, std::string& out) const;
  Result<> read(int index, std::optional<std::string>& out) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}
  Result<> check_bind(int rc);
  std::string column_label(int index) const;
  // The text of the column's value, checked: TEXT and valid UTF-8.
  Result<std::string_view> text_of(sqlite3_value* value, int index) const;
  Db* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache slot's flag, or null for a statement owned by this object
};

class Db {
 public:
  // Opens `path` with read-write, create, URI names and no per-connection
  // mutex (the journal's own mutex serialises every use).
  static Result<Db> open(const std::string& path);

  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // The connection's description of its latest failure.
  std::string errmsg() const;

  // Runs one or more statements without results (rows, if any, are ignored).
  Result<> exec(const char* sql);

  // A statement prepared once per connection and kept for later calls.
  Result<Stmt> prepare(std::string_view sql);

  // Runs one statement without results through the statement cache
  // ("BEGIN DEFERRED", "COMMIT" and the like).
  Result<> run(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;

  // Rolls back when a transaction is still open; its own failure is ignored.
  void rollback_if_open();

  // Drops a kept statement (when nobody holds it).
  void forget(std::string_view sql);

  std::size_t cached_statements() const { return cache_.size(); }
  void clear_statement_cache();

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::list<std::string>::iterator lru;
  };
  void close();
  void evict_idle();

  static constexpr std::size_t kMaxCached = 64;

  sqlite3* db_ = nullptr;
  // Looked up by the statement's text without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

}  // namespace vorn::commands::journal
