#pragma once
// The history sources a seed can import from (the `claude` tool's session
// files, the other editor's chat store), the language-model backend an
// import with a model would use, the engine's answers to `import`, and the
// estimate of an import (a dry run per source).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::seed {

inline constexpr const char* HISTORY_IMPORT_LOG_TARGET = "app_lib::commands::brain::history_import";

inline constexpr const char* SOURCE_CLAUDE_CODE = "claude-code";
inline constexpr const char* SOURCE_CURSOR = "cursor";
inline constexpr const char* HEURISTIC_BACKEND_LABEL = "heuristic only (no LLM backend detected)";

using HistorySource = ipc::records::HistorySource;
using SeedEstimate = ipc::records::SeedEstimate;

// Always two entries, "claude-code" first, read afresh from the folders.
std::vector<HistorySource> detect_history_sources();

struct LlmBackend {
  std::vector<std::pair<std::string, std::string>> env;  // added to the import's environment
  std::string label;
};

// The `claude` tool when "claude --version" answers, else ANTHROPIC_API_KEY
// when it is set and not blank, else none.
LlmBackend detect_llm_backend();

// What the engine's `import` prints.
struct ImportRunResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
};
struct ImportDryRunResult {
  std::uint64_t est_items = 0;
  std::uint64_t est_tokens = 0;
};
// Absent keys read as 0, unknown keys are ignored, a repeated key fails.
Result<ImportRunResult> read_import_run_result(std::string_view text);
Result<ImportDryRunResult> read_import_dry_run_result(std::string_view text);

// Estimated minutes at 12000 tokens a minute; at least 1 when there is an item.
std::uint64_t estimate_minutes(std::uint64_t items, std::uint64_t tokens);

// The sources an estimate runs: the known ids ("claude-code", "cursor")
// among `sources`, each once, in the order of their first appearance (so at
// most one engine run per known source, however long the list). What is
// left out is logged once, as a count.
std::vector<std::string> estimate_sources(const std::vector<std::string>& sources);

// The IPC command: a dry run of `import` per source into the seed brain
// (nothing created or written), with the backend.
Result<SeedEstimate> brain_seed_estimate(const AppHandle& app, const std::vector<std::string>& sources);

}  // namespace vorn::commands::brain::seed
