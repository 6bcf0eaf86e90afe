// test-labels: unit
// Reading JSON text strictly: the record reader's and the value parser's
// texts with their places, which the sign-in replies, the stored GitHub login
// and the canvas merge show as they are.
#include "ipc/json_text.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vorn::ipc;
using nlohmann::json;

namespace {

// Pins the values and error texts of two strict readers. One reads a record against a table of
// named, typed fields and answers the values in the table's order, whatever order the text used;
// the other turns any JSON text into a json value. Both end an error with the line and column
// where reading stopped, so the expected columns below can be counted by hand. The tables here
// drive the record tests, and reordering their rows would shift the indexes used there.
constexpr std::array<TextFieldSpec, 5> DEVICE{{
    {"device_code", TextFieldKind::String},
    {"user_code", TextFieldKind::String},
    {"verification_uri", TextFieldKind::String},
    {"expires_in", TextFieldKind::U64},
    {"interval", TextFieldKind::U64},
}};

// Position matters twice: results are read by index (0 name, 1 at, 2 id), and the array form of a
// record supplies its elements in this same order.
constexpr std::array<TextFieldSpec, 3> MIXED{{
    {"name", TextFieldKind::OptionalString},
    {"at", TextFieldKind::I64},
    {"id", TextFieldKind::String},
}};

// Success becomes a fixed word, so a text that is wrongly accepted shows up as an ordinary
// mismatch in the table.
std::string device_error(const std::string& text) {
  auto r = read_record_text(text, "struct DeviceCodeResponse", DEVICE);
  return r ? "<read>" : r.error();
}

}  // namespace

TEST(JsonText, RecordFailuresNameTheProblemAndItsPlace) {
  // One line without a newline, so its length is also the column of the closing brace, where a
  // missing field is reported.
  const std::string no_interval =
      R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","expires_in":900})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `device_code` at line 1 column 2"},
      {no_interval, "missing field `interval` at line 1 column " + std::to_string(no_interval.size())},
      {R"({"device_code":"a","device_code":"b"})", "duplicate field `device_code` at line 1 column 32"},
      {R"({"device_code":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"device_code":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"device_code":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"interval":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"interval":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"interval":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 15"},
      {"{\n  \"device_code\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 18"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeviceCodeResponse at line 1 column 3"},
      {"[]", "invalid length 0, expected struct DeviceCodeResponse with 5 elements at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"device_code" "a"})", "expected `:` at line 1 column 16"},
      {R"({"device_code":"a",})", "trailing comma at line 1 column 20"},
      {R"({"device_code":"a"} x)", "missing field `user_code` at line 1 column 19"},
      {"{\"device_code\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"device_code":"a\q"})", "invalid escape at line 1 column 19"},
      {R"({"device_code":"a)", "EOF while parsing a string at line 1 column 17"},
      {R"({"x":[1,}})", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_error(c.text), c.error) << c.text;
}

TEST(JsonText, RecordValuesInFieldOrderWithUnknownKeysSkipped) {
  auto r = read_record_text(
      R"({"interval":0,"extra":{"deep":[1,{"k":null}]},"expires_in":900,"verification_uri":"https://x/device",)"
      R"("user_code":"AB\u00e9-\ud83d\ude00","device_code":"dc"} )",
      "struct DeviceCodeResponse", DEVICE);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<std::string>((*r)[0]), "dc");
  // Here the compiler decodes the escapes, so the two sides agree only if the reader decoded its
  // own correctly.
  EXPECT_EQ(std::get<std::string>((*r)[1]), "AB\u00e9-\U0001F600");
  EXPECT_EQ(std::get<std::string>((*r)[2]), "https://x/device");
  EXPECT_EQ(std::get<std::uint64_t>((*r)[3]), 900u);
  // A zero that is present counts as a value, not as a missing field.
  EXPECT_EQ(std::get<std::uint64_t>((*r)[4]), 0u);

  // The array form, an optional field absent or null, a negative integer.
  auto a = read_record_text(R"([null,-5,"x"])", "struct M", MIXED);
  ASSERT_TRUE(a) << a.error();
  // A null and an absent optional field, tested further down, both give the empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*a)[0]));
  EXPECT_EQ(std::get<std::int64_t>((*a)[1]), -5);
  // The largest i64 is read; one more, in the next check, is refused at column 34, its last digit.
  auto o = read_record_text(R"({"id":"x","at":9223372036854775807})", "struct M", MIXED);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*o)[0]));
  EXPECT_EQ(read_record_text(R"({"id":"x","at":9223372036854775808})", "struct M", MIXED).error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34");
  // The record has three fields, so a fourth element is reported at its own place, column 12.
  EXPECT_EQ(read_record_text(R"(["n",1,"x",4])", "struct M", MIXED).error(),
            "trailing characters at line 1 column 12");
  // A null still marks the field as seen, so the second key is a duplicate even though the first
  // gave no value.
  EXPECT_EQ(read_record_text(R"({"id":"x","at":1,"name":null,"name":"y"})", "struct M", MIXED).error(),
            "duplicate field `name` at line 1 column 35");
}

TEST(JsonText, AnyValueKeepsNumberKindsAndTheLastOfARepeatedKey) {
  auto v = parse_json_text(R"( {"b":1,"a":[true,null,-0,1.5e12,-7,18446744073709551616],"b":2} )");
  ASSERT_TRUE(v) << v.error();
  // Unlike the record reader, which refuses a repeated key, the last value wins here.
  EXPECT_EQ((*v)["b"], 2);
  const json& a = (*v)["a"];
  // Minus zero must be floating point, since an integer can't keep its sign.
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  // is_number_integer is also true for unsigned numbers, so the second half is needed to tell that
  // -7 is stored as signed.
  EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
  EXPECT_TRUE(a[5].is_number_float());

  struct Case {
    std::string text;
    std::string error;
  };
  // 1e400 is beyond the range of a double. The 200 open brackets fail at the 128th, before the
  // missing closing ones could matter.
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.text);
    EXPECT_EQ(r ? "<parsed>" : r.error(), c.error) << c.text;
  }
  // 127 levels are fine.
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')));
}
