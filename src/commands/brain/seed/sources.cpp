/*
 * Finds the chat histories that can be imported and estimates the cost of importing them.
 * Detection looks into two folders under the user's directories and counts files without opening
 * them. The estimate runs the engine's import as a dry run per accepted source, reads two numbers
 * from each JSON answer, sums them and derives minutes from the tokens. The backend detection and
 * the source counts also serve the real import.
 */
#include "commands/brain/seed/sources.hpp"

#include <algorithm>

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/chat/cli_chat.hpp"
#include "ipc/json_text.hpp"
#include "ipc/project_registry.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::seed {

namespace fs = std::filesystem;
using config::app_env_var;

namespace {

// The error_code form makes a missing or unreadable path read as "no folder" instead of throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// "*.jsonl" (exact case) directly inside `root` and inside each of its
// folders; nothing deeper. Unreadable folders and entries count nothing.
std::uint64_t count_claude_sessions(const fs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  // If the folder cannot be opened the iterator equals the end and the result is 0; an error while
  // advancing stops the loop and keeps the count so far. For a.jsonl, p/b.jsonl and p/q/c.jsonl
  // the result is 2.
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (is_folder(p)) {
      // Has its own error code, so a folder that cannot be read does not end the outer loop.
      std::error_code inner_ec;
      fs::directory_iterator inner(p, inner_ec);
      for (; !inner_ec && inner != end; inner.increment(inner_ec)) {
        if (inner->path().extension() == ".jsonl") ++n;
      }
    } else if (p.extension() == ".jsonl") {
      ++n;
    }
  }
  return n;
}

// Regular files (links followed) directly inside `root`.
std::uint64_t count_plain_files(const fs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from the loop's error code, so that a broken link is merely not counted instead
    // of ending the count.
    std::error_code st_ec;
    if (fs::is_regular_file(it->path(), st_ec)) ++n;
  }
  return n;
}

// Count and path are filled in only when the folder exists; otherwise they keep the record's
// defaults. The flag picks the counting rule: session files one level deep, or plain files at the
// top.
HistorySource source_entry(std::string id, std::string label, const fs::path& folder, bool claude) {
  HistorySource s;
  s.source = std::move(id);
  s.label = std::move(label);
  s.available = is_folder(folder);
  if (s.available) {
    s.item_count = claude ? count_claude_sessions(folder) : count_plain_files(folder);
    s.path = utf8_lossy(folder.string());
  }
  return s;
}

// An absent optional field holds another alternative of the variant, which becomes 0 here.
std::uint64_t field_u64(const ipc::TextFieldValue& v) {
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  return 0;
}

// The values come back in the order of the field list, so the first of the pair belongs to `a` and
// the second to `b`. With the keys "imported" and "skipped", {"imported":7} gives 7 and 0.
Result<std::pair<std::uint64_t, std::uint64_t>> read_pair(std::string_view text, std::string_view description,
                                                           std::string_view a, std::string_view b) {
  const ipc::TextFieldSpec fields[] = {{a, ipc::TextFieldKind::OptionalU64}, {b, ipc::TextFieldKind::OptionalU64}};
  auto values = ipc::read_record_text(trim_white_space(text), description, fields);
  if (!values) return std::unexpected(values.error());
  return std::pair{field_u64((*values)[0]), field_u64((*values)[1])};
}

}  // namespace

std::vector<HistorySource> detect_history_sources() {
  std::string home = app_env_var("USERPROFILE").value_or(app_env_var("HOME").value_or("."));
  const fs::path claude = fs::path(home) / ".claude" / "projects";
  std::string base;
  // APPDATA wins when set. Otherwise a HOME of /home/u leads to
  // /home/u/.config/Cursor/User/workspaceStorage.
  if (auto appdata = app_env_var("APPDATA")) {
    base = *appdata;
  } else {
    base = fmt::format("{}/.config", app_env_var("HOME").value_or("."));
  }
  const fs::path cursor = fs::path(base) / "Cursor" / "User" / "workspaceStorage";
  return {source_entry(SOURCE_CLAUDE_CODE, "Claude Code conversations", claude, true),
          source_entry(SOURCE_CURSOR, "Cursor conversations", cursor, false)};
}

