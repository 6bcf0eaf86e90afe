// test-labels: unit
// The pure parts of the Messages API chat: the line feeder of the event
// stream, the meaning of one data value, the request body and the key.
#include "commands/chat/messages_api.hpp"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vorn::commands::chat;
using vorn::ipc::records::ModelChatRequest;

TEST(SseFeeder, SplitsLinesAnywhereAndHandsOnDataValues) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    // One list per piece, empty ones included, so a case also pins which piece releases a value,
    // not just the values themselves.
    std::vector<std::vector<std::string>> want;  // the values after each piece
  };
  // Bytes wait until their line feed arrives, and only then is the line decoded; C3 at the end of
  // one piece can still meet A9 in the next. C3 followed by "(" can never become a character and
  // is replaced. After [DONE] the rest of that piece stays unread, so "1" comes out with the next
  // call, even an empty one.
  const std::vector<Case> cases = {
      {"one line", {"data: a\n"}, {{"a"}}},
      {"no blank after the colon, CR LF", {"data:a\r\n"}, {{"a"}}},
      {"every CR before the LF goes", {"data: a\r\r\n"}, {{"a"}}},
      {"blanks around the value are trimmed", {"data:   a b  \n"}, {{"a b"}}},
      {"split inside the field name", {"da", "ta: x\n"}, {{}, {"x"}}},
      {"split before the line feed", {"data: x", "\n"}, {{}, {"x"}}},
      {"split between CR and LF", {"data: x\r", "\n"}, {{}, {"x"}}},
      {"a byte at a time", {"d", "a", "t", "a", ":", "y", "\n"}, {{}, {}, {}, {}, {}, {}, {"y"}}},
      {"two lines in one piece", {"data: 1\ndata: 2\n"}, {{"1", "2"}}},
      {"other fields and comments are ignored",
       {"event: content_block_delta\n: keep-alive\nid: 3\n\nretry: 5\ndata: z\n"},
       {{"z"}}},
      {"a leading blank is no data line", {" data: x\n"}, {{}}},
      {"DATA in capitals is no data line", {"DATA: x\n"}, {{}}},
      {"an empty value is handed on", {"data:\n"}, {{""}}},
      {"DONE holds the rest until the next piece", {"data: [DONE]\ndata: 1\n", "data: 2\n"}, {{}, {"1", "2"}}},
      {"DONE then an empty piece", {"data: [DONE]\ndata: 1\n", ""}, {{}, {"1"}}},
      {"a character split between pieces stays whole", {"data: \xC3", "\xA9\n"}, {{}, {"\xC3\xA9"}}},
      {"a four-byte character split three ways", {"data: \xF0\x9F", "\x98", "\x80\n"}, {{}, {}, {"\xF0\x9F\x98\x80"}}},
      {"an invalid byte becomes U+FFFD", {"data: a\xFF" "b\n"}, {{"a\xEF\xBF\xBD" "b"}}},
      {"a broken sequence is replaced, not carried", {"data: \xC3(\n"}, {{"\xEF\xBF\xBD("}}},
  };
  for (const auto& c : cases) {
    // A feeder keeps unfinished bytes between calls, so each case needs its own.
    SseFeeder feeder;
    std::vector<std::vector<std::string>> got;
    for (const auto& piece : c.pieces) {
      std::vector<std::string> values;
      // The sink accepts everything here, so feed must return true throughout, for [DONE] as well.
      // Each view is copied into a string to outlast the callback.
      EXPECT_TRUE(feeder.feed(piece, [&](std::string_view v) {
        values.emplace_back(v);
        return true;
      })) << c.what;
      got.push_back(values);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SseFeeder, KeepsWhatFollowsTheLastLineFeedAndStopsForGood) {
  SseFeeder feeder;
  std::vector<std::string> values;
  auto sink = [&](std::string_view v) {
    // Stored before the comparison, so the value that stops the feeder is itself in the list.
    values.emplace_back(v);
    return v != "stop";
  };
  EXPECT_TRUE(feeder.feed("data: 1\ndata: tail", sink));
  // What waits is the raw line with its field name, not the value.
  EXPECT_EQ(feeder.pending(), "data: tail");
  // The leading line feed completes "data: tail", then "stop" makes the sink return false. "after"
  // is dropped though its line is complete, and the next call returns false without handing on
  // "later".
  EXPECT_FALSE(feeder.feed("\ndata: stop\ndata: after\n", sink));
  EXPECT_FALSE(feeder.feed("data: later\n", sink));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "tail", "stop"}));
}

