// test-labels: unit
#include "ipc/record.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/record_fields.hpp"

namespace vorn::ipc {
namespace {

using nlohmann::json;

// A small record with a required field, an optional one with a second
// spelling, and a nested list of records.
struct Leaf {
  std::string name;
  static Result<Leaf> from_json(const json& v) {
    // The spec is a function-local static, so it is built on the first call and reused by later
    // reads, including those for each element of a nested list.
    static const RecordSpec<Leaf> spec{"struct Leaf", {field("name", &Leaf::name)}};
    return spec.read(v);
  }
};

struct Sample {
  std::string id;
  std::optional<std::uint32_t> count;
  std::optional<std::vector<Leaf>> leaves;
  static Result<Sample> from_json(const json& v) {
    // The order of this list matters twice: it gives the positions of the array form and the
    // element count in its length errors. The first spelling of a field is the one used in error
    // texts, so "the_count" is reported as `count`.
    static const RecordSpec<Sample> spec{"struct Sample",
                                         {field("id", &Sample::id), field("count", &Sample::count, "the_count"),
                                          field("leaves", &Sample::leaves)}};
    return spec.read(v);
  }
};

// Parses the text, reads it as a Sample and hands back the refusal text. The input must be
// well-formed JSON, because json::parse throws before the reader is reached.
std::string read_error(const char* text) {
  auto r = Sample::from_json(json::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  // An unexpected success yields an empty string, so r.error() is not touched on a result that
  // holds a value.
  return r ? "" : r.error();
}

TEST(RecordReader, ObjectFormInAnyOrderSkipsUnknownKeys) {
  auto r = Sample::from_json(json::parse(R"({"zzz":{"deep":[1,2]},"count":3,"id":"a","extra":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->count, 3u);
  EXPECT_FALSE(r->leaves);

  auto alias = Sample::from_json(json::parse(R"({"id":"a","the_count":7})"));
  ASSERT_TRUE(alias) << alias.error();
  EXPECT_EQ(alias->count, 7u);

  // A null for an optional field reads as absent, while a null for a required one is a type error,
  // as the table in ErrorTexts shows.
  auto null_optional = Sample::from_json(json::parse(R"({"id":"a","count":null})"));
  ASSERT_TRUE(null_optional);
  EXPECT_FALSE(null_optional->count);

  // The two elements use different forms, an object and a one-element array, so the form is chosen
  // per record and not inherited from the parent.
  auto nested = Sample::from_json(json::parse(R"({"id":"a","leaves":[{"name":"x"},["y"]]})"));
  ASSERT_TRUE(nested) << nested.error();
  ASSERT_EQ(nested->leaves->size(), 2u);
  EXPECT_EQ((*nested->leaves)[1].name, "y");
}

TEST(RecordReader, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Things to keep when changing the reader: a null still counts as the first use of a field, so a
  // second spelling after it is a duplicate. The array form needs all 3 elements even though two
  // fields are optional, and [5,null] reports the bad first value before the short length. Errors
  // from nested records come back without a path.
  const Case cases[] = {
      {R"({"count":1})", "missing field `id`"},
      {R"({"id":"a","count":1,"the_count":2})", "duplicate field `count`"},
      {R"({"id":"a","count":null,"the_count":2})", "duplicate field `count`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"id":"a","leaves":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","leaves":[{}]})", "missing field `name`"},
      {R"({"id":"a","leaves":["x"]})", "invalid type: string \"x\", expected struct Leaf"},
      {R"({"id":"a","leaves":[[]]})", "invalid length 0, expected struct Leaf with 1 element"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"(["a",null,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"([5,null])", "invalid type: integer `5`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(RecordReader, ArrayFormTakesValuesByPosition) {
  auto r = Sample::from_json(json::parse(R"(["a",9,null])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->count, 9u);
  EXPECT_FALSE(r->leaves);
}

TEST(RecordReader, DuplicateTextNamesTheFirstSpellingWhicheverComesFirst) {
  // A type error in a value that precedes the duplicate wins; the duplicate is
  // reported before the second value is looked at.
  EXPECT_EQ(read_error(R"({"id":"a","count":"x","the_count":1})"), "invalid type: string \"x\", expected u32");
  // The second value is a string and would fail as u32, yet the duplicate is the error expected.
  EXPECT_EQ(read_error(R"({"id":"a","count":1,"the_count":"x"})"), "duplicate field `count`");
}

TEST(JsonWriter, CompactOrderedWithNullAndOmittedKeysApart) {
  JsonWriter w;
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  // Keys come out in call order, so "b" precedes "a". An empty optional gives null through field
  // and no key at all through field_if. The first end_object closes "obj", the second the outer
  // object.
  w.begin_object()
      .field("b", 1)
      .field("a", none)
      .field_if("omitted", none)
      .field_if("kept", some)
      .field("list", std::vector<std::string>{"p", "q"})
      .field("empty", std::vector<int>{})
      .field("neg", static_cast<std::int64_t>(-5))
      .field("big", std::numeric_limits<std::uint64_t>::max())
      .key("obj")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.text(), R"({"b":1,"a":null,"kept":"x","list":["p","q"],"empty":[],"neg":-5,"big":18446744073709551615,"obj":{}})");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_json_text(std::string("a\"b\\c\n\t\x01\x7f é")), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f é\"");
  // A broken UTF-8 sequence is replaced, never copied.
  EXPECT_EQ(to_json_text(std::string("x\xff y\xc3")), "\"x\xef\xbf\xbd y\xef\xbf\xbd\"");
}

TEST(JsonWriter, FloatsShortestAndNonFiniteAsNull) {
  struct F32 {
    float v;
    const char* text;
  };
  // Whole numbers keep ".0" so they still read as floating point. 1234567.0 and 0.00001 stay in
  // decimal form, while 1e13 and 1e-7 switch to an exponent.
  const F32 f32_cases[] = {{12.0f, "12.0"},      {0.1f, "0.1"},         {-3.25f, "-3.25"},    {0.0f, "0.0"},
                           {1e13f, "1e13"},       {1234567.0f, "1234567.0"}, {1e-7f, "1e-7"}, {0.00001f, "0.00001"},
                           {3.4028235e38f, "3.4028235e38"}, {33.333332f, "33.333332"}};
  for (const auto& c : f32_cases) EXPECT_EQ(to_json_text(c.v), c.text) << c.text;
  struct F64 {
    double v;
    const char* text;
  };
  // The switch to an exponent is pinned from both sides: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 0.000001 becomes 1e-6.
  const F64 f64_cases[] = {{12.0, "12.0"}, {0.1, "0.1"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
                           {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1.5e300, "1.5e300"}, {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : f64_cases) EXPECT_EQ(to_json_text(c.v), c.text) << c.text;
  EXPECT_EQ(to_json_text(std::nanf("")), "null");
  EXPECT_EQ(to_json_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json_text(-std::numeric_limits<float>::infinity()), "null");
  // Each float text reads back to the same float.
  for (float v : {0.1f, 1.0f / 3.0f, 16777217.0f, 1e-30f, 98.6f}) {
    // The literal 16777217 is 2^24 + 1, which a float cannot hold, so the value tested there is
    // 16777216.
    auto t = json_float32_text(v);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::stof(*t), v) << *t;
  }
}

TEST(JsonWriter, AnyValueWrittenCompact) {
  // The parsed object keeps its keys sorted, so "a" is written before "b" although the input has
  // them the other way round.
  auto v = json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":-1}})");
  EXPECT_EQ(to_json_text(v), R"({"a":{"c":-1},"b":[1,2.5,"x",null,true]})");
}

}  // namespace
}  // namespace vorn::ipc
