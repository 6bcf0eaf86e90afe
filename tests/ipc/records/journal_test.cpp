// test-labels: unit
#include "ipc/records/journal.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/records/projects.hpp"

namespace vorn::ipc::records {
namespace {

using nlohmann::json;

TEST(JournalEventIn, ReadsSnakeCaseKeysWithOptionalsAbsent) {
  // The timestamp is signed, so -1 is accepted. The whole number 3 is read as the floating point
  // cost 3.0. "projectId" is skipped as an unknown key, because this record uses snake case; the
  // value "p" comes from "project_id".
  auto r = JournalEventIn::from_json(json::parse(
      R"({"type":"mission.started","payload":"{}","actor":"ui","project_id":"p","ts_ms":-1,"mission_id":null,"cost_usd":3,"projectId":"ignored"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ts_ms, -1);
  EXPECT_EQ(r->project_id, "p");
  EXPECT_FALSE(r->mission_id);
  EXPECT_FALSE(r->agent_id);
  EXPECT_EQ(r->type, "mission.started");
  EXPECT_FALSE(r->tokens_in);
  EXPECT_EQ(r->cost_usd, 3.0);
}

TEST(JournalEventIn, ArrayFormAndItsLengths) {
  // The 4th value is null, which leaves agent_id absent while "r" still lands in run_id. The
  // payload is a string that happens to contain JSON, and it is kept as text, not parsed.
  auto full = JournalEventIn::from_json(
      json::parse(R"([5,"p","m",null,"r","ui","t","{\"a\":1}",10,null,0.25])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mission_id, "m");
  EXPECT_FALSE(full->agent_id);
  EXPECT_EQ(full->run_id, "r");
  EXPECT_EQ(full->payload, "{\"a\":1}");
  EXPECT_EQ(full->tokens_in, 10);
  EXPECT_EQ(full->cost_usd, 0.25);

  EXPECT_EQ(JournalEventIn::from_json(json::parse(R"([1,"p","m"])")).error(),
            "invalid length 3, expected struct JournalEventIn with 11 elements");
  // The first 11 values are acceptable, so the refusal comes from the two left over.
  EXPECT_EQ(JournalEventIn::from_json(json::parse(R"([1,"p",null,null,null,"a","t","{}",0,0,0,1,2])")).error(),
            "invalid length 13, expected fewer elements in array");
}

TEST(JournalEventIn, RefusalTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // 9223372036854775808 is 2^63, one above the largest i64, so it is an invalid value, while 1.5
  // is an invalid type. A payload given as an object is refused too: the caller has to send it as
  // text.
  const Case cases[] = {
      {R"({"project_id":"p","actor":"a","type":"t","payload":"{}"})", "missing field `ts_ms`"},
      {R"({"ts_ms":1,"project_id":"p","actor":"a","type":"t"})", "missing field `payload`"},
      {R"({"ts_ms":1.5,"project_id":"p","actor":"a","type":"t","payload":"{}"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"ts_ms":9223372036854775808,"project_id":"p","actor":"a","type":"t","payload":"{}"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ts_ms":1,"project_id":"p","actor":"a","type":"t","payload":{}})", "invalid type: map, expected a string"},
      {R"({"ts_ms":1,"project_id":"p","actor":"a","type":"t","payload":"{}","cost_usd":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"("event")", "invalid type: string \"event\", expected struct JournalEventIn"},
  };
  for (const auto& c : cases) {
    auto r = JournalEventIn::from_json(json::parse(c.input));
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(JournalRecords, WrittenWithSnakeCaseKeysInOrder) {
  // The two empty optionals are mission_id and run_id, and both appear as null. The cost is NaN,
  // which JSON cannot express, so it is written as null as well. Quotes inside the payload are
  // escaped because it is written as a string.
  JournalEventRow row{7, 1000, "p", std::nullopt, "ag", std::nullopt, "ui", "t", "{\"x\":1}", 3, 4, NAN};
  EXPECT_EQ(to_json_text(row),
            R"({"seq":7,"ts_ms":1000,"project_id":"p","mission_id":null,"agent_id":"ag","run_id":null,"actor":"ui","type":"t","payload":"{\"x\":1}","tokens_in":3,"tokens_out":4,"cost_usd":null})");
  EXPECT_EQ(to_json_text(std::vector<JournalEventRow>{}), "[]");
  EXPECT_EQ(to_json_text(RetentionResult{3, true}), R"({"compacted":3,"vacuumed":true})");
  // The data field is text like the payload, so its JSON comes out escaped and not as a nested
  // object.
  EXPECT_EQ(to_json_text(MissionRow{"m", "p", "running", "{\"a\":[1]}", 9}),
            R"({"mission_id":"m","project_id":"p","status":"running","data":"{\"a\":[1]}","updated_ms":9})");
}

TEST(ProjectRecords, NullsAreWrittenNeverLeftOut) {
  // Here the keys are in camel case, unlike the journal records. Absent values keep their keys, so
  // a reader of the output can rely on all five being there.
  EXPECT_EQ(to_json_text(ProjectEntry{"id1", "/r", std::nullopt, true, std::nullopt}),
            R"({"id":"id1","root":"/r","brainId":null,"active":true,"gitInitNote":null})");
  EXPECT_EQ(to_json_text(SecretPresence{false, std::nullopt}), R"({"present":false,"hint":null})");
  EXPECT_EQ(to_json_text(std::vector<DirEntryInfo>{{"a", "/r/a", "dir"}, {"b", "/r/b", "file"}}),
            R"([{"name":"a","path":"/r/a","kind":"dir"},{"name":"b","path":"/r/b","kind":"file"}])");
}

}  // namespace
}  // namespace vorn::ipc::records
