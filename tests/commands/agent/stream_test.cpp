// test-labels: unit
// The agent output reader: step events and the mission's running totals from
// stream-json lines.
#include "commands/agent/stream.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ipc/record.hpp"

using namespace vorn::commands::agent;

namespace {

// Three bytes in UTF-8, added after the cut and not counted in the limit: a text cut to 120 bytes
// becomes a summary of up to 123.
const std::string ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// The step events of the lines, each as the JSON text it is sent with.
std::vector<std::string> feed(MissionStreamState& state, const std::vector<std::string>& lines) {
  // One line may call back several times, once or not at all, and the steps are kept in that
  // order. The state belongs to the caller and carries over from line to line, which is how totals
  // build up and a later result can reuse an earlier text. Comparing the JSON text also checks
  // which keys are sent as null.
  std::vector<std::string> steps;
  for (const auto& line : lines) {
    parse_agent_stream_line(state, line, [&](const AgentStepPayload& p) { steps.push_back(vorn::ipc::to_json_text(p)); });
  }
  return steps;
}

// Every field of the state, so a failure shows the whole difference.
std::string describe(const MissionStreamState& s) {
  // Texts pass through JSON so that quotes, control characters and zero bytes show up in a failure
  // message. The optional fields are written as "absent" when unset, which keeps a missing cache
  // count apart from 0 and a missing session id apart from an empty one. A new field of the state
  // has to be added here, or the cases will not notice when it is wrong.
  return fmt::format("result_text={} tool_count={} is_error={} input={} output={} cost={} cache_read={} session={}",
                     nlohmann::json(s.result_text).dump(), s.tool_count, s.is_error, s.input_tokens, s.output_tokens, s.cost_usd,
                     s.cache_read_input_tokens ? std::to_string(*s.cache_read_input_tokens) : "absent",
                     s.session_id ? nlohmann::json(*s.session_id).dump() : "absent");
}

// The summary is the shortened form and `text` the whole one, so callers pass both, even when they
// are equal.
std::string text_step(const std::string& summary, const std::string& text) {
  return vorn::ipc::to_json_text(AgentStepPayload{"text", std::nullopt, summary, text});
}
// Tool steps carry a name and no text; the input appears only in the summary.
std::string tool_step(const std::string& name, const std::string& summary) {
  return vorn::ipc::to_json_text(AgentStepPayload{"tool", name, summary, std::nullopt});
}
// Built like a text step, without a name; only the kind differs.
std::string result_step(const std::string& summary, const std::string& text) {
  return vorn::ipc::to_json_text(AgentStepPayload{"result", std::nullopt, summary, text});
}

// The blocks are pasted in as raw text and not parsed, so cases can send repeated keys, lone
// surrogates or invalid bytes that a JSON library would repair or refuse.
std::string assistant(const std::string& blocks) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[)" + blocks + "]}}";
}
std::string text_block(const std::string& text) {
  // Goes through the library, so quotes and backslashes in the text are escaped. Use it for valid
  // UTF-8 only: dump() throws on anything else.
  return nlohmann::json{{"type", "text"}, {"text", text}}.dump();
}

// `state` is what must hold after all the lines, not after each one; `{}` there means that the
// lines changed nothing. `what` also becomes the test name through case_name().
struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> steps;
  MissionStreamState state;
};

// GoogleTest finds this function because it is in the same namespace as the type. Without it, a
// failing case would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The case's description as a test name: letters and digits, the rest "_".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast matters because isalnum() is undefined for negative values, which a plain char may
  // have. "120 bytes stay" becomes "120_bytes_stay". Two descriptions in one suite must not differ
  // in punctuation alone, since GoogleTest refuses duplicate names.
  for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// One fixture serves all the suites below; each adds its own group of cases to the single test
// body.
class StreamLines : public ::testing::TestWithParam<Case> {};

TEST_P(StreamLines, SendStepsAndUpdateState) {
  const Case& c = GetParam();
  // The state is new for each case and shared by the lines within it, so cases do not influence
  // one another.
  MissionStreamState state;
  EXPECT_EQ(feed(state, c.lines), c.steps) << c.what;
  // The states are compared as text, so a mismatch shows all fields side by side.
  EXPECT_EQ(describe(state), describe(c.state)) << c.what;
}

