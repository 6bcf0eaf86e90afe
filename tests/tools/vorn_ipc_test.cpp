// test-labels: integ
// The IPC harness as a program: JSON lines in, answers and events out. It
// runs the program's own start-up (crash guard, migration, set-up hook with
// the project registry and the journal, exit clean-up); --bare assembles the
// application without it. Requests nested too deeply are refused unparsed,
// and one that is not UTF-8 keeps its id.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/ipc/dispatch.hpp"
#include "platform/process/process.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::test::read_file_text;

namespace {

// Sends JSON lines to the harness program and checks its answers and the files it leaves under
// home_. Tests mostly go through run(), which hands over the whole input and returns after the
// exit, and answers(), which sorts the output by id; call_alone() joins the two for a single call.
// Each run is a new process on the same home_, so whatever a second run knows of the first came
// from disk. The crash test spawns its child directly, because it has to act while the input is
// still open.
const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

// Adds no state to the inherited home_; the paths below are worked out from it on each call.
class VornIpc : public vorn::test::TempHomeTest {
 protected:
  // The end of `input` is what lets the harness exit, so nothing can be checked between two
  // answers here. A run that takes longer than 30 seconds counts as a failure.
  vorn::platform::RunOutput run(const std::string& input, std::vector<std::string> args = {}) {
    vorn::platform::SpawnOptions o;
    o.argv = {kHarness};
    for (auto& a : args) o.argv.push_back(a);
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    vorn::platform::RunOptions r;
    r.stdin_bytes = input;
    r.timeout = std::chrono::seconds(30);
    auto out = vorn::platform::run_and_collect(o, r);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    EXPECT_FALSE(out->timed_out);
    return *out;
  }

  fs::path profile() const { return home_ / "l" / "com.vorn.app"; }
  fs::path marker() const { return profile() / "crash.marker"; }

  // The answer of the one call `cmd` in a run of its own.
  json call_alone(const std::string& cmd, const json& args = json::object()) {
    auto out = run(json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
    // With no answer to the call, the lookup creates a null value, and the caller's contains("ok")
    // is then false.
    return answers(out.stdout_bytes)["1"];
  }

  // Output lines by id (answers only).
  static std::map<std::string, json> answers(const std::string& out) {
    std::map<std::string, json> by_id;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // Throws on a line that is not JSON, so each test that comes through here also checks the
      // form of the output.
      auto v = json::parse(line);
      // The key is the id as JSON text: 1 gives `1`, the string x gives `"x"` with its quotes, and
      // a missing id in the request gives `null`. Events carry no id and are passed over; a second
      // answer with the same id would replace the first.
      if (v.contains("id")) by_id[v["id"].dump()] = v;
    }
    return by_id;
  }
};

}  // namespace

