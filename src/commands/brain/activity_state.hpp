#pragma once
// What the brain's background work is doing now, one object per application
// (a managed state the brain registers on first use, `brain_activity`): the
// seed of a history import, the consolidation sequence, the indexing of a
// project, the rebuild of the graph. Each run of these sets its flag for its
// whole length, so that a second one (or the consolidator, during a seed)
// stays away.
#include <atomic>
#include <cstdint>
#include <memory>

#include "ipc/app_handle.hpp"

namespace vorn::commands::brain {

struct BrainActivity {
  // Set by the history import for the whole of a seed; the consolidator
  // stays away meanwhile.
  std::atomic<bool> seed_in_progress{false};
  // True exactly while one consolidation sequence runs.
  std::atomic<bool> consolidation_running{false};
  // Unix seconds before which a background consolidation pass does nothing.
  std::atomic<std::uint64_t> consolidation_not_before{0};
  // True while an automatic indexing run of a project goes on (one at a time).
  std::atomic<bool> auto_index_running{false};
  // True while a rebuild of the graph runs (one at a time).
  std::atomic<bool> rebuild_graph_running{false};
};

// The application's brain activity, registered on first use.
std::shared_ptr<BrainActivity> brain_activity(const AppHandle& app);

}  // namespace vorn::commands::brain
