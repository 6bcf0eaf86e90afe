// test-labels: unit
// Readers of the argument records: aliases, required keys, both forms and
// the nested records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/records/agent.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/records/chat.hpp"
#include "ipc/records/teams.hpp"

namespace vorn::ipc::records {
namespace {

using nlohmann::json;

// Reads the text as record type R and returns the refusal text. R needs a static from_json whose
// result offers has_value and error.
template <class R>
std::string error_of(const char* text) {
  auto r = R::from_json(json::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  // The marker "<read>" stands in for an error when the read succeeds, so the caller's comparison
  // fails with a readable value instead of calling error() on a success.
  return r ? std::string("<read>") : r.error();
}

// The members have no surrounding braces, so that run_with can append more before closing the
// object. These five are enough for a successful read.
constexpr const char* kRunBase = R"("id":"m1","worktreePath":"/w","tool":"claude","model":"opus","task":"do")";

// Adds the comma only when there is something to append: an empty extra gives just the five base
// members, and "system":null gives those five followed by a sixth.
std::string run_with(const std::string& extra) {
  return std::string("{") + kRunBase + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(AgentRunRequest, SnakeCaseSpellingsNameTheSameFields) {
  // Five fields are given in snake case and "agentName" in camel case. The empty denied_tools list
  // must come back as a present, empty list, which differs from the field being absent, and the
  // null for "system" must leave it without a value.
  auto r = AgentRunRequest::from_json(json::parse(run_with(
      R"("permission_mode":"full","allowed_tools":["Read"],"denied_tools":[],"session_id":"s","extra_readable_roots":["/x"],"agentName":"a","system":null)")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->permission_mode, "full");
  EXPECT_EQ(r->allowed_tools, std::vector<std::string>{"Read"});
  EXPECT_EQ(r->denied_tools, std::vector<std::string>{});
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->extra_readable_roots, std::vector<std::string>{"/x"});
  EXPECT_EQ(r->agent_name, "a");
  EXPECT_FALSE(r->system);

  // "agent_name" has no second spelling: it is an unknown key.
  auto unknown = AgentRunRequest::from_json(json::parse(run_with(R"("agent_name":"a")")));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->agent_name);
}

TEST(AgentRunRequest, RefusalTexts) {
  struct Case {
    std::string input;
    const char* error;
  };
  // Duplicate errors name the camel case spelling, even when the first value was null. The
  // five-value array is refused although those same five fields suffice as an object: the array
  // form wants all 12 positions, optional ones included.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct AgentRunRequest"},
      {run_with(R"("sessionId":"a","session_id":"b")"), "duplicate field `sessionId`"},
      {run_with(R"("allowedTools":[],"allowed_tools":["x"])"), "duplicate field `allowedTools`"},
      {run_with(R"("permissionMode":null,"permission_mode":"full")"), "duplicate field `permissionMode`"},
      {R"({"id":"m1","tool":"t","model":"m","task":"x"})", "missing field `worktreePath`"},
      {run_with(R"("allowed_tools":"Read")"), "invalid type: string \"Read\", expected a sequence"},
      {run_with(R"("deniedTools":[1])"), "invalid type: integer `1`, expected a string"},
      {R"(["m1","/w","t","m","x"])", "invalid length 5, expected struct AgentRunRequest with 12 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AgentRunRequest>(c.input.c_str()), c.error) << c.input;
}

TEST(AgentRunRequest, ArrayOfTwelveValues) {
  // Optional positions that are not wanted hold null to keep the later values in place:
  // "acceptEdits" is the 7th value, "sess" the 11th and the closing empty list the 12th.
  auto r = AgentRunRequest::from_json(
      json::parse(R"(["m1","/w","codex","gpt","task",null,"acceptEdits",null,["Read"],null,"sess",[]])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "m1");
  EXPECT_EQ(r->tool, "codex");
  EXPECT_EQ(r->permission_mode, "acceptEdits");
  EXPECT_EQ(r->session_id, "sess");
  EXPECT_EQ(r->extra_readable_roots, std::vector<std::string>{});
}

TEST(CaptureEvent, RequiredKeysExtrasAndInsights) {
  // The first insight is an object without "suggestion", the second a five-value array whose last
  // value fills it. The object under "color" does not make the read fail.
  auto r = CaptureEvent::from_json(json::parse(
      R"({"kind":"k","title":"t","text":"x","color":{"any":[1]},"tags":["a","b"],"upsertIfRicher":false,
          "insights":[{"kind":"test_insight","title":"i","description":"d","actionable":true},["k2","t2","d2",false,"s2"]]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tags->size(), 2u);
  // The optional is compared with false itself, so an absent value would fail here; EXPECT_FALSE
  // would not tell the two apart.
  EXPECT_EQ(r->upsert_if_richer, false);
  ASSERT_EQ(r->insights->size(), 2u);
  EXPECT_TRUE((*r->insights)[0].actionable);
  EXPECT_FALSE((*r->insights)[0].suggestion);
  EXPECT_EQ((*r->insights)[1].suggestion, "s2");

  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t"})"), "missing field `text`");
  // With kind, title and text all absent, the error names kind alone: the read reports one missing
  // field, not a list.
  EXPECT_EQ(error_of<CaptureEvent>(R"({})"), "missing field `kind`");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","upsertIfRicher":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","insights":[5]})"),
            "invalid type: integer `5`, expected struct InsightPayload");
  // The missing key belongs to the nested insight, and its text is passed up unchanged, with no
  // mention of "insights" or of the index.
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","insights":[{"kind":"a","title":"b","description":"c"}]})"),
            "missing field `actionable`");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","insights":[["a"]]})"),
            "invalid length 1, expected struct InsightPayload with 5 elements");
  // The three values would satisfy the required fields, but the array form is measured against the
  // full 19 positions.
  EXPECT_EQ(error_of<CaptureEvent>(R"(["k","t","x"])"), "invalid length 3, expected struct CaptureEvent with 19 elements");
  EXPECT_EQ(error_of<CaptureEvent>(R"(null)"), "invalid type: null, expected struct CaptureEvent");
}

