// test-labels: integ
// Note capture: the article, the note ids and slugs, and the store run
// against a stand-in engine (its faults) and the real engine.
#include "commands/brain/knowledge/capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace kn = vorn::commands::brain::knowledge;
namespace cfg = vorn::commands::brain::config;
using vorn::ipc::records::CaptureEvent;
using vorn::ipc::records::InsightPayload;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The fixed time, uuid and project root that every article in these tests is built from. The date
// part 2025-01-31 and the first four characters of the uuid, abcd, come back in the article id.
// The root is the fallback for an event without its own working folder.
const kn::CaptureContext kCtx{"2025-01-31T10:20:30Z", "abcd1234-5678-4abc-8def-0123456789ab", "/home/dev/root"};

// Sets just the three required fields and leaves the optional ones as they are by default, so a
// test shows plainly which optional field it is about.
CaptureEvent event(std::string kind, std::string title, std::string text) {
  CaptureEvent e;
  e.kind = std::move(kind);
  e.title = std::move(title);
  e.text = std::move(text);
  return e;
}

// The attribute lines of the article element, joined.
std::string head_of(const std::string& article) { return article.substr(0, article.find("\n\n")); }

// A 40-character string in the shape of an access token. The redaction test puts it into several
// fields and expects to find it in none of the output.
const std::string kGhp = std::string("gh") + "p_" + std::string(36, 'Z');

}  // namespace

// Compares the whole article byte by byte, so the order of the attributes, the indentation and the
// blank lines are part of the contract. A new attribute in the builder has to be added here at its
// exact place.
TEST(NoteArticle, GoldenFullEvent) {
  CaptureEvent e = event("decision", "Use <b> & \"quotes\"", "line one\nline two");
  e.tags = std::vector<std::string>{"auth", "ui"};
  e.files = std::vector<std::string>{"src/a.ts", "b<c>.md"};
  e.author = "Ann";
  e.author_id = "u1";
  e.org_id = "o1";
  e.dept = "eng";
  e.item_kind = "rule";
  e.about = "login";
  e.project = "vorn";
  // The event's own folder wins over the root in kCtx. The topic comes from the same path: the
  // last part, src, is passed over and "My App" becomes my-app.
  e.cwd = "/home/dev/My App/src";
  // The first insight is actionable and has a suggestion, the second has neither, so the output
  // shows both shapes of a block. The confidence follows the kind: 0.8 for test_insight, 0.6 for
  // the unlisted kind "other". The titles t and t2 appear nowhere in the result.
  e.insights = std::vector<InsightPayload>{{"test_insight", "t", "d1", true, "s1"}, {"other", "t2", "d2", false, std::nullopt}};
  // Leaves no trace in the expected article. The choice travels to the engine as a flag of the
  // store command instead.
  e.upsert_if_richer = true;
  const std::string expected =
      "<article id=\"use-b-quotes-2025-01-31-abcd\"\n"
      "         data-cortesa-version=\"0.1.0\"\n"
      "         data-cortesa-created=\"2025-01-31T10:20:30Z\"\n"
      "         data-cortesa-updated=\"2025-01-31T10:20:30Z\"\n"
      "         data-cortesa-type=\"decision\"\n"
      "         data-cortesa-source=\"vorn-studio:capture\"\n"
      "         data-cortesa-tier=\"working\"\n"
      "         data-cortesa-importance=\"0.6\"\n"
      "         data-cortesa-tags=\"auth ui\"\n"
      "         data-cortesa-cwd=\"/home/dev/My App/src\"\n"
      "         data-cortesa-topic=\"my-app\"\n"
      "         data-cortesa-author=\"Ann\"\n"
      "         data-cortesa-author-id=\"u1\"\n"
      "         data-cortesa-org-id=\"o1\"\n"
      "         data-cortesa-dept=\"eng\"\n"
      "         data-cortesa-kind=\"rule\"\n"
      "         data-cortesa-about=\"login\"\n"
      "         data-cortesa-project=\"vorn\">\n"
      "\n"
      "  <h2>Use &lt;b&gt; &amp; &quot;quotes&quot;</h2>\n"
      "\n"
      "  <p data-cortesa-fact data-cortesa-confidence=\"1.0\" data-cortesa-extracted-by=\"human\" "
      "data-cortesa-author=\"Ann\" data-cortesa-created=\"2025-01-31T10:20:30Z\">\n"
      "    line one\n"
      "line two\n"
      "  </p>\n"
      "  <ul>\n"
      "    <li data-cortesa-fact data-cortesa-extracted-by=\"human\"><code>src/a.ts</code></li>\n"
      "    <li data-cortesa-fact data-cortesa-extracted-by=\"human\"><code>b&lt;c&gt;.md</code></li>\n"
      "</ul>\n"
      "  <section data-cortesa-learning>\n"
      "  <div data-cortesa-insight data-cortesa-insight-kind=\"test_insight\" data-cortesa-confidence=\"0.8\" "
      "data-cortesa-actionable=\"true\">\n"
      "    <p data-cortesa-fact data-cortesa-extracted-by=\"agent\">d1</p>\n"
      "    <p data-cortesa-suggestion data-cortesa-extracted-by=\"agent\">s1</p>\n"
      "  </div>\n"
      "  <div data-cortesa-insight data-cortesa-insight-kind=\"other\" data-cortesa-confidence=\"0.6\">\n"
      "    <p data-cortesa-fact data-cortesa-extracted-by=\"agent\">d2</p>\n"
      "  </div>\n"
      "</section>\n"
      "</article>\n";
  EXPECT_EQ(kn::build_note_article(e, kCtx), expected);
}