// Good and faulty requests are mixed in one input, to show that a refused line does not stop the
// ones after it.
TEST_F(VornIpc, AnswersEveryCallAndExitsAtEndOfInput) {
  std::string input =
      R"({"id":1,"cmd":"get_startup_recovery_state"})"
      "\n"
      R"({"id":2,"cmd":"git_log","args":{"repoPath":"/x","limit":2.0}})"
      "\n"
      R"({"id":3,"cmd":"git_Log","args":{}})"
      "\n"
      R"({"id":4,"cmd":"read_file","bytes":"QUJD"})"
      "\n"
      R"({"id":5,"cmd":"project_list","bytes":"QUJD"})"
      "\n"
      R"({"id":6,"cmd":"terminal_resize","args":{"id":"t","cols":70000,"rows":3}})"
      "\n"
      R"({"id":7,"cmd":"project_register","args":{}})"
      "\n"
      "not json\n"
      "\n"
      R"({"id":"x","cmd":5})"
      "\n"
      R"({"id":8,"cmd":"get_abandoned_drain_thread_count"})"
      "\n";
  auto out = run(input);
  EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
  // Without --concurrent the answers come in input order.
  std::vector<std::string> order;
  {
    std::istringstream lines(out.stdout_bytes);
    std::string line;
    while (std::getline(lines, line)) order.push_back(json::parse(line)["id"].dump());
  }
  // Eleven lines go in and ten answers come out: the empty line gets none, while `not json` is
  // answered with a null id. An event would show up here as one more null, since it has no id.
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "null", "\"x\"", "8"}));
  auto a = answers(out.stdout_bytes);
  // Keys keep the order the command wrote them in.
  EXPECT_NE(out.stdout_bytes.find("{\"id\":1,\"ok\":{\"state\":\"clean\",\"consecutive\":0}}\n"), std::string::npos)
      << out.stdout_bytes;
  // 2.0 is a whole number, yet it is refused: what counts is that it was written as a floating
  // point number.
  EXPECT_EQ(a["2"]["err"], "invalid args `limit` for command `git_log`: invalid type: floating point `2.0`, expected u32");
  // Names are matched with their case, so git_Log is not git_log.
  EXPECT_EQ(a["3"]["err"], "Command git_Log not found");
  EXPECT_EQ(a["4"]["err"],
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
            "call used a bytes payload");
  // No value arguments: the bytes are not looked at.
  EXPECT_TRUE(!a["5"].contains("err") || a["5"]["err"].get<std::string>().rfind("invalid args", 0) != 0) << a["5"];
  // The largest u16 is 65535, so 70000 is refused where the arguments are read, before any
  // terminal is looked up.
  EXPECT_EQ(a["6"]["err"],
            "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(a["7"]["err"],
            "invalid args `path` for command `project_register`: command project_register missing required key path");
  EXPECT_EQ(a["null"]["err"], "invalid request: not a JSON object");
  // The id is given back although the command could not be read, so the caller can still match the
  // error to its request.
  EXPECT_EQ(a["\"x\""]["err"], "invalid request: \"cmd\" must be a string");
  EXPECT_EQ(a["8"]["ok"], 0);
}

TEST_F(VornIpc, EveryNameIsKnownAndManyAsyncCallsAreAllAnswered) {
  // Raw-bytes payloads for the commands with a value argument: they are
  // refused before any body runs.
  std::string input;
  // Counts on through both loops, so at the end it is the number of requests sent as well as the
  // last id.
  int id = 0;
  for (const auto& c : vorn::ipc::command_table()) {
    bool has_value = false;
    for (const auto& p : c.params) has_value |= p.what == vorn::ipc::ParamInfo::What::Value;
    // A command with no value argument would accept the bytes payload and run its body, as
    // project_list does in the test above.
    if (!has_value) continue;
    input += json{{"id", ++id}, {"cmd", c.name}, {"bytes", "AQI="}}.dump() + "\n";
  }
  // Guards against a table that is empty or cut short, with which the loop would prove little.
  EXPECT_GT(id, 100);
  for (int i = 0; i < 50; ++i) {
    input += json{{"id", ++id}, {"cmd", "project_create"}, {"bytes", ""}}.dump() + "\n";
  }
  auto out = run(input, {"--concurrent"});
  EXPECT_TRUE(out.status.success());
  auto a = answers(out.stdout_bytes);
  // With --concurrent the order is open, so the answers are counted by id: a lost one makes the
  // map smaller than `id`.
  EXPECT_EQ(a.size(), static_cast<std::size_t>(id));
  for (const auto& [k, v] : a) {
    ASSERT_TRUE(v.contains("err")) << v.dump();
    // An error is expected for each call, but "not found" would mean that the dispatcher does not
    // know a name from its own table.
    EXPECT_EQ(v["err"].get<std::string>().find("not found"), std::string::npos) << v.dump();
  }
}

TEST_F(VornIpc, ListsTheCommandsWithoutABody) {
  auto out = run("", {"--list-unimplemented"});
  EXPECT_TRUE(out.status.success());
  std::istringstream in(out.stdout_bytes);
  std::string name;
  std::set<std::string> names;
  while (std::getline(in, name)) {
    EXPECT_NE(vorn::ipc::find_command(name), nullptr) << name;
    EXPECT_FALSE(vorn::ipc::find_command(name)->implemented) << name;
    // The set drops repeated names. As each name was found to be unimplemented, an equal size
    // below means that the program and the library list the same commands.
    names.insert(name);
  }
  // An upper bound: the test fails when more commands than this are without a body, and needs no
  // change when there are fewer.
  EXPECT_LE(names.size(), 157u);
  EXPECT_EQ(names.size(), vorn::ipc::unimplemented_commands().size());
  EXPECT_EQ(names.count("get_startup_recovery_state"), 0u);

  auto bad = run("", {"--bogus"});
  // An unknown option ends the program with 2, so it can be told from a normal run, which ends
  // with 0.
  EXPECT_EQ(bad.status.exit_code(), 2);
}