// Covers the cases where only the last text and the tool count change; cases with tokens, cost,
// session or error use result_state().
MissionStreamState with_text(std::string text, std::uint32_t tools = 0) {
  MissionStreamState s;
  s.result_text = std::move(text);
  s.tool_count = tools;
  return s;
}

// These lengths sit on either side of the 120-byte limit for summaries: exactly 120 must stay as
// it is, 121 must be cut. They are defined before the suites that use them because objects in one
// file are initialised in the order of their definitions.
const std::string TEXT_120(120, 'x');
const std::string TEXT_121(121, 'x');
// 119 bytes, then a two-byte character that crosses byte 120.
const std::string TEXT_119_E_ACUTE = std::string(119, 'x') + "\xC3\xA9";
// 118 bytes, then a three-byte character ending exactly at byte 121.
const std::string TEXT_118_EURO = std::string(118, 'x') + "\xE2\x82\xAC";

// A tool summary is the name, one space and the input as compact JSON. Only tool_use blocks inside
// an assistant message are counted: in the case without names there are three steps but a count of
// 2, because the third comes from a line of its own. Keys are sorted by byte value, so "Z" (5A)
// comes before "a" (61), and the accented key, whose first byte is C3, comes after "z" (7A).
INSTANTIATE_TEST_SUITE_P(
    AssistantAndToolUse, StreamLines,
    ::testing::Values(
        Case{"text then Bash tool_use",
             {assistant(R"({"type":"text","text":"Done"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})")},
             {text_step("Done", "Done"), tool_step("Bash", R"(Bash {"command":"ls"})")},
             with_text("Done", 1)},
        Case{"a tool_use line of its own sends the step but counts nothing",
             {R"({"type":"tool_use","name":"Bash","input":{"command":"ls"}})"},
             {tool_step("Bash", R"(Bash {"command":"ls"})")},
             {}},
        Case{"blocks in order; thinking and unknown blocks skipped; last text wins",
             {assistant(R"({"type":"thinking","thinking":"hmm"},{"type":"text","text":"one"},{"type":"image"},)"
                        R"({"type":"tool_use","name":"Read","input":{}},{"type":"text","text":"two"})")},
             {text_step("one", "one"), tool_step("Read", "Read {}"), text_step("two", "two")},
             with_text("two", 1)},
        Case{"tool counts add up across lines",
             {assistant(R"({"type":"tool_use","name":"A","input":1})"),
              assistant(R"({"type":"tool_use","name":"B","input":[true,null]},{"type":"tool_use","name":"C","input":"s"})")},
             {tool_step("A", "A 1"), tool_step("B", "B [true,null]"), tool_step("C", R"(C "s")")},
             with_text("", 3)},
        Case{"no input: the name and one space; input null is written",
             {assistant(R"({"type":"tool_use","name":"Bash"},{"type":"tool_use","name":"Bash","input":null})")},
             {tool_step("Bash", "Bash "), tool_step("Bash", "Bash null")},
             with_text("", 2)},
        Case{"no name, or a name that is not text: named tool",
             {assistant(R"({"type":"tool_use","input":{"x":1}},{"type":"tool_use","name":42,"input":{"x":1}})"),
              R"({"type":"tool_use"})"},
             {tool_step("tool", R"(tool {"x":1})"), tool_step("tool", R"(tool {"x":1})"), tool_step("tool", "tool ")},
             with_text("", 2)},
        Case{"input keys in ascending byte order, nested objects too",
             {assistant(R"({"type":"tool_use","name":"T","input":{"b":1,"a":2}})"),
              assistant(R"({"type":"tool_use","name":"T","input":{"z":{"y":[{"d":0,"c":1}],"x":1},"\u00e9":1,"Z":1,"a":1}})")},
             {tool_step("T", R"(T {"a":2,"b":1})"),
              tool_step("T", "T {\"Z\":1,\"a\":1,\"z\":{\"x\":1,\"y\":[{\"c\":1,\"d\":0}]},\"\xC3\xA9\":1}")},
             with_text("", 2)},
        Case{"input text escaped as JSON requires, nothing more",
             {assistant(R"({"type":"tool_use","name":"T","input":{"s":"a\"b\\c\n\u0001/\u00e9"}})")},
             {tool_step("T", "T {\"s\":\"a\\\"b\\\\c\\n\\u0001/\xC3\xA9\"}")},
             with_text("", 1)},
        Case{"empty text, text that is not text, and blocks without a text type are skipped",
             {assistant(R"({"type":"text","text":"keep"})"),
              assistant(R"({"type":"text","text":""},{"type":"text","text":5},{"type":"text"},{"text":"x"},{"type":1},"s",7)")},
             {text_step("keep", "keep")},
             with_text("keep")}), case_name);