// Works from the smallest article outwards: first the exact minimal text, then a table of single
// attribute rules, then the author, the empty lists and the insight blocks.
TEST(NoteArticle, MinimalEventAndTheAttributeRules) {
  // Only the three required fields, no project: no cwd, topic, space or author.
  kn::CaptureContext no_root = kCtx;
  // With the root left in place, it would supply both the cwd and the topic attribute, as the
  // table below shows for an event without a folder.
  no_root.project_root.clear();
  auto minimal = kn::build_note_article(event("note", "T", "x"), no_root);
  EXPECT_EQ(minimal,
            "<article id=\"t-2025-01-31-abcd\"\n"
            "         data-cortesa-version=\"0.1.0\"\n"
            "         data-cortesa-created=\"2025-01-31T10:20:30Z\"\n"
            "         data-cortesa-updated=\"2025-01-31T10:20:30Z\"\n"
            "         data-cortesa-type=\"episodic\"\n"
            "         data-cortesa-source=\"vorn-studio:capture\"\n"
            "         data-cortesa-tier=\"working\"\n"
            "         data-cortesa-importance=\"0.6\"\n"
            "         data-cortesa-tags=\"\">\n"
            "\n"
            "  <h2>T</h2>\n"
            "\n"
            "  <p data-cortesa-fact data-cortesa-confidence=\"1.0\" data-cortesa-extracted-by=\"human\">\n"
            "    x\n"
            "  </p>\n"
            "</article>\n");

  // One row is one rule: an event, a text that proves the rule, and a text that would break it. An
  // empty string switches its check off.
  struct Case {
    const char* name;
    CaptureEvent e;
    const char* present;  // a text the head must hold, or ""
    const char* absent;   // a text the head must not hold, or ""
  };
  // Takes the event by value, lets the row change its own copy and returns it, so that rows cannot
  // affect one another.
  auto with = [](CaptureEvent e, auto set) {
    set(e);
    return e;
  };
  // Kinds and spaces are matched by exact case: commit is procedural, while Commit falls back to
  // episodic. A space that is not recognised is dropped and the kind decides, so "Code" on an edit
  // gives code and on a note gives no attribute. An empty source is kept as given, but an empty
  // topic or author counts as missing.
  const std::vector<Case> cases = {
      {"commit is procedural", event("commit", "t", "x"), "data-cortesa-type=\"procedural\"", ""},
      {"Commit is episodic", event("Commit", "t", "x"), "data-cortesa-type=\"episodic\"", ""},
      {"learning", event("learning", "t", "x"), "data-cortesa-type=\"learning\"", ""},
      {"empty source is written empty", with(event("k", "t", "x"), [](auto& e) { e.source = ""; }),
       "data-cortesa-source=\"\"", "vorn-studio:capture"},
      {"tags joined", with(event("k", "t", "x"), [](auto& e) { e.tags = std::vector<std::string>{"a", "b c"}; }),
       "data-cortesa-tags=\"a b c\"", ""},
      {"root is the working folder and its topic", event("k", "t", "x"), "data-cortesa-cwd=\"/home/dev/root\"\n"
       "         data-cortesa-topic=\"root\"", ""},
      {"given topic wins", with(event("k", "t", "x"), [](auto& e) { e.topic = "mine"; }), "data-cortesa-topic=\"mine\"", ""},
      {"empty topic is derived", with(event("k", "t", "x"), [](auto& e) { e.topic = ""; }), "data-cortesa-topic=\"root\"", ""},
      {"space topical", with(event("note", "t", "x"), [](auto& e) { e.space = "topical"; }),
       "data-cortesa-space=\"topical\"", ""},
      {"space Code is not taken; edit gives code", with(event("edit", "t", "x"), [](auto& e) { e.space = "Code"; }),
       "data-cortesa-space=\"code\"", "Code"},
      {"agent gives code", event("agent", "t", "x"), "data-cortesa-space=\"code\"", ""},
      {"note gives no space", with(event("note", "t", "x"), [](auto& e) { e.space = "Code"; }), "",
       "data-cortesa-space"},
      {"empty author writes none", with(event("k", "t", "x"), [](auto& e) { e.author = ""; }), "", "author"},
  };
  for (const Case& c : cases) {
    const std::string article = kn::build_note_article(c.e, kCtx);
    // Only the part before the first blank line is searched, so a match in the heading or the body
    // cannot satisfy a rule about attributes.
    if (*c.present) EXPECT_NE(head_of(article).find(c.present), std::string::npos) << c.name << "\n" << article;
    // This one searches the whole article. An empty author, for example, must leave no author
    // attribute on the fact paragraph either.
    if (*c.absent) EXPECT_EQ(article.find(c.absent), std::string::npos) << c.name << "\n" << article;
  }

  // An author writes the attribute of the article and both of the fact paragraph.
  auto authored = kn::build_note_article(with(event("k", "t", "x"), [](auto& e) { e.author = "Bo"; }), kCtx);
  // The attributes are matched as one run of text, which also fixes their order. Without an author
  // the paragraph carries no creation time either, as the minimal article shows.
  EXPECT_NE(authored.find("data-cortesa-extracted-by=\"human\" data-cortesa-author=\"Bo\" "
                          "data-cortesa-created=\"2025-01-31T10:20:30Z\">"),
            std::string::npos);
  // Empty lists write no list and no section.
  auto empty_lists = kn::build_note_article(with(event("k", "t", "x"),
                                                 [](auto& e) {
                                                   // Lists that are set but empty, which is a different
                                                   // state from lists that were never set. Both have to
                                                   // give the same article, with no empty wrapper
                                                   // elements.
                                                   e.files = std::vector<std::string>{};
                                                   e.insights = std::vector<InsightPayload>{};
                                                 }),
                                            kCtx);
  EXPECT_EQ(empty_lists.find("<ul>"), std::string::npos);
  EXPECT_EQ(empty_lists.find("<section"), std::string::npos);
  // A brain adaptation, actionable, without a suggestion.
  EXPECT_EQ(kn::render_insight_blocks({{"brain_adaptation", "t", "d", true, std::nullopt}}),
            "  <div data-cortesa-insight data-cortesa-insight-kind=\"brain_adaptation\" data-cortesa-confidence=\"0.95\" "
            "data-cortesa-actionable=\"true\">\n"
            "    <p data-cortesa-fact data-cortesa-extracted-by=\"agent\">d</p>\n"
            "  </div>\n");
  // The remaining confidences by kind. Test_insight with a capital T does not match test_insight
  // (0.8) and gets the fallback of 0.6, so the lookup depends on case.
  for (auto [kind, conf] : std::vector<std::pair<std::string, std::string>>{{"success_pattern", "0.9"},
                                                                            {"failure_pattern", "0.7"},
                                                                            {"security_insight", "0.85"},
                                                                            {"performance_insight", "0.75"},
                                                                            {"Test_insight", "0.6"}}) {
    EXPECT_NE(kn::render_insight_blocks({{kind, "t", "d", false, ""}}).find("data-cortesa-confidence=\"" + conf + "\""),
              std::string::npos)
        << kind;
  }
  // An empty suggestion is treated like a missing one and writes no paragraph.
  EXPECT_EQ(kn::render_insight_blocks({{"k", "t", "d", false, ""}}).find("suggestion"), std::string::npos);
}

