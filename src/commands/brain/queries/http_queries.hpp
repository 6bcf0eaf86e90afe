#pragma once
// Reading the active brain through the running engine: its graph, a search,
// a note's backlinks, neighbours and metadata. Each request goes to
// 127.0.0.1 at the engine's port with its bearer token and a 15 s limit;
// values in the address are percent-encoded. One engine serves several
// brains: a request names the active project's brain by the id the engine
// handed out on /brains/open, cached on the project's registry entry until
// the next engine restart.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::brain::queries {

inline constexpr const char* ROUTING_LOG_TARGET = "app_lib::commands::brain::sidecar::routing";

// "?brainId=<id>" (or "&brainId=<id>" when the route has a query already) for
// the active project's brain: the cached id, else the one the engine answers
// when the brain is opened (then cached). Empty when there is no active
// project, the registry lock is poisoned or the open fails (nothing cached).
std::string active_brain_query_suffix(const AppHandle& app, bool has_query);

// The body as the engine sent it, whatever the status.
Result<std::string> brain_fetch_graph(const AppHandle& app);
Result<std::string> brain_fetch_search(const AppHandle& app, const std::string& query, std::uint32_t top);
Result<std::string> brain_fetch_note_meta(const AppHandle& app, const std::string& id);

// The body read as a JSON array of strings; an empty list on every failure.
std::vector<std::string> brain_fetch_backlinks(const AppHandle& app, const std::string& id);
std::vector<std::string> brain_fetch_neighbors(const AppHandle& app, const std::string& id);

}  // namespace vorn::commands::brain::queries