TEST(CaptureEvent, TypeErrorsComeBeforeMissingKeysAndTheArrayFormCountsItsElements) {
  // Members are read in key order; a wrong type ends the read before the
  // missing required keys are looked for.
  EXPECT_EQ(error_of<CaptureEvent>(R"({"cwd":5})"), "invalid type: integer `5`, expected a string");
  // A null for a required key is a type error and not a missing field. "kind" sorts before "text"
  // and "title", so it is the first one read.
  EXPECT_EQ(error_of<CaptureEvent>(R"({"text":"x","kind":null,"title":"t"})"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","text":"x"})"), "missing field `title`");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","Title":"t","text":"x"})"), "missing field `title`");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","upsertIfRicher":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","insights":{}})"),
            "invalid type: map, expected a sequence");
  // The first tag is fine and the second is not; one bad element refuses the whole record.
  EXPECT_EQ(error_of<CaptureEvent>(R"({"kind":"k","title":"t","text":"x","tags":["a",1]})"),
            "invalid type: integer `1`, expected a string");

  // Three required values plus 15 nulls make 18, one short of the 19 positions. The arrays of 19
  // and 20 are built by copying and adding one null, so the three lengths sit directly around the
  // limit.
  json eighteen = json::array({"k", "t", "x"});
  for (int i = 0; i < 15; ++i) eighteen.push_back(nullptr);
  auto short_array = CaptureEvent::from_json(eighteen);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 18, expected struct CaptureEvent with 19 elements");
  json nineteen = eighteen;
  nineteen.push_back(nullptr);
  auto full = CaptureEvent::from_json(nineteen);
  // At exactly 19 the read succeeds, and the trailing nulls leave the optional fields without
  // values.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->kind, "k");
  EXPECT_FALSE(full->tags);
  EXPECT_FALSE(full->upsert_if_richer);
  EXPECT_FALSE(full->stable_id);
  json twenty = nineteen;
  twenty.push_back(nullptr);
  // One element too many gets a different text from one too few: it gives the length found but not
  // the length wanted.
  EXPECT_EQ(CaptureEvent::from_json(twenty).error(), "invalid length 20, expected fewer elements in array");

  // "tags" is null and "files" is an empty list, to show that null reads as absent while [] reads
  // as a present list with no elements.
  auto nulls = CaptureEvent::from_json(json::parse(
      R"({"kind":"k","title":"t","text":"x","tags":null,"files":[],"upsertIfRicher":null,"insights":[{"kind":"a","title":"b","description":"c","actionable":false,"suggestion":null}]})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->tags);
  ASSERT_TRUE(nulls->files);
  EXPECT_TRUE(nulls->files->empty());
  EXPECT_FALSE(nulls->upsert_if_richer);
  EXPECT_FALSE((*nulls->insights)[0].suggestion);
}

TEST(BrainScope, StringOrProjectFormElseTheUntaggedText) {
  // A plain string selects the name alternative; an object with a string "project" selects the
  // other one, and its extra key is ignored.
  auto named = BrainScope::from_json(json::parse(R"("current")"));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named->name(), "current");
  auto project = BrainScope::from_json(json::parse(R"({"project":"alpha","other":1})"));
  ASSERT_TRUE(project);
  ASSERT_TRUE(project->is_project());
  EXPECT_EQ(project->project()->project, "alpha");
  // Whatever goes wrong inside an alternative, the caller sees one common text. {"project":1}
  // therefore does not report the integer, and ["beta"] is refused even though other records
  // accept an array form.
  for (const char* bad :
       {"null", "5", "42", R"({"project":1})", "{}", "true", "[]", R"(["beta"])", R"(["a","b"])"}) {
    auto r = BrainScope::from_json(json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum BrainScope") << bad;
  }
  // Read directly, the project form gives its own type error, which is the detail that the common
  // text above hides.
  EXPECT_EQ(BrainScopeProject::from_json(json::parse("5")).error(),
            "invalid type: integer `5`, expected struct variant BrainScope::Project");
}

TEST(ChatRequests, FieldsAndTexts) {
  // The keys are not in field order and "x" is unknown; neither affects the read.
  auto cli = AgentCliChatRequest::from_json(
      json::parse(R"({"tool":"codex","id":"c1","messages":[{"role":"user","content":"hi"}],"system":null,"x":5})"));
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->messages.at(0).content, "hi");
  EXPECT_FALSE(cli->system);

  // Five positions fill the whole record: the empty list is the messages and the last value is the
  // mode.
  auto claude = ClaudeCodeChatRequest::from_json(json::parse(R"(["c1",null,null,[],"plan"])"));
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->mode, "plan");

  auto model = ModelChatRequest::from_json(
      json::parse(R"({"id":"a","provider":"anthropic","model":"m","messages":[],"maxTokens":0})"));
  ASSERT_TRUE(model) << model.error();
  // A zero limit must survive as a value and not be folded into "not given".
  EXPECT_EQ(model->max_tokens, 0u);

  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":"a","model":"m"})"), "missing field `provider`");
  // 4294967296 is 2^32, one above the largest u32. Being an integer, it is an invalid value,
  // whereas 1.0 in the next test is an invalid type.
  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":"a","provider":"p","model":"m","messages":[],"maxTokens":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":"a","provider":"p","model":"m","messages":[],"maxTokens":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of<ClaudeCodeChatRequest>(R"({"id":"a","messages":[{"role":"user"}]})"), "missing field `content`");
  EXPECT_EQ(error_of<ClaudeCodeChatRequest>(R"({"id":"a","messages":[],"system":5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of<AgentCliChatRequest>(R"(["codex","c1"])"),
            "invalid length 2, expected struct AgentCliChatRequest with 6 elements");
  EXPECT_EQ(error_of<ClaudeCodeChatRequest>(R"("x")"), "invalid type: string \"x\", expected struct ClaudeCodeChatRequest");
  // This message has one element too many, yet the type of its first value is reported. Values are
  // read by position before surplus elements are refused; in the next case both values are good,
  // so the length is reported.
  EXPECT_EQ(error_of<AgentCliChatRequest>(R"({"tool":"t","id":"i","messages":[[1,2,3]]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<AgentCliChatRequest>(R"({"tool":"t","id":"i","messages":[["u","c","x"]]})"),
            "invalid length 3, expected fewer elements in array");
}

TEST(ChatRequests, KeysInByteOrderCaseAndPositionalMessages) {
  // Two bad values: the key first in byte order ("apiKey" before "id") is reported.
  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":5,"apiKey":7,"provider":"anthropic","model":"m","messages":[]})"),
            "invalid type: integer `7`, expected a string");
  // A key in another case names no field: ignored, and the field counts as not given.
  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":"a","Provider":"anthropic","model":"m","messages":[]})"),
            "missing field `provider`");
  // "maxtokens" and "apikey" hold values of the wrong type for the fields they resemble. The read
  // must still succeed, since an unknown key's value is not checked.
  auto lower = ModelChatRequest::from_json(json::parse(
      R"({"id":"a","provider":"anthropic","model":"m","messages":[["user","hi"]],"maxtokens":"x","apikey":1})"));
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_FALSE(lower->max_tokens);
  EXPECT_FALSE(lower->api_key);
  EXPECT_EQ(lower->messages.at(0).role, "user");
  EXPECT_EQ(lower->messages.at(0).content, "hi");
  EXPECT_EQ(error_of<ModelChatRequest>(R"({"id":"a","provider":"p","model":"m","messages":[],"maxTokens":1.0})"),
            "invalid type: floating point `1.0`, expected u32");
  // Six values for seven positions: the last field is optional in the object form but still needs
  // its place here.
  EXPECT_EQ(error_of<ModelChatRequest>(R"(["a","p","m",null,[],null])"),
            "invalid length 6, expected struct ModelChatRequest with 7 elements");
  // The message list is required, so null is refused instead of being read as an empty list.
  EXPECT_EQ(error_of<ClaudeCodeChatRequest>(R"({"id":"a","messages":null})"),
            "invalid type: null, expected a sequence");
}

