#pragma once
// Helpers shared by the journal's tests: a temporary folder, a journal opened
// on a real file inside it, event builders and a log capture.
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/journal/intake.hpp"
#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "base/log.hpp"

namespace journal_test {

using vorn::Result;
using vorn::err;

namespace fs = std::filesystem;
using namespace vorn::commands::journal;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-journal-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A journal opened on a real file in a fresh temporary folder.
class JournalFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<JournalState> state = open_journal(tmp.path());

  // Emits one event; a refusal fails the test.
  void emit(const JournalEventIn& e) {
    auto r = journal_emit(*state, e);
    ASSERT_TRUE(r) << r.error();
  }
};

struct LogLine {
  vorn::log::Level level;
  std::string target;
  std::string message;
};

// Captures every record from construction to destruction.
class LogCapture {
 public:
  LogCapture() {
    vorn::log::install(
        [this](const vorn::log::Record& r) {
          std::lock_guard<std::mutex> g(mutex_);
          lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
        },
        vorn::log::Level::Trace);
  }
  ~LogCapture() { vorn::log::install({}); }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  std::vector<std::string> messages_containing(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.message.find(part) != std::string::npos) out.push_back(l.message);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

inline JournalEventIn event(std::string type, std::string project = "p1", std::int64_t ts = 1000,
                            std::string payload = "{}") {
  JournalEventIn e;
  e.ts_ms = ts;
  e.project_id = std::move(project);
  e.actor = "ui";
  e.type = std::move(type);
  e.payload = std::move(payload);
  return e;
}

inline JournalEventIn mission_event(std::string type, std::string mission, std::int64_t ts = 1000,
                                    std::string payload = "{}", std::string project = "p1") {
  JournalEventIn e = event(std::move(type), std::move(project), ts, std::move(payload));
  e.mission_id = std::move(mission);
  return e;
}

// Runs SQL on the journal's connection and answers the first column of the
// first row as text ("" when there is none; "NULL" for NULL).
inline std::string scalar(JournalState& state, const std::string& sql) {
  auto lock = state.db.lock();
  if (!lock) throw std::runtime_error(lock.error());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2((**lock).raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg((**lock).raw());
    sqlite3_finalize(st);
    throw std::runtime_error(e);
  }
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(st);
  return out;
}

inline void exec(JournalState& state, const std::string& sql) {
  auto lock = state.db.lock();
  if (!lock) throw std::runtime_error(lock.error());
  auto r = (**lock).exec(sql.c_str());
  if (!r) throw std::runtime_error(r.error());
}

// Poisons the journal's lock the way a failing holder does.
inline void poison(JournalState& state) {
  std::thread t([&] {
    try {
      auto l = state.db.lock();
      throw std::runtime_error("holder failed");
    } catch (...) {
    }
  });
  t.join();
}

inline constexpr const char* POISONED = "poisoned lock: another task failed inside";

}  // namespace journal_test
