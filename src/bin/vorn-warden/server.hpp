#pragma once
// The daemon's HTTP interface on 127.0.0.1: every request carries the bearer
// token; GET /health reports the daemon, GET /missions lists the missions it
// tracks, POST /missions/{id}/kill kills a tracked mission's process tree.
// Nothing registers missions yet (POST /missions answers 501), so the list
// stays empty unless code inside the daemon adds to it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bin/vorn-warden/http_server.hpp"
#include "platform/process/pinned_process.hpp"

namespace vorn::warden {

// Mission id to process: its id and a pidfd taken when it was registered,
// so that a kill reaches that process (and its tree) or nothing, never one
// that was handed its pid later. Every operation holds the lock for itself
// only.
class MissionRegistry {
 public:
  struct Entry {
    std::uint32_t pid = 0;
    platform::PinnedProcess process;  // not valid when no process held `pid` then
  };
  // Register a mission right after starting it, while `pid` still names it.
  void insert(std::string id, std::uint32_t pid);
  std::optional<Entry> remove(const std::string& id);
  std::size_t count() const;
  std::vector<std::pair<std::string, std::uint32_t>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Forced kill of a registered mission's tree, through its pidfd: nothing of
// another process that holds its pid now is touched. What is left of its
// session and group is killed also when the mission's process itself ended.
void kill_mission_tree(const MissionRegistry::Entry& mission);

// True when the first header named Authorization (ASCII case ignored) is
// exactly "Bearer " followed by `token`, compared in time that does not
// depend on where the value differs.
bool bearer_matches(const std::vector<HttpHeader>& headers, std::string_view token);

// The mission id of a kill target "/missions/{id}/kill" (raw, may hold "/"),
// empty for any other target that ends in "/kill".
std::string kill_target_mission_id(std::string_view target);

class RunnerServer {
 public:
  // The start instant (origin of "uptime") is taken here.
  RunnerServer(std::uint16_t port, std::string token, std::shared_ptr<MissionRegistry> registry);

  // Answers one request (bearer check, then the routes).
  HttpResponse answer(const HttpRequest& request);

  // Binds 127.0.0.1 at the port and answers requests on this thread until
  // the server stops; answers true then. When the bind fails it logs the
  // failure and answers false (the program then ends with code 1).
  bool run();

 private:
  HttpResponse health() const;
  HttpResponse mission_list() const;
  HttpResponse kill(std::string_view target);

  std::string token_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<MissionRegistry> registry_;
  std::uint16_t port_;
};

}  // namespace vorn::warden