LlmBackend detect_llm_backend() {
  // The probe has a time limit, so a tool that hangs cannot hold up the caller for good. When it
  // answers, the API key is not looked at.
  if (chat::agent_cli_available_within("claude", chat::AVAILABILITY_PROBE_LIMIT)) {
    return {{{"VORNBRAIN_EXTRACTOR", "claude-cli"}}, "Claude Code CLI"};
  }
  // Trimming serves the blank check alone; the key is passed on as it was set.
  if (auto key = app_env_var("ANTHROPIC_API_KEY"); key && !trim_white_space(*key).empty()) {
    return {{{"ANTHROPIC_API_KEY", *key}}, "Anthropic API"};
  }
  // The empty environment matters: the estimate takes it as the sign that no model is available.
  return {{}, HEURISTIC_BACKEND_LABEL};
}

Result<ImportRunResult> read_import_run_result(std::string_view text) {
  auto r = read_pair(text, "struct ImportRunResult", "imported", "skipped");
  if (!r) return std::unexpected(r.error());
  return ImportRunResult{r->first, r->second};
}

Result<ImportDryRunResult> read_import_dry_run_result(std::string_view text) {
  auto r = read_pair(text, "struct ImportDryRunResult", "estItems", "estTokens");
  if (!r) return std::unexpected(r.error());
  return ImportDryRunResult{r->first, r->second};
}

std::uint64_t estimate_minutes(std::uint64_t items, std::uint64_t tokens) {
  // Division drops the remainder, so 30000 tokens give 2 minutes. 3 items with 11999 tokens give
  // 0, which is raised to 1; no items and no tokens stay at 0.
  std::uint64_t m = tokens / 12000;
  if (m == 0 && items > 0) m = 1;
  return m;
}

std::vector<std::string> estimate_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> kept;
  std::size_t left_out = 0;
  for (const auto& id : sources) {
    const bool known = id == SOURCE_CLAUDE_CODE || id == SOURCE_CURSOR;
    // From "cursor", "x", "cursor", "claude-code" the list keeps "cursor" and "claude-code" and
    // counts two left out.
    if (!known || std::find(kept.begin(), kept.end(), id) != kept.end()) {
      ++left_out;
      continue;
    }
    kept.push_back(id);
  }
  if (left_out > 0) {
    VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "brain_seed_estimate: {} unknown or repeated source id(s) left out",
              left_out);
  }
  return kept;
}

Result<SeedEstimate> brain_seed_estimate(const AppHandle& app, const std::vector<std::string>& sources) {
  auto bins = config::resolve_brain_bins();
  if (!bins) return errf("brain_seed_estimate: {}", bins.error());
  auto project = app.try_state<ProjectState>();
  std::string brain;
  if (project) {
    brain = config::active_brain_dir(*project);
  } else {
    brain = config::resolve_brain_path(std::nullopt);
  }
  SeedEstimate est;
  for (const auto& id : estimate_sources(sources)) {
    auto cmd = sidecar::brain_command(*bins, brain,
                                      {"import", "--source", id, "--input", "auto", "--brain", brain, "--dry-run"},
                                      sidecar::Telemetry::Off);
    cmd.stdout_mode = platform::OutputMode::Pipe;
    // The error output is dropped, so a failed dry run is logged with its exit status alone,
    // unlike the real import.
    cmd.stderr_mode = platform::OutputMode::Null;
    auto run = platform::run_and_collect(std::move(cmd));
    // This and the next two checks skip just the source concerned. The estimate still succeeds,
    // with zeros if every source fails.
    if (!run) {
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "brain_seed_estimate: spawn failed for source '{}': {}", id, run.error());
      continue;
    }
    if (!run->status.success()) {
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "brain_seed_estimate: import --dry-run exited {} for source '{}'",
                sidecar::exit_status_text(run->status), id);
      continue;
    }
    const std::string out(trim_white_space(utf8_lossy(run->stdout_bytes)));
    auto parsed = read_import_dry_run_result(out);
    if (!parsed) {
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "brain_seed_estimate: JSON parse failed for source '{}': {} (stdout={})",
                id, parsed.error(), out);
      continue;
    }
    est.items += parsed->est_items;
    est.est_tokens += parsed->est_tokens;
  }
  const LlmBackend backend = detect_llm_backend();
  est.backend = backend.label;
  est.llm_available = !backend.env.empty();
  est.est_minutes = estimate_minutes(est.items, est.est_tokens);
  return est;
}

}  // namespace vorn::commands::brain::seed