// Puts a secret into the title, text, tags, files, insights, author, about and working folder.
// Each of these reaches the article by its own path in the builder, so a new free-text field needs
// a line here as well.
TEST(NoteArticle, EveryFreeTextIsRedactedBeforeItIsWritten) {
  CaptureEvent e = event("note", "Use " + kGhp, "PASSWORD=x y");
  e.tags = std::vector<std::string>{"t", kGhp};
  e.files = std::vector<std::string>{"cfg/" + kGhp + ".env"};
  e.insights = std::vector<InsightPayload>{{"k", "title", "secret: s3 ok", false, "api_key=abc now"}};
  e.author = kGhp;
  e.about = "password=hunter2";
  e.cwd = "/w/" + kGhp;
  const std::string article = kn::build_note_article(e, kCtx);
  // The absence checks cover the whole article, including values derived from a field, such as a
  // topic taken from the working folder.
  EXPECT_EQ(article.find(kGhp), std::string::npos) << article;
  EXPECT_EQ(article.find("hunter2"), std::string::npos) << article;
  EXPECT_NE(article.find("<h2>Use [REDACTED]</h2>"), std::string::npos);
  // Only the secret is replaced and the words around it stay: "PASSWORD=x y" becomes "[REDACTED]
  // y", so the name before the equals sign goes together with its value.
  EXPECT_NE(article.find("    [REDACTED] y\n"), std::string::npos);
  // The id is made from the title after redaction: "Use [REDACTED]" folds to use-redacted. An id
  // made from the raw title would carry the token into the note's name.
  EXPECT_NE(article.find("<article id=\"use-redacted-2025-01-31-abcd\""), std::string::npos);
  EXPECT_NE(article.find(">[REDACTED] ok</p>"), std::string::npos);
  EXPECT_NE(article.find(">[REDACTED] now</p>"), std::string::npos);
}