// Text is limited to 120 bytes and tool input to 80, where the name and the space before the input
// do not count. With 73 letters the input is 6 + 73 + 2 = 81 bytes, so the closing brace is lost
// and the quote before it stays. In the next case 6 + 72 = 78 bytes precede a three-byte
// character; it would end at 81, so the cut moves back to 78. The state always keeps the full
// text.
INSTANTIATE_TEST_SUITE_P(
    Shortening, StreamLines,
    ::testing::Values(
        Case{"120 bytes stay", {assistant(text_block(TEXT_120))}, {text_step(TEXT_120, TEXT_120)}, with_text(TEXT_120)},
        Case{"121 bytes: cut to 120 and the ellipsis; text keeps all",
             {assistant(text_block(TEXT_121))},
             {text_step(TEXT_120 + ELLIPSIS, TEXT_121)},
             with_text(TEXT_121)},
        Case{"a two-byte character across byte 120 is left out whole",
             {assistant(text_block(TEXT_119_E_ACUTE))},
             {text_step(std::string(119, 'x') + ELLIPSIS, TEXT_119_E_ACUTE)},
             with_text(TEXT_119_E_ACUTE)},
        Case{"a three-byte character across byte 120 is left out whole",
             {assistant(text_block(TEXT_118_EURO))},
             {text_step(std::string(118, 'x') + ELLIPSIS, TEXT_118_EURO)},
             with_text(TEXT_118_EURO)},
        Case{"tool input of 80 bytes stays, 81 is cut",
             // {"s":"…"} is 8 bytes around the value
             {assistant(R"({"type":"tool_use","name":"T","input":{"s":")" + std::string(72, 'y') + R"("}})"),
              assistant(R"({"type":"tool_use","name":"T","input":{"s":")" + std::string(73, 'y') + R"("}})")},
             {tool_step("T", R"(T {"s":")" + std::string(72, 'y') + R"("})"),
              tool_step("T", R"(T {"s":")" + std::string(73, 'y') + "\"" + ELLIPSIS)},
             with_text("", 2)},
        Case{"tool input cut before a character that crosses byte 80",
             // the character takes bytes 78 to 80
             {assistant(R"({"type":"tool_use","name":"T","input":{"s":")" + std::string(72, 'y') + "\xE2\x82\xAC\"}}")},
             {tool_step("T", R"(T {"s":")" + std::string(72, 'y') + ELLIPSIS)},
             with_text("", 1)},
        Case{"result step shortened like text",
             {R"({"type":"result","result":")" + TEXT_121 + R"("})"},
             {result_step(TEXT_120 + ELLIPSIS, TEXT_121)},
             with_text(TEXT_121)}), case_name);

// The caller's function changes a default state, so a case names just the fields it expects to
// differ. The generic parameter takes any callable, and the lambdas below receive the state by
// reference.
MissionStreamState result_state(auto&& set) {
  MissionStreamState s;
  set(s);
  return s;
}

