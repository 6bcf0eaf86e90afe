// test-labels: unit
// Writers of the result records: key order, null versus omitted, floats.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/records/agent.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/records/chat.hpp"
#include "ipc/records/git.hpp"
#include "ipc/records/journal.hpp"
#include "ipc/records/projects.hpp"
#include "ipc/records/system.hpp"
#include "ipc/records/teams.hpp"
#include "ipc/records/updater.hpp"

namespace vorn::ipc::records {
namespace {

// Lists the top-level keys of a JSON text in the order they were written. The order test compares
// this list with the expected one. Keys of nested objects are not listed, so a nested record such
// as StagedUpdateSummary needs a row of its own.
std::vector<std::string> keys_of(const std::string& text) {
  // ordered_json keeps members in the order of the text. Plain nlohmann::json sorts them by name,
  // which would hide a writer that puts its keys in the wrong order. Text that is not valid JSON
  // makes parse throw, which fails the test.
  auto v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  // key() works on object members only, so the text must hold an object. An empty object gives an
  // empty list.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One row of the order table. The text is produced while the table is built, so the loop over the
// rows only compares.
struct OrderCase {
  const char* record;
  std::string text;  // every optional value present
  // Compared element by element, so a missing key, an extra key and two swapped keys all fail.
  std::vector<std::string> keys;
};

// The values are given in member order, the expected keys in written order, and the two can
// differ: SeedEstimate takes "none" as its fourth value but writes "backend" first. A field added
// to a record needs its value and its key placed separately.
TEST(ResultRecords, EveryKeyInItsListedOrder) {
  // Some writers leave out a key whose value is absent, so an empty optional would shorten the
  // list. The content "v" does not matter, only that a value is present.
  const std::optional<std::string> s = "v";
  const OrderCase cases[] = {
      {"StartupRecoveryState", to_json_text(StartupRecoveryState{"recovered", 2}), {"state", "consecutive"}},
      {"UpdateCheckResult", to_json_text(UpdateCheckResult{"available", s, s, s, s}),
       {"status", "version", "notes", "pubDate", "message"}},
      {"UpdaterStatus",
       to_json_text(UpdaterStatus{"0.1.19", true, StagedUpdateSummary{"0.2.0", s}, s, s, s, UpdateAppliedInfo{"0.1.0"}}),
       {"currentVersion", "autoUpdate", "staged", "lastCheckAt", "ignoredVersion", "lastError", "updateApplied"}},
      {"StagedUpdateSummary", to_json_text(StagedUpdateSummary{"1", s}), {"version", "notes"}},
      {"UpdateAppliedInfo", to_json_text(UpdateAppliedInfo{"1"}), {"fromVersion"}},
      {"UpdateDownloadResult", to_json_text(UpdateDownloadResult{"1"}), {"version"}},
      {"GitHubApiResponse", to_json_text(GitHubApiResponse{true, 200, "b", s}), {"ok", "status", "body", "error"}},
      {"TokenPollResult", to_json_text(TokenPollResult{true, s, s, s, s, s}),
       {"ok", "accessToken", "tokenType", "scope", "error", "errorDescription"}},
      {"DeviceCodeResult", to_json_text(DeviceCodeResult{true, s, s, s, 5u, 900u, s}),
       {"ok", "deviceCode", "userCode", "verificationUri", "interval", "expiresIn", "error"}},
      {"BrainConnection", to_json_text(BrainConnection{37990, "t", s, s}),
       {"port", "token", "binMissingReason", "initFailedReason"}},
      {"SecretPresence", to_json_text(SecretPresence{true, s}), {"present", "hint"}},
      {"TeamRepoSyncResult", to_json_text(TeamRepoSyncResult{true, "pulled", "m", "u", "d"}),
       {"ok", "action", "message", "repoUrl", "localDir"}},
      {"BrainOpsStatus", to_json_text(BrainOpsStatus{"2026-01-01T00:00:00Z", "timed_out", s, 7u, 60u, s, s}),
       {"updatedAt", "phase", "step", "pid", "timeoutSecs", "detail", "brainPath"}},
      {"BrainInfo", to_json_text(BrainInfo{"/b", "project", 3, false}), {"path", "source", "noteCount", "isEmpty"}},
      {"SystemPressureSample",
       to_json_text(SystemPressureSample{PressureLevel::High, 100, 200, 12.0f, PressureLevel::Elevated}),
       {"level", "availableRamMb", "totalRamMb", "cpuPct", "ramLevel"}},
      {"GitHubTokenStore", to_json_text(GitHubTokenStore{"t", "l", s, s, 1}),
       {"token", "login", "name", "email", "updatedAt"}},
      {"JournalEventRow", to_json_text(JournalEventRow{1, 2, "p", s, s, s, "a", "t", "{}", 3, 4, 0.5}),
       {"seq", "ts_ms", "project_id", "mission_id", "agent_id", "run_id", "actor", "type", "payload", "tokens_in",
        "tokens_out", "cost_usd"}},
      {"ActivityFeedItem", to_json_text(ActivityFeedItem{1, 2, "p", s, "t", "a", "pre"}),
       {"seq", "ts_ms", "project_id", "mission_id", "event_type", "actor", "payload_preview"}},
      {"AgentStatsRow", to_json_text(AgentStatsRow{"ag", 1, 2, 3, 4, 0.5, 6}),
       {"agent_id", "runs", "completed", "failed", "total_tokens", "total_cost_usd", "last_active_ms"}},
      {"AttentionItem", to_json_text(AttentionItem{"m", "p", "review", "Awaiting approval", 5}),
       {"mission_id", "project_id", "status", "reason", "updated_ms"}},
      {"FleetOverviewRow", to_json_text(FleetOverviewRow{"p", 1, 2, 3, 4, 5, 6, 0.5, 7}),
       {"project_id", "running", "queued", "review", "done", "failed", "cancelled", "total_cost_usd", "total_tokens"}},
      {"MissionRow", to_json_text(MissionRow{"m", "p", "done", "{}", 1}),
       {"mission_id", "project_id", "status", "data", "updated_ms"}},
      {"RetentionResult", to_json_text(RetentionResult{1, true}), {"compacted", "vacuumed"}},
      {"ProjectEntry", to_json_text(ProjectEntry{"i", "/r", s, true, s}), {"id", "root", "brainId", "active", "gitInitNote"}},
      {"DirEntryInfo", to_json_text(DirEntryInfo{"n", "/p", "file"}), {"name", "path", "kind"}},
      {"GitStatusEntry", to_json_text(GitStatusEntry{"a.txt", "modified"}), {"path", "status"}},
      {"GitLogEntry", to_json_text(GitLogEntry{"h", "s", "a", "d"}), {"hash", "subject", "author", "date"}},
      {"CanPushResult", to_json_text(CanPushResult{true, false}), {"has_remote", "has_upstream"}},
      {"OrphanWorktreeEntry", to_json_text(OrphanWorktreeEntry{"agent/x", "abc", true}),
       {"name", "head_sha", "contained_in_target"}},
      {"OrphanWorktrees", to_json_text(OrphanWorktrees{{{"a", "1", false}}, {}}), {"recoverable", "empty"}},
      {"AgentListEntry", to_json_text(AgentListEntry{R"({"id":"x"})", "user"}), {"agent", "scope"}},
      {"WebFetchResult", to_json_text(WebFetchResult{"https://a", "c", "text/html", true, 200}),
       {"url", "content", "contentType", "wasTruncated", "statusCode"}},
      {"WebSearchResult", to_json_text(WebSearchResult{"q", {{"t", "u", "s"}}}), {"query", "results"}},
      {"WebSearchHit", to_json_text(WebSearchHit{"t", "u", "s"}), {"title", "url", "snippet"}},
      {"HistorySource", to_json_text(HistorySource{"cursor", "Cursor conversations", true, 4, s}),
       {"source", "label", "available", "itemCount", "path"}},
      {"SeedEstimate", to_json_text(SeedEstimate{1, 2, 3, "none", false}),
       {"backend", "estMinutes", "estTokens", "items", "llmAvailable"}},
      {"SeedSummary", to_json_text(SeedSummary{1, 2, 3, true}), {"imported", "notesTotal", "served", "skipped"}},
      {"PublishResult", to_json_text(PublishResult{true, s, "Published successfully."}), {"ok", "url", "message"}},
      {"ShellResult", to_json_text(ShellResult{"o", "e", -1}), {"stdout", "stderr", "exitCode"}},
      {"TestRunResult", to_json_text(TestRunResult{true, "npm", 1, 1, 0, 5, {}, "raw"}),
       {"ok", "tool", "total", "passed", "failed", "durationMs", "failures", "raw"}},
      {"TestFailure", to_json_text(TestFailure{"n", "m", s, 3u}), {"name", "message", "file", "line"}},
      {"LspMessageEvent", to_json_text(LspMessageEvent{s, R"({"a":1})"}), {"method", "params"}},
      {"OrgContextJson", to_json_text(OrgContextJson{"u", "o", "s", true, {}, {}}),
       {"userId", "orgId", "orgSlug", "isOrgAdmin", "teams", "depts"}},
      {"OrgContextTeam", to_json_text(OrgContextTeam{"s", "n", "v", s, s}), {"slug", "name", "visibility", "role", "deptId"}},
      {"OrgContextDept", to_json_text(OrgContextDept{"i", "s"}), {"id", "slug"}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all wrong
  // records by name.
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(c.text), c.keys) << c.record << ": " << c.text;
    // Compact: no blank outside strings.
    EXPECT_EQ(c.text.find(": "), std::string::npos) << c.record;
    // A line break inside a string value is escaped in JSON, so a raw one could only come from
    // indented output. The search for ": " has no such protection: the values in the table must
    // not contain a colon followed by a blank.
    EXPECT_EQ(c.text.find('\n'), std::string::npos) << c.record;
  }
}

// Whole texts are compared because parsing and looking up a value could blur a missing key and a
// null one. Which form applies belongs to the record: UpdateCheckResult and BrainOpsStatus omit,
// while UpdaterStatus, DeviceCodeResult and LspMessageEvent write null.
TEST(ResultRecords, AbsentValuesOmittedOrNullAsListed) {
  // An empty brace pair makes an empty optional, so four of the five keys disappear and no stray
  // comma remains.
  EXPECT_EQ(to_json_text(UpdateCheckResult{"up-to-date", {}, {}, {}, {}}), R"({"status":"up-to-date"})");
  // Only the last optional is present. It must follow "status" directly, although three omitted
  // values lie between them.
  EXPECT_EQ(to_json_text(UpdateCheckResult{"error", {}, {}, {}, "boom"}), R"({"status":"error","message":"boom"})");
  // Five of the seven values are absent, the numeric pid and timeoutSecs among them. They are
  // omitted, not written as 0.
  EXPECT_EQ(to_json_text(BrainOpsStatus{"2026-01-01T00:00:00Z", "idle", {}, {}, {}, {}, {}}),
            R"({"updatedAt":"2026-01-01T00:00:00Z","phase":"idle"})");
  // All seven keys stay whatever is absent. False is a value like any other and is written out.
  EXPECT_EQ(to_json_text(UpdaterStatus{"0.1.19", false, {}, {}, {}, {}, {}}),
            R"({"currentVersion":"0.1.19","autoUpdate":false,"staged":null,"lastCheckAt":null,"ignoredVersion":null,"lastError":null,"updateApplied":null})");
  // The nested record keeps the null rule for its own fields: staged is an object here, yet its
  // notes are null.
  EXPECT_EQ(to_json_text(UpdaterStatus{"1", true, StagedUpdateSummary{"2", {}}, {}, {}, {}, UpdateAppliedInfo{"0.9"}}),
            R"({"currentVersion":"1","autoUpdate":true,"staged":{"version":"2","notes":null},"lastCheckAt":null,"ignoredVersion":null,"lastError":null,"updateApplied":{"fromVersion":"0.9"}})");
  // Zero is a real count, not an absent value, so "consecutive" is still written.
  EXPECT_EQ(to_json_text(StartupRecoveryState{"clean", 0}), R"({"state":"clean","consecutive":0})");
  // A failed request keeps the full shape, with only the error filled in. The optional numbers
  // interval and expiresIn become null, so a reader can tell "not given" from 0.
  EXPECT_EQ(to_json_text(DeviceCodeResult{false, {}, {}, {}, {}, {}, "client_id is empty"}),
            R"({"ok":false,"deviceCode":null,"userCode":null,"verificationUri":null,"interval":null,"expiresIn":null,"error":"client_id is empty"})");
  // params carries ready JSON text. Copying an empty one would leave nothing after the colon and
  // break the JSON, so it is written as null.
  EXPECT_EQ(to_json_text(LspMessageEvent{{}, ""}), R"({"method":null,"params":null})");
  // The agent text is embedded as JSON, not as a quoted string, and its own key order survives:
  // "name" stays before "n", where sorting by name would swap them.
  EXPECT_EQ(to_json_text(AgentListEntry{R"({"name":"x","n":[1]})", "project"}),
            R"({"agent":{"name":"x","n":[1]},"scope":"project"})");
}

// JSON has no notation for NaN or infinity, so those become null. Finite values keep their short
// decimal form.
TEST(ResultRecords, PressureSampleFloats) {
  // Only the float turns into null. The zero RAM figures stay 0, and the levels are written by
  // name.
  EXPECT_EQ(to_json_text(SystemPressureSample{PressureLevel::Normal, 0, 0, std::nanf(""), PressureLevel::Normal}),
            R"({"level":"Normal","availableRamMb":0,"totalRamMb":0,"cpuPct":null,"ramLevel":"Normal"})");
  // A whole number held in a float keeps its fraction: 12.0f gives 12.0, while the integer fields
  // have none.
  EXPECT_EQ(to_json_text(SystemPressureSample{PressureLevel::High, 512, 16384, 12.0f, PressureLevel::Elevated}),
            R"({"level":"High","availableRamMb":512,"totalRamMb":16384,"cpuPct":12.0,"ramLevel":"Elevated"})");
  // The 32-bit value is written as such, not widened to a double's digits.
  EXPECT_EQ(to_json_text(SystemPressureSample{PressureLevel::Normal, 1, 2, 0.1f, PressureLevel::Normal}).find("0.1000"),
            std::string::npos);
  // Widened to a double, 0.1f would print as 0.10000000149011612. The comma in the searched text
  // pins the end of the number, so further digits after 0.1 would not match.
  EXPECT_NE(to_json_text(SystemPressureSample{PressureLevel::Normal, 1, 2, 0.1f, PressureLevel::Normal}).find("\"cpuPct\":0.1,"),
            std::string::npos);
  // The double fields follow the same rule as the 32-bit one: an infinite cost is written as null.
  EXPECT_NE(to_json_text(FleetOverviewRow{"p", 0, 0, 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 0})
                .find("\"total_cost_usd\":null"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::ipc::records