// An id is the folded title, the date and four characters of the uuid, joined by hyphens and held
// to 80 bytes. The cases move the cut through each of these parts in turn.
TEST(NoteIds, FromTheTitleDateAndUuidOrTheStableId) {
  const std::string uuid = vorn::uuid_v4();
  auto id = kn::capture_note_id(event("k", "Fix Login Page", "x"), "Fix Login Page", "2025-01-31", uuid);
  EXPECT_TRUE(std::regex_match(id, std::regex("^fix-login-page-2025-01-31-[0-9a-f]{4}$"))) << id;
  // The suffix is the start of the uuid that was passed in, not a fresh random value, so the same
  // inputs give the same id.
  EXPECT_EQ(id.substr(id.size() - 4), uuid.substr(0, 4));

  // A title of 100 letters: its first 80, lower case; no date, no suffix.
  const std::string hundred(100, 'Q');
  // The title alone fills the 80 bytes, so nothing of the date or the uuid is left to tell two
  // such notes apart.
  EXPECT_EQ(kn::capture_note_id(event("k", hundred, "x"), hundred, "2025-01-31", uuid), std::string(80, 'q'));
  // A base of 78 bytes keeps the hyphen and one hexadecimal digit.
  const std::string title67(67, 'a');  // 67 + "-2025-01-31" = 78
  // With 78 bytes used, two remain: the hyphen and the f of f00d.
  auto id78 = kn::capture_note_id(event("k", title67, "x"), title67, "2025-01-31", "f00d");
  EXPECT_EQ(id78, title67 + "-2025-01-31-f");
  EXPECT_EQ(id78.size(), 80u);
  // Two-byte letters: cut on a whole letter, at most 80 bytes.
  std::string cyrillic;
  // Sixty letters of two bytes make 120 bytes. The limit counts bytes and not letters, so 40
  // letters remain.
  for (int i = 0; i < 60; ++i) cyrillic += "\xD0\xB6";  // "ж"
  auto cut = kn::capture_note_id(event("k", cyrillic, "x"), cyrillic, "2025-01-31", uuid);
  EXPECT_EQ(cut.size(), 80u);
  EXPECT_EQ(cut, cyrillic.substr(0, 80));
  // Punctuation folds to single hyphens, none at the ends.
  EXPECT_EQ(kn::capture_note_id(event("k", "  --Hello,  World!--", "x"), "  --Hello,  World!--", "2025-01-31", "beef"),
            "hello-world-2025-01-31-beef");

  // Runs the same event with different stable ids. The title, date and uuid stay fixed, so the
  // fallback id is title-2025-01-31-beef throughout.
  auto stable = [&](std::optional<std::string> s) {
    CaptureEvent e = event("k", "Title", "x");
    e.stable_id = std::move(s);
    return kn::capture_note_id(e, "Title", "2025-01-31", "beef");
  };
  // A stable id keeps its capitals and gets neither date nor suffix, which lets a later capture
  // produce the same id again. The space and the underscore both become hyphens.
  EXPECT_EQ(stable("My Note_1"), "My-Note-1");
  // A stable id made only of punctuation folds to an empty id and does not fall back to the title.
  // Only an empty or unset stable id does that.
  EXPECT_EQ(stable("!!! ---"), "");
  EXPECT_EQ(stable(""), "title-2025-01-31-beef");
  EXPECT_EQ(stable(std::nullopt), "title-2025-01-31-beef");
  EXPECT_EQ(stable(std::string(90, 'X')), std::string(80, 'X'));
}