// A result is merged into the state instead of replacing it. An error, once set, stays set. A cost
// replaces the old one only if it is above 0, and an empty or missing result text falls back to
// the last assistant text. The key total_cost_usd decides by being present: even null keeps
// cost_usd from being read. For numbers and flags the JSON type counts, so the text "true" or
// "0.7" has no effect.
INSTANTIATE_TEST_SUITE_P(
    Results, StreamLines,
    ::testing::Values(
        Case{"a full result",
             {R"({"type":"result","subtype":"success","is_error":false,"result":"All good","session_id":"s-1",)"
              R"("total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":30}})"},
             {result_step("All good", "All good")},
             result_state([](auto& s) {
               s.result_text = "All good";
               s.input_tokens = 10;
               s.output_tokens = 20;
               // 0.125 is exact in binary, so comparing the printed forms involves no rounding.
               s.cost_usd = 0.125;
               s.cache_read_input_tokens = 30;
               s.session_id = "s-1";
             })},
        Case{"an empty or missing result carries the last assistant text",
             {assistant(text_block("Done")), R"({"type":"result","result":""})", R"({"type":"result","result":7})",
              R"({"type":"result"})"},
             {text_step("Done", "Done"), result_step("Done", "Done"), result_step("Done", "Done"),
              result_step("Done", "Done")},
             with_text("Done")},
        Case{"is_error as the text true sets nothing",
             {R"({"type":"result","is_error":"true"})", R"({"type":"result","is_error":1})"},
             {result_step("", ""), result_step("", "")},
             {}},
        Case{"is_error true is kept through a later false",
             {R"({"type":"result","is_error":true})", R"({"type":"result","is_error":false})"},
             {result_step("", ""), result_step("", "")},
             result_state([](auto& s) { s.is_error = true; })},
        Case{"total_cost_usd null is taken as 0 and hides cost_usd",
             {R"({"type":"result","total_cost_usd":null,"cost_usd":0.5})"},
             {result_step("", "")},
             {}},
        Case{"cost_usd is read when total_cost_usd is missing",
             {R"({"type":"result","cost_usd":0.5})"},
             {result_step("", "")},
             result_state([](auto& s) { s.cost_usd = 0.5; })},
        Case{"only a positive cost replaces; an integer cost counts",
             {R"({"type":"result","total_cost_usd":2})", R"({"type":"result","total_cost_usd":0})",
              R"({"type":"result","total_cost_usd":-1.5})", R"({"type":"result","total_cost_usd":"0.7"})"},
             {result_step("", ""), result_step("", ""), result_step("", ""), result_step("", "")},
             result_state([](auto& s) { s.cost_usd = 2.0; })},
        Case{"zero tokens keep the counts of an earlier result; cache-read 0 is present",
             {R"({"type":"result","usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7}})",
              R"({"type":"result","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}})"},
             {result_step("", ""), result_step("", "")},
             result_state([](auto& s) {
               // The second result reports 0 for both counts, and that does not overwrite the 5
               // and the 6.
               s.input_tokens = 5;
               s.output_tokens = 6;
               // The cache count is optional, so a reported 0 differs from none at all and
               // replaces the 7.
               s.cache_read_input_tokens = 0;
             })},
        Case{"token counts that are not plain whole numbers count as missing",
             {R"({"type":"result","usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7}})",
              R"({"type":"result","usage":{"input_tokens":1.0,"output_tokens":1e3,"cache_read_input_tokens":-1}})",
              R"({"type":"result","usage":{"input_tokens":"9","output_tokens":18446744073709551616}})",
              R"({"type":"result","usage":{"input_tokens":-0,"output_tokens":true,"cache_read_input_tokens":null}})",
              R"({"type":"result","usage":5,"input_tokens":9})"},
             std::vector<std::string>(5, result_step("", "")),
             result_state([](auto& s) {
               // All three values come from the first line. 1.0 and 1e3 are whole in value but
               // written as floating-point numbers, and -1 is negative. 18446744073709551616 is
               // 2^64, one more than 64 bits hold. In the last line "usage" is not an object, and
               // the input_tokens next to it is not looked at.
               s.input_tokens = 5;
               s.output_tokens = 6;
               s.cache_read_input_tokens = 7;
             })},
        Case{"the largest 64-bit count is read",
             {R"({"type":"result","usage":{"input_tokens":18446744073709551615}})"},
             {result_step("", "")},
             result_state([](auto& s) { s.input_tokens = 18446744073709551615ULL; })},
        Case{"an empty session id is stored; a non-text one leaves the last",
             {R"({"type":"result","session_id":"abc"})", R"({"type":"result","session_id":""})",
              R"({"type":"result","session_id":5})", R"({"type":"result"})"},
             std::vector<std::string>(4, result_step("", "")),
             result_state([](auto& s) { s.session_id = ""; })}), case_name);

