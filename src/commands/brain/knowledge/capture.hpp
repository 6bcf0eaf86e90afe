#pragma once
// Note capture: a CaptureEvent becomes the note's HTML article, which the
// engine's "store" verb files in the active brain. Every free text of the
// record passes the secret redaction before it is escaped into the article
// (notes can be published), at most two store runs of an application exist
// at once (its CaptureStoreSlots) and a run is ended with its tree after 30 s.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits/slot_limiter.hpp"
#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::knowledge {

using ipc::records::CaptureEvent;
using ipc::records::InsightPayload;

inline constexpr std::uint64_t CAPTURE_STORE_LIMIT_SECS = 30;
inline constexpr std::chrono::milliseconds CAPTURE_POLL_INTERVAL{100};
inline constexpr std::uint32_t MAX_CONCURRENT_CAPTURE_STORES = 2;

// How many store runs go on at once, one limiter per application (a managed
// state the capture registers on first use), taken with waiting.
struct CaptureStoreSlots {
  limits::SlotLimiter limiter{MAX_CONCURRENT_CAPTURE_STORES};
};

// The application's capture store slots, registered on first use.
std::shared_ptr<CaptureStoreSlots> capture_store_slots(const AppHandle& app);

// The letter or digit (Unicode) unchanged, anything else "-".
char32_t slug_char_or_dash(char32_t c);
// The slug of a text: every character through slug_char_or_dash, runs of "-"
// folded, none at either end.
std::string slug_of(std::string_view text);
// The longest beginning of at most `max_bytes` that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The short project name of a folder path ("C:\\dev\\My App\\src" -> "my-app").
std::string project_slug_from_path(std::string_view path);

// The note id: the slug of `stableId` when it is given and not empty, else
// the slug of the title (redacted, lower case) and the date with "-" and the
// first four characters of `uuid`, each cut to 80 bytes.
std::string capture_note_id(const CaptureEvent& event, std::string_view redacted_title, std::string_view capture_date,
                            std::string_view uuid);

std::string render_file_fact_items(const std::vector<std::string>& files);
std::string render_insight_blocks(const std::vector<InsightPayload>& insights);

// What one capture fixes besides the record: its time ("%Y-%m-%dT%H:%M:%SZ"),
// the UUID its id may take four characters of, and the active project's root.
struct CaptureContext {
  std::string capture_time;
  std::string uuid;
  std::string project_root;
};

// The whole note article, every line ending in a line feed.
std::string build_note_article(const CaptureEvent& event, const CaptureContext& context);

// Pipes `article` to "store" ["--upsert-if-richer"] under a slot of `slots`,
// polling every 100 ms; answers the engine's trimmed standard output.
Result<std::string> run_capture_store(const config::BrainBins& bins, const std::string& brain_dir,
                                      const std::string& article, bool upsert_if_richer,
                                      limits::SlotLimiter& slots,
                                      std::uint64_t limit_secs = CAPTURE_STORE_LIMIT_SECS);

// The blocking body of brain_capture: resolves the engine and the active
// brain, builds the article, stores it under a slot of `slots`.
Result<std::string> brain_capture(ProjectState& project, CaptureEvent event, limits::SlotLimiter& slots);

}  // namespace vorn::commands::brain::knowledge
