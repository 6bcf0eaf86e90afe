#pragma once
// The journal store: "journal.db" in the local profile folder (WAL, busy
// timeout of 5 s), its schema, and the managed state JournalState that holds
// the one connection behind one mutex. When the file cannot be used the
// journal runs on an in-memory database until the process exits.
#include <filesystem>
#include <memory>
#include <optional>

#include "commands/journal/db.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"

namespace vorn {
class AppHandle;
}

namespace vorn::commands::journal {

inline constexpr const char* LOG_TARGET = "app_lib::commands::journal";
inline constexpr const char* JOURNAL_FILE_NAME = "journal.db";

struct JournalState {
  Guarded<Db> db;
  bool persistent = false;  // false when running on the in-memory fallback
};

// Busy timeout, WAL mode and every missing table and index.
Result<> init_journal_schema(Db& db);

// Opens "journal.db" in `local_data_dir` (created when missing). Never fails:
// any failure is logged once and the journal falls back to memory. An absent
// folder is the resolver's failure.
std::shared_ptr<JournalState> open_journal(const std::optional<std::filesystem::path>& local_data_dir);

// The same, with the folder taken from the application's paths.
std::shared_ptr<JournalState> open_journal(const AppHandle& app);

}  // namespace vorn::commands::journal
