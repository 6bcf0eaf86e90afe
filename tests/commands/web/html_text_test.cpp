// test-labels: unit
// The page cleaner of web fetch, the entity decoder and the tag stripper of
// web search: each step on a small page, golden files of real-looking pages,
// and time linear in the page on 2 MiB of tags that are never closed.
#include "commands/web/html_text.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

using namespace vorn::commands::web;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(VORN_SOURCE_DIR) / "tests/fixtures/web";

TEST(DecodeHtmlEntities, OnePassOverTheKnownEntities) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&amp;lt;", "&lt;"},
      {"&amp;amp;", "&amp;"},
      {"&AMP; &Amp;", "&AMP; &Amp;"},
      {"&#x27; &#34; &#39;", "&#x27; &#34; '"},
      {"a&nbsp;b", "a b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&mdash;&ndash;&hellip;&laquo;&raquo;", "\u2014\u2013\u2026\u00AB\u00BB"},
      {"&copy;&reg;&trade;&deg;&times;&divide;", "\u00A9\u00AE\u2122\u00B0\u00D7\u00F7"},
      {"&amp", "&amp"},
      {"&&amp;;", "&&;"},
      {"fish & chips &middot; &euro;", "fish & chips &middot; &euro;"},
      {"trailing &", "trailing &"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_html_entities(in), want) << in;
}

TEST(RegexReplaceAll, DeletesEveryMatchAndLeavesTextAloneOnABadPattern) {
  EXPECT_EQ(regex_replace_all("a1b22c333", "[0-9]+"), "abc");
  EXPECT_EQ(regex_replace_all("<B>x</b>", "(?i)</?b>"), "x");
  EXPECT_EQ(regex_replace_all("keep (this", "(unclosed"), "keep (this");
  EXPECT_EQ(regex_replace_all("keep", "a(?!b)"), "keep");  // look-ahead does not compile here
}

TEST(StripHtmlTags, TagsGoEntitiesDecodedTrimmed) {
  EXPECT_EQ(strip_html_tags("  <b>Rust</b> &amp; <i\nclass=x>C++</i>\n"), "Rust & C++");
  EXPECT_EQ(strip_html_tags("<img src=x>"), "");
  EXPECT_EQ(strip_html_tags("a &lt;b&gt; c"), "a <b> c");
}

TEST(CleanHtml, RemovedElementsWithTheirContent) {
  const std::string page =
      "<p>keep</p><SCRIPT type=x>alert(1)</Script><style>p{}</style><noscript>js</noscript>"
      "<iframe src=y></iframe><svg><g/></svg><math><mi>x</mi></math><template><i>t</i></template>"
      "<nav>menu</nav><header>top</header><footer>bottom</footer><aside>side</aside>"
      "<navigation>stays</navigation><form><input></form><p>end</p>";
  EXPECT_EQ(clean_html_for_reading(page), "<p>keep</p><navigation>stays</navigation><p>end</p>");
}

TEST(CleanHtml, CommentsOnOneLineGoThoseOverSeveralStay) {
  EXPECT_EQ(clean_html_for_reading("a<!-- x -->b<!--\ny\n-->c"), "ab<!--\ny\n-->c");
}

TEST(CleanHtml, PageFurnitureByClassWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<div class=\"cookie-notice\">We use cookies</div><p>text</p>", "<p>text</p>"},
      {"<DIV CLASS='Consent'>x</DIV>kept", "kept"},
      {"<section class=\"downloads\">files</section>kept", "kept"},  // "downloads" holds "ads"
      {"<ul class=\"social-links\"><li>a</li></ul>kept", "kept"},
      {"<span class=\"ad-slot\">Sponsored</span>kept", "kept"},
      {"<p class=\"newsletter\">Sign up</p>kept", "kept"},
      // The first closing tag of the same element ends the block.
      {"<div class=\"modal\"><div>inner</div>after</div>", "after</div>"},
      // Other elements and other words stay (their class attribute goes).
      {"<article class=\"cookie\">text</article>", "<article>text</article>"},
      {"<div class=\"content\">text</div>", "<div>text</div>"},
      {"<p id=\"cookie\">text</p>", "<p>text</p>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_html_for_reading(in), want) << in;
}

