/*
 * Turns each log record it receives into one text line and keeps the lines in memory, so that a
 * test can look for them by exact match. The constructor installs a callback that holds this
 * object's address; callback and readers share one mutex, so records may arrive from other threads
 * while a test reads.
 */
#pragma once
// What the program logs while a test runs, as text lines: "LEVEL|message",
// or "LEVEL|target|message" when the target matters.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace vorn::test {

class LogCapture {
 public:
  enum class Form { LevelMessage, LevelTargetMessage };

  explicit LogCapture(Form form = Form::LevelMessage, log::Level min_level = log::Level::Info) {
    log::install([this, form](const log::Record& r) {
      std::string line = std::string(log::level_name(r.level)) + "|";
      if (form == Form::LevelTargetMessage) line += std::string(r.target) + "|";
      line += r.message;
      std::lock_guard<std::mutex> l(mutex_);
      lines_.push_back(std::move(line));
    }, min_level);
  }
  // The installed callback points at this object, so it is replaced here, before the mutex and the
  // lines are destroyed.
  ~LogCapture() { log::install({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool has(const std::string& line) const { return count(line) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorn::test