// The slug is the last path part that is not a general folder name, with either kind of slash
// accepted. code gives way to work and APP to dev, whatever their case, but src stays when it is
// the only part. Letters outside ASCII are kept in lower case, and the underscore stays, unlike in
// a stable id. The cut to 64 comes last, so 63 letters and "-b" keep a hyphen at the end.
TEST(NoteIds, ProjectSlugFromPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\dev\\Projects\\My App\\src", "my-app"},
      {"D:\\work\\code", "work"},
      {"src", "src"},
      {"C:\\", "c"},
      {"", ""},
      {"///", ""},
      {"/home/dev/Proj_One/", "proj_one"},
      {"/home/dev/APP", "dev"},
      {"/srv/Über Café (2)", "über-café-2"},
      {"/x/" + std::string(70, 'a') + "-b", std::string(64, 'a')},
      {"/x/" + std::string(63, 'a') + "-b", std::string(63, 'a') + "-"},
  };
  for (const auto& [path, slug] : cases) EXPECT_EQ(kn::project_slug_from_path(path), slug) << path;
}

namespace {

class CaptureStore : public vorn::test::NoLeftoverProcesses {
 protected:
  // The shell takes the place of node and the fake script that of the engine's script, so the
  // store builds and runs its command in the usual way.
  cfg::BrainBins standin() const { return {"/bin/sh", vorn::test::fake_path("fake_vornbrain.sh")}; }
  std::string brain() const { return (tmp_.path / "brain").string(); }
  fs::path fake_dir() const { return tmp_.path / "brain" / ".fake"; }
  void script(const std::string& verb, const std::string& action) { write_file_text(fake_dir() / verb, action + "\n"); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file_text(fake_dir() / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The application's store slots, as the command takes them.
  vorn::limits::SlotLimiter& store_slots() const { return kn::capture_store_slots(app_)->limiter; }

  TempDir tmp_;
  vorn::AppHandle app_{std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {}};
};

}  // namespace

TEST_F(CaptureStore, PipesTheArticleAndAnswersTheTrimmedOutput) {
  // The spaces around the JSON are there to be trimmed. The answer below must come back without
  // them.
  script("store", "print   {\"id\":\"n1\"}  ");
  auto r = kn::run_capture_store(standin(), brain(), "<article id=\"n1\">\n</article>\n", false, store_slots());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"id\":\"n1\"}");
  auto c = calls();
  ASSERT_FALSE(c.empty());
  // The text before " |" is the full argument list, so this also proves that no upsert flag was
  // sent when the caller passed false.
  EXPECT_EQ(c[0].substr(0, c[0].find(" |")), "store");
  EXPECT_NE(c[0].find("telemetry=0"), std::string::npos);
  // What the engine read is the article, whole.
  bool found = false;
  // This look at the folder comes before the second store, which sends a different article: a file
  // from that run would fail the comparison.
  for (const auto& entry : fs::directory_iterator(fake_dir())) {
    if (entry.path().filename().string().rfind("stdin.", 0) == 0) {
      EXPECT_EQ(read_file_text(entry.path()), "<article id=\"n1\">\n</article>\n");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  auto upsert = kn::run_capture_store(standin(), brain(), "<article id=\"n1\"></article>\n", true, store_slots());
  ASSERT_TRUE(upsert) << upsert.error();
  // The last line belongs to the end of the run and holds no arguments, which is why the flag is
  // then searched for in all lines.
  EXPECT_EQ(calls().back().substr(0, 4), "end ");
  bool saw_flag = false;
  for (const auto& line : calls()) saw_flag |= line.rfind("store --upsert-if-richer |", 0) == 0;
  EXPECT_TRUE(saw_flag);
}

// On failure the error text joins the exit status and what the engine wrote to stderr. The slot
// must come back on this path too, or two failed stores would block every later capture.
TEST_F(CaptureStore, NonZeroExitAnswersTheStatusAndTheTrimmedStderr) {
  script("store", "exit 3 boom");
  auto r = kn::run_capture_store(standin(), brain(), "<article id=\"x\"></article>\n", false, store_slots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "brain_capture: store exited exit code: 3: boom");
  EXPECT_EQ(store_slots().in_use(), 0u);
}

// Only the prefix is compared, because the rest of the message is the reason the start failed.
TEST_F(CaptureStore, AProgramThatCannotStartIsASpawnFailure) {
  auto r = kn::run_capture_store({"/nonexistent/node", "x.js"}, brain(), "a", false, store_slots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("brain_capture: spawn failed: ", 0), 0u) << r.error();
}

// Uses its own limiter and a limit of one second, given as the last argument, against a store that
// would sleep for 300.
TEST_F(CaptureStore, AHungStoreIsKilledWithItsTreeAndFreesItsSlot) {
  script("store", "sleep 300");
  vorn::limits::SlotLimiter slots(2);
  const auto started = std::chrono::steady_clock::now();
  auto r = kn::run_capture_store(standin(), brain(), "<article id=\"x\"></article>\n", false, slots, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "brain_capture: store timed out after 1s");
  // The lower bound shows that the store was really given its second, the upper one that it was
  // killed and not waited out.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, vorn::test::kPatience);  // the store sleeps 300 s
  EXPECT_EQ(slots.in_use(), 0u);
  // The sleeping grandchild went with it (checked again by the fixture).
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(CaptureStore, AThirdCaptureStartsOnlyAfterOneOfTwoEnded) {
  // A store must last long enough for the runs to overlap. With instant runs, the peak of two
  // expected below might not be reached.
  script("store", "sleep 1");
  vorn::limits::SlotLimiter& slots = store_slots();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The threads borrow the limiter, the counter and the fixture, so all of them are joined before
  // anything is checked.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (kn::run_capture_store(standin(), brain(), "<article id=\"x\"></article>\n", false, slots)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // Start and end times of the three runs: never three at once.
  std::vector<std::pair<long long, int>> edges;
  // Turns the record into steps of a count: a start adds one, an end takes one away. The end line
  // is tested first, and its time begins after the ten characters of "end store ".
  for (const auto& line : calls()) {
    if (line.rfind("end store ", 0) == 0) {
      edges.emplace_back(std::stoll(line.substr(10)), -1);
    } else if (auto at = line.find("start="); at != std::string::npos) {
      edges.emplace_back(std::stoll(line.substr(at + 6)), +1);
    }
  }
  ASSERT_EQ(edges.size(), 6u);
  // Pairs sort by time and then by step, so at the same time an end (-1) comes before a start
  // (+1). A store that takes over a slot in that very moment is not counted as a third.
  std::sort(edges.begin(), edges.end());
  int running = 0, most = 0;
  // Keeps a running sum and its peak. Steps of +1, +1, -1, +1, -1, -1 give 1, 2, 1, 2, 1, 0, so
  // the peak is 2. Expecting exactly 2 also catches stores that run one by one.
  for (auto& [t, d] : edges) most = std::max(most, running += d);
  EXPECT_EQ(most, 2);
}

// Follows one note all the way: captured through the project, stored by the real engine, then
// found through the engine's own search over HTTP.
TEST_F(CaptureStore, TheRealEngineFilesTheNoteWhereSearchFindsIt) {
  const fs::path script_path = cfg::dev_brain_script_path();
  if (!fs::exists(script_path)) GTEST_SKIP() << "no development engine at " << script_path;
  const cfg::BrainBins bins{"node", script_path.string()};
  auto init = vorn::commands::brain::sidecar::run_brain_command_with_timeout(
      vorn::commands::brain::sidecar::brain_command(bins, brain(), {"init", "--brain", brain()},
                                                     vorn::commands::brain::sidecar::Telemetry::Off),
      60);
  ASSERT_TRUE(init && init->status.success());

  // The whole capture through the active project's brain.
  const fs::path root = tmp_.path / "proj";
  fs::create_directories(root / ".vornbrain");
  // The capture is given a project and no brain path, so the project folder has to lead to the
  // brain that was just set up.
  fs::create_directory_symlink(brain(), root / ".vornbrain" / "brain");
  vorn::ProjectState project;
  **project.root.lock() = root.string();
  CaptureEvent e = event("learning", "Zanzibar deploy quirk", "the zanzibar deploy needs a warm cache first");
  e.tags = std::vector<std::string>{"deploy"};
  auto stored = kn::brain_capture(project, e, store_slots());
  ASSERT_TRUE(stored) << stored.error();
  auto answer = nlohmann::json::parse(*stored);
  EXPECT_EQ(answer["action"], "created");
  const std::string id = answer["id"];
  // The date is that of the run and the suffix is random, so only their form can be checked. The
  // id itself is kept for comparison with the search result.
  EXPECT_TRUE(std::regex_match(id, std::regex("^zanzibar-deploy-quirk-\\d{4}-\\d{2}-\\d{2}-[0-9a-f]{4}$"))) << id;

  // The search the interface makes: GET /_api/search on the running engine,
  // with its bearer token.
  namespace sc = vorn::commands::brain::sidecar;
  const std::string token = vorn::uuid_v4();
  vorn::platform::SpawnOptions serve =
      sc::brain_command(bins, brain(), cfg::brain_serve_args(0), sc::Telemetry::On);
  // The token reaches the engine through its environment, and the same value goes into the request
  // header below.
  serve.env.emplace_back(cfg::BRAIN_SERVE_TOKEN_ENV, token);
  // The port is not known in advance. The engine announces it in its first line of output, which
  // has to be read through this pipe.
  serve.stdout_mode = vorn::platform::OutputMode::Pipe;
  auto child = vorn::platform::Child::spawn(serve);
  ASSERT_TRUE(child) << child.error();
  // Holds the child from here on, so that an assertion that leaves the test early does not leave
  // the engine running.
  vorn::platform::ChildKillGuard guard(std::move(*child));
  vorn::UniqueFd out = guard.child().take_stdout();
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Collects output until a whole line is there or 30 seconds have passed. The poll waits 200 ms
  // at most, so the deadline is looked at again even when the engine stays silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    // The pipe has closed or failed, so no more text will come. The assertion after the loop then
    // reports whatever was read.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << "serve did not start: " << line;
  // One read may bring more than the first line, so the text is cut at the newline before it is
  // parsed as JSON.
  const int port = nlohmann::json::parse(line.substr(0, line.find('\n')))["listening"]["port"];
  sc::LoopbackRequest request;
  request.port = static_cast<std::uint16_t>(port);
  request.target = "/_api/search?q=zanzibar&top=10";
  request.headers = {sc::bearer_header(token)};
  auto reply = sc::loopback_http(request);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto results = nlohmann::json::parse(reply->body)["results"];
  // The brain was created empty for this test, so the captured note must be the one and only hit.
  ASSERT_EQ(results.size(), 1u) << reply->body;
  EXPECT_EQ(results[0]["id"], id);
  EXPECT_EQ(results[0]["title"], "Zanzibar deploy quirk");
}
