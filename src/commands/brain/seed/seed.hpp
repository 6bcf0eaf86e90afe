#pragma once
// brain_seed: one engine `import` per chosen source into the seed brain,
// with a watcher thread that reports progress from the note count while a
// run lasts, then the post-seed pipeline. The import takes 0 to 90 percent.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/brain/seed/post_seed.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::seed {

using SeedSummary = ipc::records::SeedSummary;

// min(1, ratio) x 90, rounded half away from zero: ratio k / total items
// when there are items, else s / n (0 when n is 0).
std::uint8_t import_percent(std::uint64_t items_done, std::uint64_t total_items, std::uint64_t sources_done,
                            std::uint64_t sources);

// What the watcher of one source knows. Every period it counts the brain's
// notes and reports "Importing from {source}" with the percent of the items
// before this source plus the new notes (at most the source's own count),
// never lower than the last percent sent; it ends within one slice of `stop`.
struct NotesProgressWatch {
  AppHandle app;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string brain;
  std::string source;
  std::uint64_t notes_before = 0;
  std::uint64_t source_items = 0;
  std::uint64_t items_before = 0;
  std::uint64_t total_items = 0;
  std::uint64_t sources_done = 0;
  std::uint64_t sources = 0;
  std::uint8_t start_percent = 0;
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds slice{200};
};
void watch_notes_progress(const NotesProgressWatch& watch);

struct SeedRequest {
  std::vector<std::string> sources;
  bool use_llm = false;
  std::optional<std::string> since;
  std::optional<std::string> project_root;
};

// How often the watcher counts notes, and how finely it waits for its stop.
struct SeedTiming {
  std::chrono::milliseconds watch_period{2000};
  std::chrono::milliseconds watch_slice{200};
  PostSeedLimits post_seed{};
};

Result<SeedSummary> brain_seed(const AppHandle& app, const SeedRequest& request, const SeedTiming& timing = {});

}  // namespace vorn::commands::brain::seed