TEST(ParseAnthropicSseEvent, KindsAndCounts) {
  using E = std::optional<AnthropicStreamEvent>;
  struct Case {
    const char* data;
    E want;
  };
  // A missing usage object means no event, but one that is there with missing or unusable counts
  // gives zeros: -1, 1.5 and "7" all read as 0. message_start reports its input count alone, hence
  // {12, 0} despite the output count of 1. Counts keep their low 32 bits, so 4294967297, which is
  // 2^32 + 1, reads as 1. An error always gives an event, with a fixed text when its message is no
  // string.
  const std::vector<Case> cases = {
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", AnthropicText{"Hi"}},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})", AnthropicText{""}},
      {R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})", AnthropicThinking{"hm"}},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})", std::nullopt},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", std::nullopt},
      {R"({"type":"content_block_delta","delta":{"text":"x"}})", std::nullopt},
      {R"({"type":"content_block_delta"})", std::nullopt},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
       AnthropicUsage{12, 0}},
      {R"({"type":"message_start","message":{"id":"m"}})", std::nullopt},
      {R"({"type":"message_start"})", std::nullopt},
      {R"({"type":"message_start","message":{"usage":{}}})", AnthropicUsage{0, 0}},
      {R"({"type":"message_delta","usage":{"output_tokens":10}})", AnthropicUsage{0, 10}},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", std::nullopt},
      {R"({"type":"message_delta","usage":{"output_tokens":-1}})", AnthropicUsage{0, 0}},
      {R"({"type":"message_delta","usage":{"output_tokens":1.5}})", AnthropicUsage{0, 0}},
      {R"({"type":"message_delta","usage":{"output_tokens":"7"}})", AnthropicUsage{0, 0}},
      {R"({"type":"message_delta","usage":{"output_tokens":4294967297}})", AnthropicUsage{0, 1}},
      {R"({"type":"message_stop"})", AnthropicStop{}},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", AnthropicError{"Overloaded"}},
      {R"({"type":"error","error":{"type":"x"}})", AnthropicError{"unknown error"}},
      {R"({"type":"error","error":{"message":3}})", AnthropicError{"unknown error"}},
      {R"({"type":"error"})", AnthropicError{"unknown error"}},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"content_block_start","content_block":{"type":"text","text":"x"}})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"delta":{"type":"text_delta","text":"x"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"message_stop"} trailing)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_anthropic_sse_event(c.data), c.want) << c.data;
  // A value nested deeper than any reader will go means nothing.
  const std::string deep = R"({"type":"message_stop","x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // Apart from its depth this is a valid message_stop: 600 arrays inside the object make 601
  // levels. The one below has 101 and is read, so the limit lies somewhere between the two.
  EXPECT_EQ(parse_anthropic_sse_event(deep), std::nullopt);
  const std::string shallow = R"({"type":"message_stop","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(parse_anthropic_sse_event(shallow), std::optional<AnthropicStreamEvent>(AnthropicStop{}));
}

TEST(AnthropicRequestBody, FieldsInOrderWithTheDefaults) {
  ModelChatRequest r;
  r.id = "c";
  r.provider = "anthropic";
  // The blanks around the model name reach the body untrimmed, and the unknown role "robot" is
  // passed on as it is.
  r.model = " claude-x ";
  r.messages = {{"user", "A"}, {"robot", "B"}};
  EXPECT_EQ(anthropic_request_body(r),
            R"({"model":" claude-x ","max_tokens":1024,"messages":[{"role":"user","content":"A"},)"
            R"({"role":"robot","content":"B"}],"stream":true})");
  // Given values are kept even at the edges: zero stays zero and an empty message list is still
  // written as []. An empty system text leaves the field out.
  r.max_tokens = 0;
  r.system = "";
  r.messages.clear();
  EXPECT_EQ(anthropic_request_body(r), R"({"model":" claude-x ","max_tokens":0,"messages":[],"stream":true})");
  r.system = "  ";
  // The largest unsigned 32-bit value; handled as signed it would come out as -1. The system
  // field, when present, goes last, after stream.
  r.max_tokens = 4294967295u;
  EXPECT_EQ(anthropic_request_body(r),
            R"({"model":" claude-x ","max_tokens":4294967295,"messages":[],"stream":true,"system":"  "})");
  // A plain json object sorts its keys, so content comes before role here, while the body above
  // has role first. The two texts are not interchangeable.
  EXPECT_EQ(to_api_messages(std::vector<vorn::ipc::records::ChatMessageReq>{{"assistant", "x"}}).dump(),
            R"([{"content":"x","role":"assistant"}])");
}

TEST(ResolveAnthropicApiKey, RequestFirstThenEnvironment) {
  ::unsetenv("ANTHROPIC_API_KEY");
  // The variable is removed first, because one set on the machine would turn the two failures
  // below into successes.
  EXPECT_EQ(resolve_anthropic_api_key(std::string(" k1 ")), "k1");
  EXPECT_EQ(resolve_anthropic_api_key(std::string("  ")).error(), "no_api_key");
  EXPECT_EQ(resolve_anthropic_api_key(std::nullopt).error(), "no_api_key");
  ::setenv("ANTHROPIC_API_KEY", "\t env-key \n", 1);
  // The environment is asked when the request's key is blank or absent, and its value is trimmed
  // of tabs and line feeds too. A usable key in the request wins over it.
  EXPECT_EQ(resolve_anthropic_api_key(std::string(" ")), "env-key");
  EXPECT_EQ(resolve_anthropic_api_key(std::nullopt), "env-key");
  EXPECT_EQ(resolve_anthropic_api_key(std::string("mine")), "mine");
  ::setenv("ANTHROPIC_API_KEY", "   ", 1);
  // A variable that holds nothing but blanks counts as unset, so the result is the same error as
  // with no variable.
  EXPECT_EQ(resolve_anthropic_api_key(std::string("")).error(), "no_api_key");
}
