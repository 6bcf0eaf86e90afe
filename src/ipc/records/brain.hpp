#pragma once
// Records of the brain commands.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"
#include "base/result.hpp"

namespace vorn::ipc::records {

// One insight of a capture ("struct InsightPayload", 5 fields).
struct InsightPayload {
  std::string kind;
  std::string title;
  std::string description;
  bool actionable = false;
  std::optional<std::string> suggestion;

  static Result<InsightPayload> from_json(const nlohmann::json& v);
};

// Argument "payload" of brain_capture ("struct CaptureEvent", 19 fields).
struct CaptureEvent {
  std::string kind;
  std::string title;
  std::string text;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> source;
  std::optional<std::string> topic;
  std::optional<std::string> space;
  std::optional<std::string> author;
  std::optional<std::string> author_id;  // "authorId"
  std::optional<std::string> org_id;     // "orgId"
  std::optional<std::string> dept;
  std::optional<std::string> item_kind;  // "itemKind"
  std::optional<std::string> about;
  std::optional<std::string> project;
  std::optional<std::string> cwd;
  std::optional<std::vector<InsightPayload>> insights;
  std::optional<bool> upsert_if_richer;  // "upsertIfRicher": absent, true or false
  std::optional<std::string> stable_id;  // "stableId"

  static Result<CaptureEvent> from_json(const nlohmann::json& v);
};

// The project form of a scope ("struct variant BrainScope::Project").
struct BrainScopeProject {
  std::string project;

  static Result<BrainScopeProject> from_json(const nlohmann::json& v);
};

// The "scope" value of the scoped recall and search: a string taken unchanged,
// or an object with "project". Any other value fails with
// "data did not match any variant of untagged enum BrainScope".
struct BrainScope {
  std::variant<std::string, BrainScopeProject> value;

  bool is_project() const { return std::holds_alternative<BrainScopeProject>(value); }
  const std::string* name() const { return std::get_if<std::string>(&value); }
  const BrainScopeProject* project() const { return std::get_if<BrainScopeProject>(&value); }

  static Result<BrainScope> from_json(const nlohmann::json& v);
};

struct BrainConnection {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> bin_missing_reason;  // "binMissingReason", null when absent
  std::optional<std::string> init_failed_reason;  // "initFailedReason", null when absent

  void write_json(JsonWriter& w) const;
};

struct BrainInfo {
  std::string path;
  std::string source;
  std::uint64_t note_count = 0;  // "noteCount"
  bool is_empty = false;         // "isEmpty"

  void write_json(JsonWriter& w) const;
};

// The five optional keys are left out when absent.
struct BrainOpsStatus {
  std::string updated_at;  // "updatedAt"
  std::string phase;
  std::optional<std::string> step;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> timeout_secs;  // "timeoutSecs"
  std::optional<std::string> detail;
  std::optional<std::string> brain_path;  // "brainPath"

  void write_json(JsonWriter& w) const;
};

struct HistorySource {
  std::string source;
  std::string label;
  bool available = false;
  std::uint64_t item_count = 0;     // "itemCount"
  std::optional<std::string> path;  // null when not available

  void write_json(JsonWriter& w) const;
};

// Written with its keys in ascending byte order.
struct SeedEstimate {
  std::uint64_t items = 0;
  std::uint64_t est_tokens = 0;   // "estTokens"
  std::uint64_t est_minutes = 0;  // "estMinutes"
  std::string backend;
  bool llm_available = false;  // "llmAvailable"

  void write_json(JsonWriter& w) const;
};

// Written with its keys in ascending byte order.
struct SeedSummary {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t notes_total = 0;  // "notesTotal"
  bool served = false;

  void write_json(JsonWriter& w) const;
};

struct PublishResult {
  bool ok = false;
  std::optional<std::string> url;  // null when absent
  std::string message;

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