TEST(CleanHtml, PresentationAttributes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a href=\"/x\" onclick=\"go()\" ONMOUSEOVER='t(this)'>x</a>", "<a href=\"/x\">x</a>"},
      {"<p style=\"color:red\" class=\"lead\" id=\"intro\">x</p>", "<p>x</p>"},
      {"<p data-id=\"7\" data-Track-Me='1'>x</p>", "<p>x</p>"},
      {"<p data-cortesa-kind=\"note\" DATA-CORTESA='x' data-other=\"y\">x</p>",
       "<p data-cortesa-kind=\"note\" DATA-CORTESA='x'>x</p>"},
      {"<p role=\"doc-note\">a</p><p role=\"DOC-WARNING-x\">b</p><p role=\"note\">c</p><p role=\"\">d</p>",
       "<p role=\"doc-note\">a</p><p role=\"DOC-WARNING-x\">b</p><p>c</p><p>d</p>"},
      // A kept attribute does not hide a later match that begins inside it.
      {"<x data-cortesa=\"a data-b='c'\">", "<x data-cortesa=\"a\">"},
      {"<x role=\"doc-note x role='y'\">", "<x role=\"doc-note x\">"},
      {"<x   data-cortesa=\"1\"   data-b=\"2\">", "<x   data-cortesa=\"1\">"},
      // Attribute-like text outside tags is treated the same (no parser).
      {"price data-x=\"1\" here", "price here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_html_for_reading(in), want) << in;
}

TEST(CleanHtml, EntitiesDecodedAfterTheTagsWent) {
  // An entity that decodes to markup is not removed as markup.
  EXPECT_EQ(clean_html_for_reading("&lt;script&gt;x&lt;/script&gt; &amp;lt;"), "<script>x</script> &lt;");
}

TEST(CleanHtml, LinesTrimmedAndBlankRunsCollapsed) {
  EXPECT_EQ(clean_html_for_reading("<p>one</p>\n\n\n\n<p>two</p>"), "<p>one</p>\n\n<p>two</p>");
  EXPECT_EQ(clean_html_for_reading("  a  \r\n\t b\t\r\n \r\n\r\n c\n\n"), "a\nb\n\nc");
  EXPECT_EQ(clean_html_for_reading("\n\n<script>x</script>\n<nav>y</nav>\n"), "");
  EXPECT_EQ(clean_html_for_reading(""), "");
  EXPECT_EQ(clean_html_for_reading("x\u00A0\n\u3000y"), "x\ny");  // Unicode blanks are trimmed too
}

TEST(CleanHtml, AnUnclosedElementStays) {
  EXPECT_EQ(clean_html_for_reading("<p>a</p><script>var x = 1;"), "<p>a</p><script>var x = 1;");
}

TEST(CleanHtml, GoldenPages) {
  for (const char* name : {"article", "docs"}) {
    const std::string html = vorn::test::read_file_text(kFixtures / (std::string(name) + ".html"));
    const std::string want = vorn::test::read_file_text(kFixtures / (std::string(name) + ".clean.txt"));
    ASSERT_FALSE(html.empty()) << name;
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(clean_html_for_reading(html) + "\n", want) << name;
  }
}

// Pages of opening tags that are never closed: an engine that scans to the
// end of the text from every opening tag takes hours on 2 MiB.
std::string unclosed_tags(std::size_t size) {
  static const std::string kUnit =
      "<script><div class=\"cookie <section class='ads <!-- <a class=\"result__a\" href=\" "
      "data-cortesa=\"k\" role=\"doc-note\" <style>";
  std::string page;
  page.reserve(size + kUnit.size());
  while (page.size() < size) page += kUnit;
  page.resize(size);
  return page;
}

TEST(CleanHtml, TwoMebibytesOfUnclosedTagsAreCleaned) {
  // What they give; how their time grows with the page (linearly) is
  // measured by bench/web_clean.
  const std::string page = unclosed_tags(2 * 1024 * 1024);
  const std::string out = clean_html_for_reading(page);
  EXPECT_FALSE(out.empty());
  // An attribute that is kept after a long run of blanks: the search goes on
  // after its name, not one blank further each time.
  std::string blanks = std::string(1024 * 1024, ' ') + "data-cortesa=\"k\"" + std::string(1024 * 1024, '\t') +
                       "role=\"doc-note\">";
  EXPECT_EQ(clean_html_for_reading(blanks), "data-cortesa=\"k\"" + std::string(1024 * 1024, '\t') + "role=\"doc-note\">");
  // The same holds for the tag stripper of search results.
  (void)strip_html_tags(std::string(2 * 1024 * 1024, '<'));
}

}  // namespace