// An init line sends a step but leaves the state alone: the session id "x" in the first case is
// not stored. A line counts as a whole or not at all, so a valid object followed by more text, or
// by a second object, sends nothing. Only an exact, lower-case type in the outermost object is
// recognised. The last case nests 100000 arrays, and the reader has to answer that with a skip as
// well.
INSTANTIATE_TEST_SUITE_P(
    SystemAndSkipped, StreamLines,
    ::testing::Values(
        Case{"every system init sends a step",
             {R"({"type":"system","subtype":"init","session_id":"x","tools":[]})",
              R"({"type":"system","subtype":"init"})", R"({"type":"system","subtype":"compact"})",
              R"({"type":"system"})", R"({"type":"system","subtype":["init"]})"},
             {R"({"kind":"system","name":"init","summary":"Agent initialized","text":null})",
              R"({"kind":"system","name":"init","summary":"Agent initialized","text":null})"},
             {}},
        Case{"white space around the line, Unicode included, is trimmed",
             {"\t \xC2\xA0\xE3\x80\x80{\"type\":\"system\",\"subtype\":\"init\"}\r\n\xE2\x80\xA8"},
             {R"({"kind":"system","name":"init","summary":"Agent initialized","text":null})"},
             {}},
        Case{"lines that are not one JSON object with a text type are skipped",
             {"", "   ", "\xE3\x80\x80", "not json", R"({"type":"system","subtype":"init"} trailing)",
              R"({"type":"system","subtype":"init"}{"type":"system","subtype":"init"})",
              R"({"type":"system","subtype":"init")", R"([{"type":"system","subtype":"init"}])", R"("assistant")",
              R"({"subtype":"init"})", R"({"type":5,"subtype":"init"})", R"({"type":"SYSTEM","subtype":"init"})",
              R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})"},
             {},
             {}},
        Case{"invalid UTF-8 makes the line unreadable",
             {assistant("{\"type\":\"text\",\"text\":\"bad \xFF byte\"}"),
              "{\"type\":\"system\",\"subtype\":\"init\"}\xC3"},
             {},
             {}},
        Case{"assistant lines without a content array are skipped",
             {R"({"type":"assistant"})", R"({"type":"assistant","message":"hi"})",
              R"({"type":"assistant","message":{"content":{"type":"text","text":"hi"}}})",
              R"({"type":"assistant","content":[{"type":"text","text":"hi"}]})"},
             {},
             {}},
        Case{"other types carrying assistant-like content send nothing",
             {R"({"type":"error","message":{"content":[{"type":"text","text":"hidden"}]}})",
              R"({"type":"stream_error","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})",
              R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"},
             {},
             {}},
        Case{"codex event lines change nothing",
             {R"({"type":"thread.started","thread_id":"t"})", R"({"type":"turn.started"})",
              R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"Done"}})",
              R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
              R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":6}})"},
             {},
             {}},
        Case{"a line nested deeper than any message is skipped",
             {R"({"type":"tool_use","name":"T","input":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
             {},
             {}}), case_name);