TEST(TeamsRecords, OrgContextAndTokenStore) {
  // The two teams differ on purpose: the first has "deptId" and no "role", the second has "role"
  // and no "deptId". Writing them back shows how each absent value is treated.
  auto org = OrgContextJson::from_json(json::parse(
      R"({"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,
          "teams":[{"slug":"a","name":"A","visibility":"org","deptId":"d1"},{"slug":"b","name":"B","visibility":"private","role":"lead"}],
          "depts":[{"id":"d1","slug":"eng"}]})"));
  ASSERT_TRUE(org) << org.error();
  EXPECT_EQ(org->teams[0].dept_id, "d1");
  EXPECT_FALSE(org->teams[0].role);

  // The file form: indented, role always written, deptId only with a value.
  JsonWriter pretty(true);
  org->write_json(pretty);
  // The comparison is exact, so key order, the two-space indent and the lack of a final newline
  // are all part of the expected file text.
  EXPECT_EQ(pretty.text(), R"({
  "userId": "u",
  "orgId": "o",
  "orgSlug": "s",
  "isOrgAdmin": true,
  "teams": [
    {
      "slug": "a",
      "name": "A",
      "visibility": "org",
      "role": null,
      "deptId": "d1"
    },
    {
      "slug": "b",
      "name": "B",
      "visibility": "private",
      "role": "lead"
    }
  ],
  "depts": [
    {
      "id": "d1",
      "slug": "eng"
    }
  ]
})");
  OrgContextJson empty_lists{"u", "o", "s", false, {}, {}};
  JsonWriter pretty2(true);
  empty_lists.write_json(pretty2);
  // An empty list stays on one line as [], even in indented mode.
  EXPECT_NE(pretty2.text().find("\"teams\": [],\n  \"depts\": []\n}"), std::string::npos) << pretty2.text();

  // An absent list is an error while an empty one is accepted, so a context without departments
  // must still give "depts".
  EXPECT_EQ(error_of<OrgContextJson>(R"({"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,"teams":[]})"),
            "missing field `depts`");
  EXPECT_EQ(error_of<OrgContextJson>(R"({"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,"teams":[1],"depts":[]})"),
            "invalid type: integer `1`, expected struct OrgContextTeam");
  EXPECT_EQ(error_of<OrgContextJson>(R"({"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,"teams":[],"depts":[{"id":"x"}]})"),
            "missing field `slug`");
  EXPECT_EQ(error_of<OrgContextJson>("[]"), "invalid length 0, expected struct OrgContextJson with 6 elements");

  auto token = GitHubTokenStore::from_json(json::parse(R"({"updatedAt":-5,"login":"l","token":"t","name":null})"));
  ASSERT_TRUE(token) << token.error();
  // The output follows the record's field order, not the input's. "name" was null and "email" was
  // absent, and both are written as null. The timestamp is signed, so -5 survives the round trip.
  EXPECT_EQ(to_json_text(*token), R"({"token":"t","login":"l","name":null,"email":null,"updatedAt":-5})");
  EXPECT_EQ(error_of<GitHubTokenStore>(R"({"token":"t","login":"l"})"), "missing field `updatedAt`");
  EXPECT_EQ(error_of<GitHubTokenStore>(R"("t")"), "invalid type: string \"t\", expected struct GitHubTokenStore");
}

}  // namespace
}  // namespace vorn::ipc::records
