#pragma once
// Structural and diagnostic questions to the active brain, and its wipe, as
// one-shot runs of the engine script (telemetry off, the brain in
// VORNBRAIN_BRAIN_PATH): "query" and "neighbours" answer the printed text
// within 30 s; "stats" and "health-detail" answer the printed JSON; "wipe
// --yes" runs with the engine stopped, which is restarted afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"

namespace vorn::commands::brain::queries {

inline constexpr std::uint64_t STRUCTURAL_QUERY_LIMIT_SECS = 30;
inline constexpr std::uint32_t CSS_QUERY_DEFAULT_LIMIT = 50;

// The trimmed text as one JSON value, or "failed to parse CLI JSON output: {}".
Result<ipc::JsonText> parse_cli_json_output(std::string_view text);

// The engine's trimmed output of `args` (verb first) within 30 s; failures
// "{label}: {runner's error}" or "{label}: `{verb}` exited with status {} — {stderr}".
Result<std::string> run_brain_cli_json(const std::string& brain, std::vector<std::string> args,
                                       std::string_view label);

// The selector trimmed (refused when empty), the limit brought into 1..200.
Result<std::string> brain_query_css(const std::string& brain, const std::string& selector, std::uint32_t limit);
Result<std::string> brain_neighbours(const std::string& brain, const std::string& id);
Result<ipc::JsonText> brain_stats(const std::string& brain);
Result<ipc::JsonText> brain_health_detail(const std::string& brain, const std::string& category);

// Stops the engine, wipes the active brain, restarts the engine on it and
// sends "brain://updated"; answers {"path": brain, "report": printed JSON or {}}.
Result<ipc::JsonText> brain_wipe(const AppHandle& app);

}  // namespace vorn::commands::brain::queries