// Lines whose JSON text is unusual: keys given twice, every form of number,
// escapes, a byte order mark, nesting at the limit and very long lines read
// the same whichever way the reader takes.
std::string nested_input(std::size_t arrays) {
  // The object around the arrays is a level too, so 511 arrays make a depth of 512, and 512 arrays
  // make 513.
  return R"({"type":"tool_use","name":"T","input":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// The summary of a tool step whose input is `input`, written as the DOM parser
// reads it.
std::string tool_summary_of(const std::string& name, const std::string& input) {
  // The expected text comes from a full parse of the same input, so these cases check that the
  // reader agrees with the DOM parser on repeated keys and odd numbers. They do not pin down the
  // digits themselves; a change in how the writer prints numbers would alter both sides.
  vorn::ipc::JsonWriter w;
  w.any(nlohmann::json::parse(input));
  // The input is cut before the name is put in front, so a long name takes nothing from the 80
  // bytes.
  return name + " " + shorten_to_bytes(w.take(), 80);
}

// With a repeated "message" the last one replaces the first entirely, so "a" is never sent. The
// decoded text has 4 + 1 + 2 + 1 + 1 = 9 bytes, one of them zero; the length must be given, since
// the string would otherwise end at the zero byte. A line with a lone surrogate is dropped and the
// text before it stays. At the nesting limit the summary shows only the first 80 opening brackets.
INSTANTIATE_TEST_SUITE_P(
    UnusualJsonText, StreamLines,
    ::testing::Values(
        Case{"a key given twice counts by its last value",
             {R"({"type":"system","type":"assistant","message":{"content":[{"type":"text","text":"a"}]},)"
              R"("message":{"content":[{"type":"text","text":"b","text":"c"}]}})",
              R"({"type":"tool_use","name":"A","name":"B","input":{"k":1,"j":[1],"k":{"z":1,"y":2,"z":3}}})"},
             {text_step("c", "c"), tool_step("B", tool_summary_of("B", R"({"k":1,"j":[1],"k":{"z":1,"y":2,"z":3}})"))},
             with_text("c")},
        Case{"numbers of a tool input are written as read",
             {R"({"type":"tool_use","name":"N","input":[1.0,1e3,-0,-0.0,0.1,1e-400,2.5E+2]})",
              R"({"type":"tool_use","name":"N","input":[18446744073709551615,9223372036854775808]})",
              R"({"type":"tool_use","name":"N","input":[18446744073709551616,-9223372036854775808]})",
              R"({"type":"tool_use","name":"N","input":[-9223372036854775809,123456789012345678901234567890]})"},
             {tool_step("N", tool_summary_of("N", "[1.0,1e3,-0,-0.0,0.1,1e-400,2.5E+2]")),
              tool_step("N", tool_summary_of("N", "[18446744073709551615,9223372036854775808]")),
              tool_step("N", tool_summary_of("N", "[18446744073709551616,-9223372036854775808]")),
              tool_step("N", tool_summary_of("N", "[-9223372036854775809,123456789012345678901234567890]"))},
             {}},
        Case{"a cache count written -0 is not a count; 0 is",
             {R"({"type":"result","usage":{"cache_read_input_tokens":7}})",
              R"({"type":"result","usage":{"cache_read_input_tokens":-0}})"},
             std::vector<std::string>(2, result_step("", "")),
             result_state([](auto& s) { s.cache_read_input_tokens = 7; })},
        Case{"escapes are decoded; a lone surrogate makes the line unreadable",
             {assistant(R"({"type":"text","text":"\ud83d\ude00 \u00e9\u0000\/"})"),
              assistant(R"({"type":"text","text":"\ud800 lone"})"),
              assistant(R"({"type":"text","text":"\udc00 lone"})")},
             {text_step(std::string("\xF0\x9F\x98\x80 \xC3\xA9\0/", 9), std::string("\xF0\x9F\x98\x80 \xC3\xA9\0/", 9))},
             with_text(std::string("\xF0\x9F\x98\x80 \xC3\xA9\0/", 9))},
        Case{"a byte order mark before the object is passed over",
             {"\xEF\xBB\xBF{\"type\":\"system\",\"subtype\":\"init\"}"},
             {R"({"kind":"system","name":"init","summary":"Agent initialized","text":null})"},
             {}},
        Case{"nesting up to the limit is read, one level more is not",
             {nested_input(511), nested_input(512)},
             {tool_step("T", "T " + std::string(80, '[') + ELLIPSIS)},
             {}},
        Case{"a line of several megabytes is read whole",
             {assistant(text_block(std::string(3 << 20, 'm') + "end")),
              R"({"type":"result","usage":{"input_tokens":3},"padding":")" + std::string(2 << 20, 'p') + "\"}"},
             {text_step(std::string(120, 'm') + ELLIPSIS, std::string(3 << 20, 'm') + "end"),
              result_step(std::string(120, 'm') + ELLIPSIS, std::string(3 << 20, 'm') + "end")},
             result_state([](auto& s) {
               // 3 << 20 is 3145728 bytes. The "end" after them shows that the tail of the line
               // was not lost.
               s.result_text = std::string(3 << 20, 'm') + "end";
               // The second line has no result text, so its step repeats the long one, while its
               // token count is still taken despite the two megabytes of padding behind it.
               s.input_tokens = 3;
             })}), case_name);

