#pragma once
// Recall and search over a scope of brains. The scope "current" is the active
// brain, asked through the running engine; any other string is every project
// listed in "brain-projects.json"; {"project": ROOT} is that project's brain
// (<root>/.vornbrain/brain). Brains other than the active one are asked
// through cold runs of the engine script.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/queries/cold_run.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/record.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::queries {

inline constexpr std::chrono::seconds WARM_RECALL_BUDGET{15};
inline constexpr std::chrono::milliseconds WARM_RECALL_PAUSE{300};
inline constexpr std::chrono::seconds WARM_RECALL_TIMEOUT{30};
inline constexpr std::uint32_t SCOPED_SEARCH_DEFAULT_LIMIT = 10;
inline constexpr std::size_t SCOPED_SNIPPET_CHARS = 600;

struct ScopedRecallResult {
  std::string text;
  std::vector<std::string> source_projects;  // "sourceProjects"
  std::optional<std::string> error;          // left out when absent
  bool from_engine = false;                  // "level" is written only then
  std::optional<std::string> level;          // null when the engine sent none

  void write_json(ipc::JsonWriter& w) const;
};

struct ScopedSearchResult {
  std::vector<nlohmann::json> hits;
  std::uint64_t total_ms = 0;
  std::optional<std::string> error;  // left out when absent

  ScopedSearchResult();
  ~ScopedSearchResult();
  ScopedSearchResult(ScopedSearchResult&&) noexcept;
  ScopedSearchResult& operator=(ScopedSearchResult&&) noexcept;
  void write_json(ipc::JsonWriter& w) const;
};

// <root>/.vornbrain/brain.
std::string project_brain_folder(const std::string& root);

// Up to 15 s of attempts 300 ms apart while the engine cannot be reached
// (port and token read afresh each time), then one cold recall. An engine
// that was reached but failed is reported, never retried cold.
ScopedRecallResult recall_via_warm_sidecar(const std::string& query, const std::string& brain, const std::string& cwd,
                                           const std::optional<std::string>& session_id, BrainState& state,
                                           const config::BrainBins& bins, const MonoClock& clock = MonoClock::real());

Result<ScopedRecallResult> brain_fetch_recall_scoped(const AppHandle& app, const std::string& query,
                                                     const nlohmann::json& scope,
                                                     const std::optional<std::string>& session_id,
                                                     ProjectState& project, BrainState& state,
                                                     const MonoClock& clock = MonoClock::real());

Result<ScopedSearchResult> brain_fetch_search_scoped(const AppHandle& app, const std::string& query,
                                                     const nlohmann::json& scope, std::optional<std::uint32_t> limit,
                                                     ProjectState& project, BrainState& state);

// The first `max_chars` characters (code points) of `text`.
std::string first_chars(const std::string& text, std::size_t max_chars);

}  // namespace vorn::commands::brain::queries