namespace {

// The payload is a string that holds JSON text, not an object. The text is kept raw because one
// test below pastes it into a request as it stands.
constexpr const char* kEvent =
    R"({"ts_ms":5,"project_id":"p1","mission_id":"m1","actor":"ui","type":"mission.created","payload":"{}"})";

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reads one line from `fd` within `timeout`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Takes one byte at a time, so nothing after the newline is removed from the pipe and a later
  // call can go on from there. At the end of the stream an unfinished line is dropped and the
  // result is empty.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in steps of 100 ms so that the deadline is looked at again; a failed or interrupted
    // poll is simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

TEST_F(VornIpc, RunsTheSetUpHookSoTheJournalAndTheProjectRegistryLiveAcrossRuns) {
  const fs::path project = home_ / "work" / "site";
  fs::create_directories(project);
  // Without --concurrent the calls run in this order, which the numbers expected below depend on.
  std::string first =
      json{{"id", 1}, {"cmd", "journal_emit"}, {"args", {{"event", json::parse(kEvent)}}}}.dump() + "\n" +
      json{{"id", 2}, {"cmd", "journal_emit"}, {"args", {{"event", json::parse(kEvent)}}}}.dump() + "\n" +
      json{{"id", 3}, {"cmd", "project_register"}, {"args", {{"path", project.string()}}}}.dump() + "\n";
  auto out = run(first);
  ASSERT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
  auto a = answers(out.stdout_bytes);
  // The answer to an emit is the event's number in the journal, counted from 1.
  EXPECT_EQ(a["1"], json({{"id", 1}, {"ok", 1}})) << out.stdout_bytes;
  EXPECT_EQ(a["2"], json({{"id", 2}, {"ok", 2}}));
  ASSERT_TRUE(a["3"].contains("ok")) << a["3"];
  // The orderly end removed the crash marker the start armed.
  EXPECT_TRUE(fs::exists(profile()));
  EXPECT_FALSE(fs::exists(marker()));

  // The next run restores the registry and keeps counting in the same journal
  // (the registration journaled the third event).
  json listed = call_alone("project_list");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  // The path is searched for in the dumped text, so the check does not depend on the shape of a
  // project record.
  EXPECT_NE(listed["ok"].dump().find(project.string()), std::string::npos) << listed;
  // A journal started afresh would answer 1 here.
  EXPECT_EQ(call_alone("journal_emit", {{"event", json::parse(kEvent)}}), json({{"id", 1}, {"ok", 4}}));

  // Without the start-up nothing of it is there.
  auto bare = run(json{{"id", 1}, {"cmd", "journal_emit"}, {"args", {{"event", json::parse(kEvent)}}}}.dump() + "\n",
                  {"--bare"});
  // A call that fails does not change the exit status; the error is in the answer alone.
  EXPECT_TRUE(bare.status.success());
  EXPECT_EQ(answers(bare.stdout_bytes)["1"]["err"],
            "state `state` (vorn::commands::journal::JournalState) of command `journal_emit` is not managed");
}

TEST_F(VornIpc, SegvLeavesTheCrashMarkerAndTheNextRunRecovers) {
  vorn::platform::SpawnOptions o;
  o.argv = {kHarness};
  o.cwd = home_.string();
  o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  // Nobody reads the child's stderr here, so it is discarded.
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // Has to stay open until the child is dead: closing it is the end of the input, and the orderly
  // exit that follows would remove the marker this test needs.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  // The answer comes while the input stays open: nothing waits in a buffer.
  std::string request = "{\"id\":1,\"cmd\":\"get_startup_recovery_state\"}\n";
  ASSERT_EQ(::write(in.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Waiting for this answer also makes sure the start-up is done and the marker armed before the
  // checks and the signal below.
  EXPECT_EQ(read_line(out.get(), std::chrono::seconds(30)), R"({"id":1,"ok":{"state":"clean","consecutive":0}})");
  ASSERT_TRUE(fs::exists(marker()));
  // Armed means present but empty; the text is written when the crash happens.
  EXPECT_EQ(fs::file_size(marker()), 0u);

  ASSERT_TRUE(child->signal(SIGSEGV));
  auto st = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(st);
  // After writing the marker the process must still die of the signal, so that whoever started it
  // sees a crash and not an exit code.
  EXPECT_EQ(st->signal, SIGSEGV) << st->describe();
  std::string line = read_file_text(marker());
  // Ten digits are a time in whole seconds; milliseconds would need thirteen. The whole line has
  // to match, including its newline.
  EXPECT_TRUE(std::regex_match(line, std::regex("ts=[0-9]{10} code=C0000005\n"))) << line;

  // This run finds the marker with its text, reports the one crash before it, and then ends
  // normally, which removes the marker again.
  EXPECT_EQ(call_alone("get_startup_recovery_state"),
            json::parse(R"({"id":1,"ok":{"state":"recovered","consecutive":1}})"));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(VornIpc, MigratesAnOldRoamingProfileAndLeavesTheMarker) {
  // The old roaming data lies under r, while the report on its move is looked for in profile(),
  // which is under l.
  const fs::path old_roaming = home_ / "r" / "com.vorn.dev";
  vorn::test::write_file_text(old_roaming / "brain-config.json", "{\"a\":1}");
  EXPECT_TRUE(call_alone("get_startup_recovery_state").contains("ok"));
  std::string report = read_file_text(profile() / ".migrated-from-com.vorn.dev");
  EXPECT_NE(report.find("brain-config.json: Copied"), std::string::npos) << report;
  EXPECT_EQ(read_file_text(home_ / "r" / "com.vorn.app" / "brain-config.json"), "{\"a\":1}");
  // The migration copies and does not move: the old file has to be there afterwards.
  EXPECT_TRUE(fs::exists(old_roaming / "brain-config.json"));
}

TEST_F(VornIpc, RefusesRequestsNestedTooDeeplyAndGoesOn) {
  // Levels are counted over the whole request, so the request object and the args object take two
  // of the 512. Call 5 has 2 + 511 = 513 and is refused, one more than call 4.
  const std::string too_deep = "invalid request: nested deeper than 512 levels";
  std::string input =
      R"({"id":1,"cmd":"read_file","args":{"path":)" + nested_arrays(80000) + "}}\n" +
      R"({"id":)" + nested_arrays(80000) + R"(,"cmd":"read_file"})" + "\n" +
      // The id is read up to where the nesting goes too deep.
      R"({"cmd":"read_file","id":3,"args":[)" + nested_arrays(600) + "]}\n" +
      // 512 levels in all (the request, its arguments, 510 arrays): read.
      R"({"id":4,"cmd":"read_file","args":{"path":)" + nested_arrays(510) + "}}\n" +
      R"({"id":5,"cmd":"read_file","args":{"path":)" + nested_arrays(511) + "}}\n" +
      // Brackets inside a string are text.
      R"({"id":6,"cmd":"read_file","args":{"path":")" + std::string(80000, '[') + R"(\"{"}})" + "\n" +
      R"({"id":7,"cmd":"get_startup_recovery_state"})" + "\n";
  // The limit has to hold with and without the program's start-up, so both modes get the same
  // input.
  for (std::vector<std::string> mode : {std::vector<std::string>{}, std::vector<std::string>{"--bare"}}) {
    SCOPED_TRACE(mode.empty() ? "program" : "bare");
    auto out = run(input, mode);
    EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
    auto a = answers(out.stdout_bytes);
    EXPECT_EQ(a["1"]["err"], too_deep);
    // In the second line the id itself is what nests too deeply, so it cannot be given back and
    // the answer carries null.
    EXPECT_EQ(a["null"]["err"], too_deep);
    EXPECT_EQ(a["3"]["err"], too_deep);
    // rfind with position 0 tests for a prefix. Call 4 got past the depth check and fails later,
    // because its path is an array and not a string.
    EXPECT_EQ(a["4"]["err"].get<std::string>().rfind("invalid args `path` for command `read_file`: invalid type", 0),
              0u)
        << a["4"];
    EXPECT_EQ(a["5"]["err"], too_deep);
    ASSERT_TRUE(a["6"].contains("err"));
    // The error is expected to come from reading the file, not from the depth check. The escaped
    // quote in the path must not end the string, or the brace after it would count as a level.
    EXPECT_EQ(a["6"]["err"].get<std::string>().find("invalid request"), std::string::npos) << a["6"];
    EXPECT_TRUE(a["7"].contains("ok")) << a["7"];
    // Seven lines, seven answers: a refused line is used up as a whole and its rest is not taken
    // for another request.
    EXPECT_EQ(a.size(), 7u);
  }
}

TEST_F(VornIpc, ARequestThatIsNotUtf8KeepsItsId) {
  const std::string not_utf8 = "invalid request: not valid UTF-8";
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the b would become part of it.
  std::string input = "{\"id\":7,\"cmd\":\"read_file\",\"args\":{\"path\":\"a\xff" "b\"}}\n"
                      // The id after the fault is read as well.
                      "{\"cmd\":\"read_\xc3\",\"id\":\"k\"}\n"
                      "not json \xfe\n"
                      "{\"id\":8,\"cmd\":\"get_startup_recovery_state\"}\n";
  auto out = run(input);
  EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
  auto a = answers(out.stdout_bytes);  // every line is JSON
  // The whole answer is compared, so it may hold nothing besides the id and the error.
  EXPECT_EQ(a["7"], json({{"id", 7}, {"err", not_utf8}}));
  EXPECT_EQ(a["\"k\""], json({{"id", "k"}, {"err", not_utf8}}));
  // The encoding is checked before the syntax: this line is not JSON either, but unlike in the
  // first test the UTF-8 error is reported.
  EXPECT_EQ(a["null"], json({{"id", nullptr}, {"err", not_utf8}}));
  EXPECT_TRUE(a["8"].contains("ok"));
}

TEST_F(VornIpc, ARecordWithAKeyGivenTwiceIsRefusedAndNothingIsStored) {
  // Written by hand: a JSON library would keep one of the two keys.
  const std::string twice =
      R"({"ts_ms":5,"ts_ms":6,"project_id":"p1","mission_id":"m1","actor":"ui","type":"mission.created","payload":"{}"})";
  // A repeated key inside a list element, to show that the check reaches nested records and not
  // just the argument itself.
  const std::string team_twice = R"({"slug":"a","name":"A","visibility":"org","name":"B"})";
  std::string input =
      R"({"id":1,"cmd":"journal_emit","args":{"event":)" + twice + "}}\n" +
      R"({"id":2,"cmd":"journal_emit_batch","args":{"events":[)" + std::string(kEvent) + "," + twice + "]}}\n" +
      R"({"id":3,"cmd":"agent_run","args":{"req":{"id":"m1","worktreePath":"/w","tool":"claude","model":"x","task":"t","task":"u"}}})" +
      "\n" +
      R"({"id":4,"cmd":"teams_write_org_context","args":{"payload":{"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":false,"teams":[)" +
      team_twice + R"(],"depts":[]}}})" + "\n" +
      // A key the record does not know may come twice; so may an argument, whose last value is read.
      R"({"id":5,"cmd":"journal_emit","args":{"event":{"ts_ms":7,"x":1,"x":2,"project_id":"p1","actor":"ui","type":"t","payload":"{}"}}})" +
      "\n" +
      R"({"id":6,"cmd":"journal_since","args":{"sinceMs":8,"sinceMs":0}})" + "\n";
  auto out = run(input);
  ASSERT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
  auto a = answers(out.stdout_bytes);
  EXPECT_EQ(a["1"]["err"], "invalid args `event` for command `journal_emit`: duplicate field `ts_ms`") << a["1"];
  // The first event of the batch is good and the second is not; the whole batch is refused, so the
  // good one must not be stored either.
  EXPECT_EQ(a["2"]["err"], "invalid args `events` for command `journal_emit_batch`: duplicate field `ts_ms`") << a["2"];
  EXPECT_EQ(a["3"]["err"], "invalid args `req` for command `agent_run`: duplicate field `task`") << a["3"];
  EXPECT_EQ(a["4"]["err"], "invalid args `payload` for command `teams_write_org_context`: duplicate field `name`")
      << a["4"];
  // Number 1 shows that the journal was still empty after the four refused calls.
  EXPECT_EQ(a["5"], json({{"id", 5}, {"ok", 1}})) << a["5"];
  // Only the event of call 5 was stored (the batch stored nothing).
  ASSERT_TRUE(a["6"].contains("ok")) << a["6"];
  // The last sinceMs, 0, is the one in force; with the first, 8, the event at 7 would be too old
  // to be listed.
  ASSERT_EQ(a["6"]["ok"].size(), 1u) << a["6"];
  EXPECT_EQ(a["6"]["ok"][0]["ts_ms"], 7) << a["6"];
}

TEST_F(VornIpc, LeavesTheUsersDesktopEntriesAlone) {
  const fs::path entry = home_ / "d" / "applications" / "com.vorn.app.desktop";
  const fs::path list = home_ / "c" / "mimeapps.list";
  // A fresh home gets none.
  EXPECT_TRUE(call_alone("get_startup_recovery_state").contains("ok"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(list));
  // Not even the folder for the entries may be created.
  EXPECT_FALSE(fs::exists(entry.parent_path()));

  // The installed program's registration stays as it was.
  const std::string entry_text =
      "[Desktop Entry]\nType=Application\nName=Vorn\nExec=/opt/vorn/vorn-studio %u\n"
      "MimeType=x-scheme-handler/vorn;\n";
  const std::string list_text = "[Default Applications]\nx-scheme-handler/vorn=com.vorn.app.desktop\n";
  // Both files are in place before the next run, which must leave them the same byte for byte.
  vorn::test::write_file_text(entry, entry_text);
  vorn::test::write_file_text(list, list_text);
  EXPECT_TRUE(call_alone("get_startup_recovery_state").contains("ok"));
  EXPECT_EQ(read_file_text(entry), entry_text);
  EXPECT_EQ(read_file_text(list), list_text);
}

// Opening a FIFO for reading blocks until someone writes to it, so a copy that treated it as a
// file would hang until the time limit in run().
TEST_F(VornIpc, MigrationPassesOverFifosSocketsAndLinksToThem) {
  const fs::path old_app = home_ / "l" / "com.vorn.dev" / "vorn";
  vorn::test::write_file_text(old_app / "teams" / "data.json", "{}");
  ASSERT_EQ(::mkfifo((old_app / "pipe").c_str(), 0600), 0);
  // Reaches the same FIFO through a link, for a copy that looks at the link's target.
  fs::create_symlink(old_app / "pipe", old_app / "teams" / "to-pipe");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (old_app / "sock").string();
  // sun_path is a small fixed array; being strictly shorter leaves room for the final zero that
  // strcpy writes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding creates the socket file, and it stays in the folder after the descriptor is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  // Answers (the copy never waits on the FIFO) and starts normally.
  EXPECT_TRUE(call_alone("get_startup_recovery_state").contains("ok"));
  std::string report = read_file_text(profile() / ".migrated-from-com.vorn.dev");
  // The newlines on both sides make this a match of a whole report line: the folder counts as
  // copied although some entries in it were skipped.
  EXPECT_NE(report.find("\nvorn: Copied\n"), std::string::npos) << report;
  EXPECT_EQ(read_file_text(profile() / "vorn" / "teams" / "data.json"), "{}");
  for (const char* gone : {"pipe", "sock", "teams/to-pipe"}) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a copied to-pipe would be noticed even if its
    // target did not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile() / "vorn" / gone, ec))) << gone;
  }
  const std::string log = read_file_text(profile() / "logs" / "vorn-studio.log");
  // The link is logged under its own path but with the kind of its target, FIFO.
  for (const auto& [path, kind] : {std::pair{old_app / "pipe", "FIFO"}, std::pair{old_app / "sock", "socket"},
                                   std::pair{old_app / "teams" / "to-pipe", "FIFO"}}) {
    EXPECT_NE(log.find("profile migration: skipped '" + path.string() + "' \u2014 a " + kind +
                       ", not a regular file, folder or link"),
              std::string::npos)
        << path << "\n" << log;
  }
}