TEST(AgentStepPayload, WritesFourKeysInOrder) {
  // A tool without input keeps the space after its name. Name and text are written as null when
  // they are missing, not left out, so a receiver finds all four keys in each step.
  EXPECT_EQ(vorn::ipc::to_json_text(AgentStepPayload{"tool", "Bash", "Bash ", std::nullopt}),
            R"({"kind":"tool","name":"Bash","summary":"Bash ","text":null})");
  EXPECT_EQ(vorn::ipc::to_json_text(AgentStepPayload{"text", std::nullopt, "a\"b", "a\"b"}),
            R"({"kind":"text","name":null,"summary":"a\"b","text":"a\"b"})");
  // The id is appended unchanged, which gives every mission an event name of its own.
  EXPECT_EQ(step_event_name("m-1"), "agent://step/m-1");
}

TEST(ReadResultUsage, ReadsCountsAndCost) {
  using nlohmann::json;
  // Both cost keys are present, and total_cost_usd wins: 0.5, not 9.
  ResultUsage u = read_result_usage(json::parse(
      R"({"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3},"total_cost_usd":0.5,"cost_usd":9})"));
  EXPECT_EQ(u.input_tokens, 1u);
  EXPECT_EQ(u.output_tokens, 2u);
  EXPECT_EQ(u.cache_read_input_tokens, std::optional<std::uint64_t>(3));
  EXPECT_EQ(u.cost_usd, 0.5);

  // With no usage object the plain counts are 0 and the cache count is empty. The cost is text,
  // which is not converted, so it stays 0.
  ResultUsage none = read_result_usage(json::parse(R"({"cost_usd":"1"})"));
  EXPECT_EQ(none.input_tokens, 0u);
  EXPECT_EQ(none.output_tokens, 0u);
  EXPECT_EQ(none.cache_read_input_tokens, std::nullopt);
  EXPECT_EQ(none.cost_usd, 0.0);

  // A whole number is accepted as a cost and becomes a double.
  EXPECT_EQ(read_result_usage(json::parse(R"({"cost_usd":3})")).cost_usd, 3.0);
  // A root that is not an object gives the defaults instead of an exception.
  EXPECT_EQ(read_result_usage(json::parse("[1]")).cost_usd, 0.0);
}

TEST(ReadResultSessionId, TextOnly) {
  using nlohmann::json;
  EXPECT_EQ(read_result_session_id(json::parse(R"({"session_id":"abc"})")), std::optional<std::string>("abc"));
  // An empty id is still text and is returned as a value; only null, other types or a root that is
  // not an object give none.
  EXPECT_EQ(read_result_session_id(json::parse(R"({"session_id":""})")), std::optional<std::string>(""));
  EXPECT_EQ(read_result_session_id(json::parse(R"({"session_id":null})")), std::nullopt);
  EXPECT_EQ(read_result_session_id(json::parse(R"({"session_id":1})")), std::nullopt);
  EXPECT_EQ(read_result_session_id(json::parse(R"("abc")")), std::nullopt);
}

TEST(ShortenToBytes, CutsAtCharacterBoundaries) {
  // Nothing is cut off, so no ellipsis is added, even with a limit of 0.
  EXPECT_EQ(shorten_to_bytes("", 0), "");
  EXPECT_EQ(shorten_to_bytes("abc", 3), "abc");
  // The limit applies to the part that is kept: 3 bytes of text plus 3 for the ellipsis make 6,
  // longer than the 4 that came in.
  EXPECT_EQ(shorten_to_bytes("abcd", 3), "abc" + ELLIPSIS);
  // a four-byte character from byte 1 to byte 5: cutting at 2, 3 or 4 keeps only "a"
  const std::string emoji = "a\xF0\x9F\x98\x80z";
  // With 1 the cut already falls on a boundary; with 2, 3 or 4 it would split the character and
  // moves back to byte 1.
  for (std::size_t n : {1u, 2u, 3u, 4u}) EXPECT_EQ(shorten_to_bytes(emoji, n), "a" + ELLIPSIS) << n;
  // Byte 5 is the end of the character, so it fits whole; the "z" behind it is what gets cut.
  EXPECT_EQ(shorten_to_bytes(emoji, 5), "a\xF0\x9F\x98\x80" + ELLIPSIS);
  // The first character needs two bytes and only one is allowed, so the ellipsis stands alone.
  EXPECT_EQ(shorten_to_bytes("\xC3\xA9", 1), ELLIPSIS);
}

}  // namespace
