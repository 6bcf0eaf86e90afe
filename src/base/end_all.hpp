#pragma once
// Ending everything a registry of running things holds (sessions,
// controllers, servers) at the application's exit: the map is taken whole
// under its lock, so nothing is ended while the lock is held and no entry is
// ended twice; each entry is then ended outside the lock, and the count is
// logged.
#include <cstddef>
#include <string_view>

#include "base/guarded.hpp"
#include "base/log.hpp"

namespace vorn {

// Calls `end(key, value)` for every entry taken from `registry`, then drops
// them. Logs "<who>: lock poisoned: <error>" (a warning; nothing is ended)
// or, when any were ended, "app exit: stopped <n> <what>", both under
// `target`. Answers how many were ended.
template <class Map, class End>
std::size_t end_all_taken(Guarded<Map>& registry, std::string_view target, std::string_view who,
                          std::string_view what, End&& end) {
  Map taken;
  {
    auto lock = registry.lock();
    if (!lock) {
      VLOG_WARN(target, "{}: lock poisoned: {}", who, lock.error());
      return 0;
    }
    taken.swap(**lock);
  }
  const std::size_t count = taken.size();
  for (auto& [key, value] : taken) end(key, value);
  if (count > 0) VLOG_INFO(target, "app exit: stopped {} {}", count, what);
  return count;
}

}  // namespace vorn
