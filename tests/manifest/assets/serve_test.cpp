// test-labels: unit
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "manifest/assets/serve.hpp"
#include "manifest/assets/table.hpp"
#include "manifest/manifest.hpp"
#include "support/fixture_assets.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using namespace vorn::assets;

namespace {

// Checks how embedded, Brotli-compressed web files are looked up, typed and served, and how the
// content security policy of a page is put together. The fixture tests compare served bytes with
// the files on disk, and the web build's own table gets similar checks. Script hashes are
// recomputed with the openssl command, which gives expected values independent of the code under
// test. The remaining tests build tiny tables or policies by hand to reach corrupt data, missing
// files and absent directives.
const fs::path kFixtureRoot = fs::path(VORN_SOURCE_DIR) / "tests/fixtures/web_root";
constexpr const char* kOrigin = "vorn-app://localhost";

// Keeps NUL bytes, so binary assets such as fonts and images can be compared as strings too.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> brotli(std::string_view text) {
  // `size` goes in as the capacity of the buffer and comes out as the compressed length. The
  // resize below depends on that second value, as otherwise unused zero bytes would trail the
  // stream.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

ServeOptions fixture_options() {
  return ServeOptions{&fixtures::fixture_table(), std::string(vorn::manifest::content_security_policy()),
                      kOrigin};
}

// `openssl dgst -sha256 -binary | base64` over `bytes`, as a policy source.
std::string openssl_hash(std::string_view bytes) {
  // The process id keeps test programs running in parallel apart. Within one process the name is
  // reused, so calls must not overlap.
  const fs::path tmp = fs::temp_directory_path() / ("vorn-hash-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, which flushes the bytes to disk before openssl reads
    // them.
    std::ofstream f(tmp, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cmd = "openssl dgst -sha256 -binary < '" + tmp.string() + "' | base64";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  fs::remove(tmp);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The single quotes belong to the policy syntax for a hash source.
  return "'sha256-" + out + "'";
}

// The text of the page's first <script> element without attributes, after
// any comment.
std::string inline_script_of(const std::string& html) {
  std::size_t from = 0;
  // Starting at the end of the last comment keeps a "<script>" mentioned inside a comment from
  // being taken for the element.
  if (auto c = html.rfind("-->"); c != std::string::npos) from = c;
  const std::size_t open = html.find("<script>", from);
  EXPECT_NE(open, std::string::npos);
  // 8 is the length of "<script>". The text up to the closing tag is taken verbatim, since a
  // policy hash covers the exact content, whitespace included.
  const std::size_t start = open + 8;
  const std::size_t close = html.find("</script>", start);
  return html.substr(start, close - start);
}

// Splits a policy into directive names and their sources, keeping the source order. The separator
// is a semicolon plus a space, so a closing semicolon at the very end would stay attached to the
// last word; callers pass policies without one.
std::map<std::string, std::vector<std::string>> directives_of(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    std::string piece = policy.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t s = 0;
    while (s <= piece.size()) {
      std::size_t e = piece.find(' ', s);
      if (e == std::string::npos) e = piece.size();
      // Runs of spaces give empty words, which are dropped here.
      if (e > s) words.push_back(piece.substr(s, e - s));
      s = e + 1;
    }
    // at(0) throws on a piece without words, so an empty directive fails the test instead of
    // passing unnoticed.
    EXPECT_FALSE(out.contains(words.at(0))) << "directive twice: " << words[0];
    out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    // Steps over the two separator characters. For "a b; c" the first piece ends at 3 and the next
    // starts at 5; that one ends at 6, and start becomes 8, past the end, which stops the loop.
    start = end + 2;
  }
  return out;
}

std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The leading slash gives the same form as the table's paths. Sorting below is needed because
    // directory iteration has no defined order.
    if (e.is_regular_file()) out.push_back("/" + fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(EmbeddedFixture, HoldsEveryFileOfTheWebRootCompressedWithItsSignature) {
  const EmbeddedAssetTable& t = fixtures::fixture_table();
  std::vector<std::string> paths;
  for (const auto& [path, stored] : list_assets(t)) {
    paths.emplace_back(path);
    auto bytes = lookup_asset(t, path);
    ASSERT_TRUE(bytes) << path;
    // The leading slash is removed first, because joining an absolute path would replace the root
    // instead of extending it.
    EXPECT_EQ(as_text(*bytes), read_file_text(kFixtureRoot / std::string(path).substr(1))) << path;
    // Eight bytes suffice for the longest signature below, that of PNG.
    const std::string head = as_text(*bytes).substr(0, 8);
    // The WebAssembly signature begins with a NUL, so its length of 4 is given explicitly; a plain
    // literal would convert to an empty string, which matches anything.
    const std::pair<const char*, std::string> signatures[] = {
        {".wasm", std::string("\0asm", 4)}, {".woff", "wOFF"}, {".woff2", "wOF2"},
        {".png", "\x89PNG\r\n\x1a\n"}};
    for (const auto& [ext, sig] : signatures) {
      if (path.ends_with(ext)) {
        EXPECT_EQ(head.substr(0, sig.size()), sig) << path;
      }
    }
  }
  // Compares order as well as content, so the table must list its paths in sorted order.
  EXPECT_EQ(paths, files_under(kFixtureRoot));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(t.csp_hash_list.size(), 2u);  // one per ".js" file
  ASSERT_EQ(t.csp_page_hashes.size(), 3u);  // every ".html" page, with or without inline scripts
}

TEST(EmbeddedFixture, ResolvesRequestPathsByTheLookupOrder) {
  const ServeOptions opts = fixture_options();
  const std::string index = read_file_text(kFixtureRoot / "index.html");
  const std::string entry_js = read_file_text(kFixtureRoot / "assets/index-Ab1-x.js");
  struct Case {
    const char* request;
    const char* type;
    std::string body;
    bool policy;
  };
  // The cases cover clean-up of the request (query, fragment, percent escapes, doubled and
  // trailing slashes, backslashes) and then the fallbacks. "/about" finds about.html, "/guide"
  // finds guide/index.html, and a path that matches nothing, such as "/projects/42/files", gets
  // the entry page with status 200. Matching is by exact case, so "/INDEX.HTML" shows the entry
  // page only through that fallback.
  const Case cases[] = {
      {"/", "text/html", index, true},
      {"", "text/html", index, true},
      {"/index.html", "text/html", index, true},
      {"/index.html?x=1", "text/html", index, true},
      {"/index.html#top", "text/html", index, true},
      {"/assets/index-Ab1-x.js", "text/javascript", entry_js, false},
      {"/assets/index-Ab1-x.js/", "text/javascript", entry_js, false},
      {"/assets/index%2DAb1%2Dx.js", "text/javascript", entry_js, false},
      {"/assets/index%2dAb1-x.js?v=2", "text/javascript", entry_js, false},
      {"/./assets//index-Ab1-x.js", "text/javascript", entry_js, false},
      {"\\assets\\index-Ab1-x.js", "text/javascript", entry_js, false},
      {"/INDEX.HTML", "text/html", index, true},
      {"/projects/42/files", "text/html", index, true},
      {"/assets/", "text/html", index, true},
      {"/assets/../index.html", "text/html", index, true},
      // A missing script falls back to the entry page, served as a page.
      {"/assets/missing-123.js", "text/html", index, true},
      {"/about", "text/html", read_file_text(kFixtureRoot / "about.html"), true},
      {"/guide", "text/html", read_file_text(kFixtureRoot / "guide/index.html"), true},
      {"/guide/", "text/html", read_file_text(kFixtureRoot / "guide/index.html"), true},
      {"/assets/style-1.css", "text/css", read_file_text(kFixtureRoot / "assets/style-1.css"), false},
      {"/assets/parser.wasm", "application/wasm", read_file_text(kFixtureRoot / "assets/parser.wasm"), false},
      {"/assets/mono-400.woff", "application/font-woff", read_file_text(kFixtureRoot / "assets/mono-400.woff"), false},
      {"/assets/mono-400.woff2", "application/font-woff", read_file_text(kFixtureRoot / "assets/mono-400.woff2"), false},
      {"/readme/shot.png", "image/png", read_file_text(kFixtureRoot / "readme/shot.png"), false},
      {"/favicon.svg", "image/svg+xml", read_file_text(kFixtureRoot / "favicon.svg"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Response r = serve(opts, c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(as_text(r.body), c.body);
    // header() gives an empty string for a header that is not set, so this checks both presence on
    // pages and absence on other assets.
    EXPECT_EQ(!r.header("Content-Security-Policy").empty(), c.policy);
    // Pages carry the policy as a third header beside the content type and the allowed origin.
    EXPECT_EQ(r.headers.size(), c.policy ? 3u : 2u);
  }
}

TEST(EmbeddedFixture, PagePolicyAddsSelfOnceThenScriptFileHashesThenInlineHashes) {
  const ServeOptions opts = fixture_options();
  // The last character is cut off because directives_of would leave a closing semicolon attached
  // to the final source, while a served policy ends without one.
  const auto base = directives_of(std::string(vorn::manifest::content_security_policy()).substr(
      0, vorn::manifest::content_security_policy().size() - 1));
  // The order matters, since the source lists are compared as vectors: chunk-9z.js sorts before
  // index-Ab1-x.js.
  const std::vector<std::string> file_hashes = {
      openssl_hash(read_file_text(kFixtureRoot / "assets/chunk-9z.js")),
      openssl_hash(read_file_text(kFixtureRoot / "assets/index-Ab1-x.js"))};

  struct Page {
    const char* request;
    std::vector<std::string> inline_hashes;
  };
  // The script file hashes are expected on all three pages. Only the inline part differs, and
  // "/guide" has no inline script to add.
  const Page pages[] = {
      {"/", {openssl_hash(inline_script_of(read_file_text(kFixtureRoot / "index.html")))}},
      {"/about", {openssl_hash(inline_script_of(read_file_text(kFixtureRoot / "about.html")))}},
      {"/guide", {}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.request);
    const auto d = directives_of(serve(opts, p.request).header("Content-Security-Policy"));
    // The manifest's own sources ('self' first), then the hashes.
    std::vector<std::string> want = base.at("script-src");
    ASSERT_EQ(want.at(0), "'self'");
    want.insert(want.end(), file_hashes.begin(), file_hashes.end());
    want.insert(want.end(), p.inline_hashes.begin(), p.inline_hashes.end());
    EXPECT_EQ(d.at("script-src"), want);
    EXPECT_EQ(std::count(d.at("script-src").begin(), d.at("script-src").end(), "'self'"), 1);
    // Every other directive is the manifest's, unchanged.
    ASSERT_EQ(d.size(), base.size());
    // With equal directive counts already asserted, finding each manifest name in the served
    // policy also rules out an extra directive.
    for (const auto& [name, sources] : base) {
      if (name != "script-src") {
        EXPECT_EQ(d.at(name), sources) << name;
      }
    }
  }
}

TEST(EmbeddedTable, PolicyOfTheEntryPageMatchesOurWebBuild) {
  const EmbeddedAssetTable& t = embedded_table();
  // Fatal, because the entry page's lookup result is dereferenced further down without another
  // check.
  ASSERT_NE(find_asset(t, "/index.html"), nullptr);
  // WebAssembly (the editor's syntax parser) may be compiled; no other eval.
  std::vector<std::string> want = {"'self'", "'wasm-unsafe-eval'"};
  std::size_t scripts = 0;
  for (const auto& [path, stored] : list_assets(t)) {
    auto bytes = lookup_asset(t, path);
    ASSERT_TRUE(bytes) << path;  // every stream decompresses completely
    if (path.ends_with(".js")) {
      // Hashes are gathered in listing order, which must also be their order in the served policy.
      want.push_back(openssl_hash(as_text(*bytes)));
      ++scripts;
    }
  }
  EXPECT_GE(scripts, 1u);
  EXPECT_EQ(t.csp_hash_list.size(), scripts);
  const std::string index = as_text(*lookup_asset(t, "/index.html"));
  // The inline script's hash comes after those of the script files.
  want.push_back(openssl_hash(inline_script_of(index)));

  // A null table makes serve() use the embedded one, as the comparison of the body with that
  // table's index.html confirms.
  const ServeOptions opts{nullptr, std::string(vorn::manifest::content_security_policy()), kOrigin};
  const Response r = serve(opts, "/");
  EXPECT_EQ(r.content_type, "text/html");
  const auto d = directives_of(r.header("Content-Security-Policy"));
  EXPECT_EQ(d.at("script-src"), want);
  // No style hash may appear here: browsers ignore 'unsafe-inline' in a directive that also lists
  // a hash, so inline styles would stop working.
  EXPECT_EQ(d.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // The page goes out unchanged: no meta policy, no nonce.
  EXPECT_EQ(as_text(r.body), index);
  EXPECT_EQ(index.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(index.find("nonce"), std::string::npos);
}

TEST(EmbeddedTable, HoldsExactlyTheFilesOfOurWebBuild) {
  std::vector<std::string> paths;
  for (const auto& [path, stored] : list_assets(embedded_table())) paths.emplace_back(path);
  // Works in both directions: a build file left out of the table fails, and so does a table entry
  // whose file is gone. The build output must therefore still be in place when the test runs.
  EXPECT_EQ(paths, files_under(fs::path(VORN_BINARY_DIR) / "ui-dist"));
}

TEST(AssetServing, CorruptOrTruncatedStreamCountsAsMissing) {
  const std::string page = "<!doctype html><title>entry</title>";
  const auto good_page = brotli(page);
  // Starts from a valid stream and drops its second half, so decoding begins normally but cannot
  // finish. This is a different failure from the garbage bytes below, which are broken from the
  // start.
  auto truncated = brotli(std::string(5000, 'x') + "tail");
  truncated.resize(truncated.size() / 2);
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0x00, 0x13, 0x37};
  const AssetEntry entries[] = {
      {"/assets/bad.js", garbage},
      {"/assets/cut.js", truncated},
      {"/index.html", good_page},
  };
  // Both hash lists are empty, so this table adds no hashes to a page's policy.
  const EmbeddedAssetTable t{entries, {}, {}};
  EXPECT_FALSE(lookup_asset(t, "/assets/bad.js"));
  EXPECT_FALSE(lookup_asset(t, "/assets/cut.js"));
  for (const char* request : {"/assets/bad.js", "/assets/cut.js"}) {
    const Response r = serve(ServeOptions{&t, "default-src 'self';", kOrigin}, request);
    EXPECT_EQ(r.status, 200) << request;
    // The type follows the page that was actually sent, not the ".js" ending of the request.
    EXPECT_EQ(r.content_type, "text/html") << request;
    EXPECT_EQ(as_text(r.body), page) << request;
  }
}

TEST(AssetServing, NoCandidateFoundAnswers500WithTheRequestPath) {
  const EmbeddedAssetTable empty{};
  // Holds the checks common to all failing requests, including that an error carries no policy,
  // and returns the body so that the calls below compare only the message.
  const auto body_of = [&](const EmbeddedAssetTable& t, const char* request) {
    const Response r = serve(ServeOptions{&t, "default-src 'self';", kOrigin}, request);
    EXPECT_EQ(r.status, 500) << request;
    EXPECT_EQ(r.content_type, "text/plain") << request;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(r.header("Content-Security-Policy"), "");
    return as_text(r.body);
  };
  EXPECT_EQ(body_of(empty, "/"), "asset not found: index.html");
  EXPECT_EQ(body_of(empty, ""), "asset not found: index.html");
  // The message shows the cleaned path: the query is cut, then the slashes at both ends go,
  // leaving "assets/x.js". An empty path is reported as index.html, as the two cases above show.
  EXPECT_EQ(body_of(empty, "/assets/x.js/?q=1"), "asset not found: assets/x.js");
  EXPECT_EQ(body_of(empty, "/a%20b"), "asset not found: a b");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(body_of(empty, "/%FFx%C3"), "asset not found: \xEF\xBF\xBDx\xEF\xBF\xBD");
  // A table without an entry page has nothing to fall back to.
  const auto css = brotli("p{}");
  const AssetEntry only_css[] = {{"/a.css", css}};
  // "/b.css" is absent and so is index.html, which ends the search with a 500 even though the
  // table is not empty.
  EXPECT_EQ(body_of(EmbeddedAssetTable{only_css, {}, {}}, "/b.css"), "asset not found: b.css");
}

TEST(AssetServing, PagePolicyMergesHashesByKind) {
  const CspSourceHash s1{HashKind::Script, "'sha256-AAA='"};
  const CspSourceHash s2{HashKind::Script, "'sha256-BBB='"};
  const CspSourceHash st{HashKind::Style, "'sha256-CCC='"};
  // The hashes join the end of the existing script-src, keep their given order and leave the
  // neighbouring directives in place. The closing semicolon of the input is not carried over.
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self' blob:; img-src data:;", {s1, s2}),
            "default-src 'self'; script-src 'self' blob: 'sha256-AAA=' 'sha256-BBB='; img-src data:");
  // Missing directives are created; "'self'" is added when absent.
  EXPECT_EQ(page_policy("default-src 'none'", {s1, st}),
            "default-src 'none'; script-src 'self' 'sha256-AAA='; style-src 'self' 'sha256-CCC='");
  // The added 'self' goes after the sources already present and before the hashes. No default-src
  // is created when the policy lacks one.
  EXPECT_EQ(page_policy("script-src https://x.test", {s1}),
            "script-src https://x.test 'self' 'sha256-AAA='");
  // Without hashes nothing is added.
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self';", {}),
            "default-src 'self'; script-src 'self'");
}

TEST(AssetServing, ContentTypeBySignatureThenExtension) {
  // The eight-byte PNG signature followed by one more byte.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0};
  const std::vector<std::uint8_t> text = {'h', 'i'};
  EXPECT_EQ(content_type_for("x.txt", png), "image/png");
  // The ".svg" ending wins over the signature, whereas in the case above the signature wins over
  // ".txt".
  EXPECT_EQ(content_type_for("x.svg", png), "image/svg+xml");
  EXPECT_EQ(content_type_for("x.txt", text), "text/plain");
  EXPECT_EQ(content_type_for("a/b.mjs", text), "text/javascript");
  EXPECT_EQ(content_type_for("a/b.jsonld", text), "application/ld+json");
  EXPECT_EQ(content_type_for("a/b.ico", text), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("a/b.less", text), "text/css");
  // An unknown or missing extension falls back to HTML when the bytes match no signature.
  EXPECT_EQ(content_type_for("a/b.unknown", text), "text/html");
  EXPECT_EQ(content_type_for("a/noext", text), "text/html");
  // Extensions are compared by exact case, so ".JS" counts as unknown and gets the HTML fallback.
  EXPECT_EQ(content_type_for("a/B.JS", text), "text/html");
}
