// test-labels: unit
// Web search without the network: the query encoding, the result-page
// extraction (a saved result page), the "uddg" decoding and the limits; and
// the URL forms web fetch accepts.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/web/fetch.hpp"
#include "commands/web/search.hpp"
#include "support/temp_files.hpp"

using namespace vorn::commands::web;
using vorn::ipc::records::WebSearchHit;

namespace {

// Compares the text-only steps behind search and fetch with fixed strings, so that a change in
// escaping, entity handling or slash stripping shows as a changed literal. Encoding and decoding
// are checked alone first, then the extraction of hits, which has to decode link targets itself.
// The tests that call web_search and web_fetch pass input that is refused early, so a
// default-built AppHandle and no server are enough. The tests share no state and need no order.
TEST(WebSearchQuery, PercentEncoding) {
  EXPECT_EQ(percent_encode(" a+b&c "), "%20a%2Bb%26c%20");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("/?#=%"), "%2F%3F%23%3D%25");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  // The length is given because a plain literal would end at the NUL byte and test an empty
  // string.
  EXPECT_EQ(percent_encode(std::string("\x00\xFF", 2)), "%00%FF");
}

TEST(WebSearchQuery, PercentDecoding) {
  EXPECT_EQ(percent_decode("https%3A%2F%2Fa.example%2Fx"), "https://a.example/x");
  // A plus sign stays a plus sign here, which fits percent_encode: it writes a blank as %20 and a
  // plus as %2B.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // A malformed escape is copied as it is and decoding goes on behind it: "%zz" stays, "%41"
  // becomes "A".
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%c3%a9"), "\xC3\xA9");
}

TEST(WebSearchPage, HitsOfASavedResultPage) {
  const std::string page =
      vorn::test::read_file_text(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/web/search_results.html");
  ASSERT_FALSE(page.empty());
  const auto hits = extract_search_hits(page);
  // Each row is title, URL, snippet, in the order of the links on the page. An empty snippet means
  // that the link had none of its own.
  const std::vector<std::vector<std::string>> want = {
      {"References and Borrowing - The Rust Programming Language",
       "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html",
       "The borrow checker ensures references are always valid & never outlive their data."},
      {"Non-lexical lifetimes, explained", "https://blog.example.org/2023/05/nll?ref=ddg&x=1",
       "NLL made the borrow checker accept many programs \u2026 that were rejected before."},
      // The third link has only an image: skipped, and its snippet is not
      // handed on. A decoded address that is not UTF-8 stays encoded.
      {"A page whose address is not UTF-8", "https%3A%2F%2Fexample.com%2F%FFbad", "Its address stays encoded."},
      {"Why does the borrow checker complain here?", "stackoverflow.example/questions/47", ""},
      {"Upper-case markup, plain link", "https://plain.example/a%2Bb?x=1&y=2", ""},
  };
  // Must stop the test on a mismatch, since the loop below indexes want by the position of the
  // hit.
  ASSERT_EQ(hits.size(), want.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].title, want[i][0]) << i;
    EXPECT_EQ(hits[i].url, want[i][1]) << i;
    EXPECT_EQ(hits[i].snippet, want[i][2]) << i;
  }
}

TEST(WebSearchPage, AtMostTenHitsAndPagesWithoutLinks) {
  std::string page;
  // Fourteen links exceed the limit of ten, so hits 10 to 13 must be dropped. The target
  // "//h9.example/" loses its slashes and gains no scheme.
  for (int i = 0; i < 14; ++i) {
    page += "<a class=\"result__a\" href=\"//h" + std::to_string(i) + ".example/\">Hit " + std::to_string(i) +
            "</a><a class=\"result__snippet\">S" + std::to_string(i) + "</a>\n";
  }
  const auto hits = extract_search_hits(page);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[9].title, "Hit 9");
  EXPECT_EQ(hits[9].url, "h9.example/");
  EXPECT_EQ(hits[9].snippet, "S9");

  EXPECT_TRUE(extract_search_hits("<a class=\"result__snippet\">only a snippet</a>").empty());
  EXPECT_TRUE(extract_search_hits("").empty());
  // A link with an empty target is skipped; so is a "uddg=" that decodes to nothing.
  EXPECT_TRUE(extract_search_hits("<a class=\"result__a\" href=\"\">t</a>"
                                  "<a class=\"result__a\" href=\"/l/?uddg=&rut=1\">t</a>")
                  .empty());
  // Leading "//" pairs all go; "uddg=" runs to the end without "&".
  auto h = extract_search_hits("<a class=\"result__a\" href=\"////x.example\">t</a>"
                               "<a class=\"result__a\" href=\"/l/?a=1&uddg=b%20c\">u</a>");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].url, "x.example");
  EXPECT_EQ(h[1].url, "b c");
}

TEST(WebSearch, BlankQueriesAreRefusedBeforeAnyRequest) {
  const vorn::AppHandle app;
  // The ideographic space U+3000 counts as blank too, so a check for ASCII blanks alone would let
  // the last query through.
  for (const char* q : {"", "   ", "\t\n", "\u3000"}) {
    auto r = web_search(app, q, std::nullopt);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error(), "Search query cannot be empty");
  }
}

TEST(WebFetchUrl, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "https://example.com"},
      {"  example.com/a b  ", "https://example.com/a b"},
      {"//example.com/path", "https://example.com/path"},
      {"///example.com", "https://example.com"},
      {"http://example.com", "http://example.com"},
      {"https://example.com/x", "https://example.com/x"},
      {"HTTP://example.com", "https://HTTP://example.com"},
      {"ftp://example.com", "https://ftp://example.com"},
      {"/relative", "https:///relative"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_fetch_url(in), want) << in;
}

TEST(WebFetch, GuardRefusalIsTheWholeAnswer) {
  const vorn::AppHandle app;
  // Nothing has to listen on this port, as the refusal comes before a connection. The message
  // carries no "Request failed" prefix.
  auto r = web_fetch(app, "http://127.0.0.1:9/", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  r = web_fetch(app, "[::1]:8080/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: [::1] -> ::1");
}

}  // namespace
