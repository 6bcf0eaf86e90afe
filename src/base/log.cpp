/*
 * Keeps the installed sink and its level as one immutable object behind a mutex, with the level
 * copied into an atomic for a cheap check before formatting. A record that passes the check
 * reaches write, which calls the sink outside the lock.
 */
#include "base/log.hpp"

#include <atomic>
#include <mutex>

namespace vorn::log {
namespace {

struct Installed {
  Sink sink;
  Level min_level = Level::Info;
};

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Installed>& current() {
  static std::shared_ptr<const Installed> c;
  return c;
}
std::atomic<int> g_min_level{100};  // nothing passes until a sink exists

std::shared_ptr<const Installed> snapshot() {
  std::lock_guard<std::mutex> g(sink_mutex());
  return current();
}

}  // namespace

Sink install(Sink sink, Level min_level) {
  std::lock_guard<std::mutex> g(sink_mutex());
  Sink previous = current() ? current()->sink : Sink{};
  if (sink) {
    current() = std::make_shared<const Installed>(Installed{std::move(sink), min_level});
    g_min_level.store(static_cast<int>(min_level));
  } else {
    current().reset();
    // 100 lies above every level (Error is 4), so enabled refuses them all.
    g_min_level.store(100);
  }
  return previous;
}

bool installed() { return static_cast<bool>(snapshot()); }

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  // The snapshot shares ownership, so the sink stays alive through the call even if another thread
  // replaces it meanwhile.
  auto s = snapshot();
  // Checked again because the sink may have changed since enabled read the atomic.
  if (!s || static_cast<int>(level) < static_cast<int>(s->min_level)) return;
  s->sink(Record{level, target, file, line, message});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace vorn::log
