/*
 * Answers the daemon's HTTP requests and keeps the mission table they act on. run() binds the
 * listener and blocks in serve(), which first hands each request's head to a gate that checks the
 * token and then the whole request to answer(), which picks a route. Requests run one at a time on
 * that thread, so the registry's mutex is there for other code in the daemon that shares the
 * table. A kill first takes the entry out of the table and then ends the processes with no lock
 * held.
 */
#include "bin/vorn-warden/server.hpp"

#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "bin/vorn-warden/support.hpp"
#include "platform/process/process_tree.hpp"

namespace vorn::warden {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=UTF-8";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z and leaves other bytes as they are, so the result doesn't depend on the
    // locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Equality whose time depends only on the length of `expected`.
bool constant_time_equals(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front and later ORs can't clear it; volatile keeps the
  // compiler from turning the loop into an early exit.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A short value is padded with zeros so the loop still covers all of `expected`: "Bearer ab"
    // against "Bearer abc" runs ten rounds and fails.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

HttpResponse empty(unsigned status) { return {status, std::nullopt, {}}; }

}  // namespace

// The process is pinned before the mutex is taken, so other callers don't wait for it. An id that
// is already present gets the new entry in place of the old one.
void MissionRegistry::insert(std::string id, std::uint32_t pid) {
  Entry entry{pid, platform::PinnedProcess::pin(pid)};
  std::lock_guard<std::mutex> g(mutex_);
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

// Moves the entry out, so the caller owns the process handle and of two removals of one id only
// the first gets it.
std::optional<MissionRegistry::Entry> MissionRegistry::remove(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::size_t MissionRegistry::count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

// Copies ids and pids but not the process handles; the order is that of the hash map, so it is
// unspecified.
std::vector<std::pair<std::string, std::uint32_t>> MissionRegistry::snapshot() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.emplace_back(id, entry.pid);
  return out;
}

void kill_mission_tree(const MissionRegistry::Entry& mission) {
  if (mission.process.valid()) {
    mission.process.kill_tree_with_remains();
    return;
  }
  // No process held the pid when it was registered: only what is left of a
  // session or group of that id is ended, and nothing while a process
  // holds the pid.
  if (mission.pid <= 1 || mission.pid > static_cast<std::uint32_t>(INT_MAX)) return;
  // The pid is between 2 and INT_MAX here, so the cast keeps its value; 4294967295 would otherwise
  // become -1.
  platform::detail::kill_tree(platform::detail::TreeRoot{static_cast<int>(mission.pid)},
                              platform::detail::TreeKillMode::Forced);
}

bool bearer_matches(const std::vector<HttpHeader>& headers, std::string_view token) {
  for (const auto& h : headers) {
    if (!ascii_iequals(h.name, "Authorization")) continue;
    std::string expected = "Bearer ";
    expected.append(token);
    // The scheme's case and trailing blanks count: with token abc, "bearer abc" and "Bearer abc "
    // both fail.
    return constant_time_equals(h.value, expected);  // only the first one counts
  }
  return false;
}

std::string kill_target_mission_id(std::string_view target) {
  constexpr std::string_view prefix = "/missions/";
  constexpr std::string_view suffix = "/kill";
  // The size test stops prefix and suffix from sharing a slash: "/missions/kill" has 14 characters
  // against 15 needed, and the length below would wrap around.
  if (target.size() < prefix.size() + suffix.size() || !target.starts_with(prefix) || !target.ends_with(suffix))
    return {};
  return std::string(target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()));
}

RunnerServer::RunnerServer(std::uint16_t port, std::string token, std::shared_ptr<MissionRegistry> registry)
    : token_(std::move(token)),
      started_(std::chrono::steady_clock::now()),
      registry_(std::move(registry)),
      port_(port) {}

// The token is checked again before routing, so a direct call is covered too. Methods and targets
// are compared as sent: "/health?x=1" gets 404.
HttpResponse RunnerServer::answer(const HttpRequest& request) {
  if (!bearer_matches(request.headers, token_)) return empty(401);
  const std::string& m = request.method;
  const std::string& t = request.target;
  if (m == "POST" && t == "/missions") return empty(501);
  if (m == "POST" && t.ends_with("/kill")) return kill(t);
  if (m == "GET" && t == "/health") return health();
  if (m == "GET" && t == "/missions") return mission_list();
  return empty(404);
}

HttpResponse RunnerServer::health() const {
  // The steady clock keeps uptime unaffected by changes to the system time; fractions are dropped,
  // so 1999 ms gives 1.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  nlohmann::json body = {{"missions", registry_->count()},
                         {"pid", static_cast<std::uint32_t>(::getpid())},
                         {"port", port_},
                         {"uptime", static_cast<std::uint64_t>(uptime)}};
  return {200, std::string(kJson), body.dump()};
}

HttpResponse RunnerServer::mission_list() const {
  // Starts as an array so that no missions gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, pid] : registry_->snapshot()) list.push_back({{"id", id}, {"pid", pid}});
  // By default dump() throws on invalid UTF-8; with replace, such bytes in an id become U+FFFD and
  // the list is still sent.
  return {200, std::string(kJson), list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Removing before killing means a repeated request for the same id gets 404.
HttpResponse RunnerServer::kill(std::string_view target) {
  auto mission = registry_->remove(kill_target_mission_id(target));
  if (!mission) return empty(404);
  kill_mission_tree(*mission);
  nlohmann::json body = {{"killed", true}, {"pid", mission->pid}};
  return {200, std::string(kText), body.dump()};
}

bool RunnerServer::run() {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  std::string error;
  auto server = HttpServer::bind("127.0.0.1", port_, error);
  if (!server) {
    log_line("Failed to bind " + address + ": " + error);
    return false;
  }
  log_line("Listening on " + address);
  // The bearer token is checked on the head: a request without it is
  // answered 401 before any of its body is read.
  (*server)->serve([this](const HttpRequest& r) { return answer(r); },
                   [this](const HttpRequest& head) -> std::optional<HttpResponse> {
                     if (bearer_matches(head.headers, token_)) return std::nullopt;
                     return empty(401);
                   });
  // Reached after a stop and after a listener failure alike; runner_main then deletes the lock
  // file and returns 0.
  return true;
}

}  // namespace vorn::warden
