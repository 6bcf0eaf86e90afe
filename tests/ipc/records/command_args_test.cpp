// test-labels: unit
// Record-typed arguments through the command table: the reader's texts come
// back inside "invalid args `{}` for command `{}`: {}".
#include <gtest/gtest.h>

#include "support/temp_files.hpp"

#include "ipc/app.hpp"
#include "commands/journal/store.hpp"
#include "support/ipc_call.hpp"

namespace {

using vorn::testing::ipc_call;

// Builds an app with default paths for one test. The journal state has to be in place before a
// test calls journal_emit, so it is added here before the app is handed over.
vorn::HeadlessApp make_app() {
  vorn::HeadlessOptions o;
  o.paths = vorn::AppPaths{};
  auto app = vorn::build_headless_app(std::move(o));
  // journal_emit takes the journal state before its event (an in-memory journal here).
  app.states->manage(vorn::commands::journal::open_journal(std::optional<std::filesystem::path>{}));
  return app;
}

// One call to make: the command, its JSON arguments and the full error text expected. The
// well-formed test leaves the error empty and does not compare it.
struct Case {
  const char* command;
  std::string payload;
  std::string error;
};

// Builds the outer text around a reader error. For key "req", command "agent_run" and inner text
// "x" it gives: invalid args `req` for command `agent_run`: x.
std::string args_text(const char* key, const char* command, const std::string& inner) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + inner;
}

TEST(RecordArguments, ReaderTextsInsideTheInvalidArgsText) {
  auto app = make_app();
  // Both bases are members without braces, so a case can add to them or wrap them in an object or
  // a list.
  const std::string run_base = R"("id":"m","worktreePath":"/w","tool":"claude","model":"m","task":"t")";
  const std::string event_base = R"("ts_ms":1,"project_id":"p","actor":"a","type":"t","payload":"{}")";
  // The payload is an object of arguments, so each record sits under its argument's key, and that
  // key is the one quoted in the error. An absent "req" gets the same outer text with an inner
  // text about the command's required key. In the batch case the first event is complete and the
  // second is not: the whole argument is refused, and the text does not say which event failed.
  const Case cases[] = {
      {"agent_run", R"({"req":5})",
       args_text("req", "agent_run", "invalid type: integer `5`, expected struct AgentRunRequest")},
      {"agent_run", "{\"req\":{" + run_base + R"(,"sessionId":"a","session_id":"b"}})",
       args_text("req", "agent_run", "duplicate field `sessionId`")},
      {"agent_run", R"({"req":{"id":"m"}})", args_text("req", "agent_run", "missing field `worktreePath`")},
      {"agent_run", R"({})", args_text("req", "agent_run", "command agent_run missing required key req")},
      {"journal_emit", R"({"event":[1,"p","m"]})",
       args_text("event", "journal_emit", "invalid length 3, expected struct JournalEventIn with 11 elements")},
      {"journal_emit", R"({"event":[1,"p",null,null,null,"a","t","{}",null,null,null,1,2]})",
       args_text("event", "journal_emit", "invalid length 13, expected fewer elements in array")},
      {"journal_emit_batch", "{\"events\":[{" + event_base + "},{\"ts_ms\":1}]}",
       args_text("events", "journal_emit_batch", "missing field `project_id`")},
      {"journal_emit_batch", R"({"events":{}})",
       args_text("events", "journal_emit_batch", "invalid type: map, expected a sequence")},
      {"brain_capture", R"({"payload":{"kind":"k","title":"t","color":"red"}})",
       args_text("payload", "brain_capture", "missing field `text`")},
      {"claude_chat_stream", R"({"req":{"id":"c","messages":[{"role":"user"}]}})",
       args_text("req", "claude_chat_stream", "missing field `content`")},
      {"agent_cli_chat_stream", R"({"req":"x"})",
       args_text("req", "agent_cli_chat_stream", "invalid type: string \"x\", expected struct AgentCliChatRequest")},
      {"model_chat_stream", R"({"req":{"id":"a","model":"m"}})",
       args_text("req", "model_chat_stream", "missing field `provider`")},
      {"teams_github_token_write", R"({"payload":{"token":"t","login":"l"}})",
       args_text("payload", "teams_github_token_write", "missing field `updatedAt`")},
      {"teams_resync", R"({"payload":null})",
       args_text("payload", "teams_resync", "invalid type: null, expected struct OrgContextJson")},
      {"teams_write_org_context",
       R"({"payload":{"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,"teams":[{"slug":"a"}],"depts":[]}})",
       args_text("payload", "teams_write_org_context", "missing field `name`")},
  };
  for (const auto& c : cases) {
    auto r = ipc_call(app.handle, c.command, c.payload);
    // Stops the test if no answer came back, since the checks below would have nothing to examine.
    ASSERT_TRUE(r.answered) << c.command << " " << c.payload;
    EXPECT_FALSE(r.ok) << c.command << " " << c.payload;
    EXPECT_EQ(r.error(), c.error) << c.payload;
  }
}

// A well-formed record passes the reader and reaches the command's body, which
// is the only one left to refuse the call.
TEST(RecordArguments, WellFormedRecordsReachTheBody) {
  auto app = make_app();
  // The capture's body files a note: into a project of this test, never the home brain.
  vorn::test::TempDir project;
  **app.handle.try_state<vorn::ProjectState>()->root.lock() = project.str();
  // The expected errors are empty because the outcome of the body is not fixed here. The agent_run
  // record uses the array form with all 12 values, and the other two carry a key beyond the
  // required ones, so both forms go through the command table.
  const Case cases[] = {
      {"agent_run", R"({"req":["m1","/w","codex","gpt","task",null,"full",null,["Read"],null,"s",[]]})", ""},
      {"journal_emit", R"({"event":{"ts_ms":1,"project_id":"p","actor":"a","type":"t","payload":"{}","extra":1}})", ""},
      {"brain_capture", R"({"payload":{"kind":"k","title":"t","text":"x","color":"red"}})", ""},
  };
  for (const auto& c : cases) {
    auto r = ipc_call(app.handle, c.command, c.payload);
    ASSERT_TRUE(r.answered) << c.command;
    // A refusal by the body is acceptable. What must not appear is "invalid args", which would
    // mean that the record was stopped by its reader and the body did not run.
    if (!r.ok) {
      EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << c.command << ": " << r.error();
    }
  }
}

TEST(RecordArguments, StartupRecoveryStateOfACleanStart) {
  auto app = make_app();
  // The command is called without a payload, as it takes no arguments from this test. The answer
  // is compared as exact text, so key order counts as well as the values.
  auto r = ipc_call(app.handle, "get_startup_recovery_state");
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"state":"clean","consecutive":0})");
}

}  // namespace
