/*
 * Answers a request path with a finished response. serve reduces the path to a key, tries up to
 * four names derived from it against the table, and takes the first one that decompresses. Pages
 * leave as repaired UTF-8 with a policy built from their own hashes; other files leave byte for
 * byte, typed by signature or name. No state is kept between calls.
 */
#include "manifest/assets/serve.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text/utf8.hpp"
#include "base/text/ascii.hpp"

namespace vorn::assets {
namespace {

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_text(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns -1 for a character that is no hex digit, so percent_decode can tell it from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects bytes and checks them as UTF-8 only at the end, so a character spelled as several
// escapes ("%C3%A9") is whole before the check. A malformed escape such as "%zz" stays as written.
// Decoding runs once: "%2541" becomes "%41".
std::string percent_decode(std::string_view s) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" at the end is
    // copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<std::uint8_t>(h * 16 + l));
        // Skips the two digits; the loop's own step then passes the last of them.
        i += 2;
        continue;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(s[i]));
  }
  return lossy_text(bytes);
}

// Step 2: the request path as the lookup and the content type see it.
std::string request_path_of(std::string_view raw) {
  // The cut comes before decoding, so an escaped "%3F" remains part of the path instead of
  // starting a query.
  const std::size_t cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) raw = raw.substr(0, cut);
  // Drops one trailing slash: "/docs/" becomes "docs" after the steps below, and "/" becomes
  // empty, which selects the entry page.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

// Step 3: "/" + segments joined by "/" ("/" and "\" separate; empty and "."
// segments dropped; ".." kept, so it matches nothing).
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The comparison includes the size itself so that the last segment is handled; start then
  // becomes size + 1 and ends the loop. Example: "assets//./a.js" gives "/assets/a.js". Escaped
  // separators were decoded earlier and split here too.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      key += '/';
      key += seg;
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view sig,
                       std::size_t offset = 0) {
  // The length is checked first, so a file shorter than the signature is a mismatch and memcmp
  // stays inside the data.
  if (bytes.size() < offset + sig.size()) return false;
  return std::memcmp(bytes.data() + offset, sig.data(), sig.size()) == 0;
}

// Known file signatures; nothing for text and unknown data.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the leading zero byte. As a plain C string this signature would have
  // length 0 and match every file.
  if (starts_with_bytes(b, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  if (starts_with_bytes(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(b, "wOFF"sv) || starts_with_bytes(b, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared with other formats, so the tag at offset 8, after the four length
  // bytes, must match as well.
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  return std::nullopt;
}

// Compares the extension case-sensitively; a path without a dot and an extension outside the table
// both give "text/html".
std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},
      {"less", "text/css"},                {"sass", "text/css"},
      {"styl", "text/css"},                {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"},
      {"json", "application/json"},        {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},                {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const Row& r : kTypes) {
    if (r.ext == ext) return r.type;
  }
  return "text/html";
}

// Splits at spaces only, and runs of spaces yield no empty words. The results are views into s and
// must not outlive it.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(' ', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) words.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // A signature outranks the name: PNG bytes under "a.bin" are "image/png". SVG is text with no
  // fixed signature, so its name alone decides.
  if (!ends_with(path, ".svg")) {
    if (auto t = sniff(bytes)) return std::string(*t);
  }
  return std::string(type_by_extension(path));
}

// Splits the policy into directives, extends two of them and joins the result again. With one
// script hash H, "script-src 'self'; img-src data:" becomes "script-src 'self' H; img-src data:".
std::string page_policy(std::string_view policy, const std::vector<CspSourceHash>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view piece = trim_bytes(policy.substr(start, end - start), " \t\n\r\f");
    start = end + 1;
    const auto words = split_words(piece);
    // Skips empty pieces, such as the one after a closing ";".
    if (words.empty()) continue;
    Directive d{std::string(words[0]), {}};
    for (std::size_t i = 1; i < words.size(); ++i) d.sources.emplace_back(words[i]);
    directives.push_back(std::move(d));
  }
  const auto add = [&](std::string_view name, HashKind kind) {
    std::vector<std::string_view> mine;
    for (const CspSourceHash& h : hashes) {
      if (h.kind == kind) mine.push_back(h.source);
    }
    // Without hashes of this kind the directive stays untouched. This matters for styles: browsers
    // ignore 'unsafe-inline' in a directive that also lists a hash.
    if (mine.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      // push_back may move the elements, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    // A directive of its own replaces the "default-src" fallback for that kind, so 'self' must be
    // listed or the program's own files would be blocked.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.emplace_back("'self'");
    }
    for (std::string_view s : mine) it->sources.emplace_back(s);
  };
  add("script-src", HashKind::Script);
  add("style-src", HashKind::Style);
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Response serve(const ServeOptions& options, std::string_view request_path) {
  const EmbeddedAssetTable& table = options.table != nullptr ? *options.table : embedded_table();
  const std::string path = request_path_of(request_path);
  const std::string key = key_of(path);
  // The order is from exact to general: "/settings" tries "/settings", "/settings.html",
  // "/settings/index.html", then the entry page "/index.html".
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 std::string("/index.html")};
  Response r;
  for (const std::string& candidate : candidates) {
    auto bytes = lookup_asset(table, candidate);
    // An entry whose stream fails to decompress counts as absent, and the next candidate is tried.
    if (!bytes) continue;
    const bool page = ends_with(candidate, ".html");
    // A path that fell back to a page is answered as a page, never with the
    // type its own name suggests.
    r.content_type = page ? std::string("text/html") : content_type_for(path, *bytes);
    r.headers.emplace_back("Access-Control-Allow-Origin", options.origin);
    r.headers.emplace_back("Content-Type", r.content_type);
    if (page) {
      const std::string text = lossy_text(*bytes);
      r.body.assign(text.begin(), text.end());
      // The hashes are looked up under the candidate that matched, not the requested path, so a
      // fallback page gets the hashes of the page really sent.
      r.headers.emplace_back("Content-Security-Policy",
                             page_policy(options.policy, page_source_hashes(table, candidate)));
    } else {
      r.body = std::move(*bytes);
    }
    r.status = 200;
    return r;
  }
  // Reached only when even "/index.html" is absent or does not decompress. The message shows the
  // decoded path without its leading slash.
  r.status = 500;
  r.content_type = "text/plain";
  r.headers.emplace_back("Access-Control-Allow-Origin", options.origin);
  r.headers.emplace_back("Content-Type", r.content_type);
  const std::string body = "asset not found: " + path;
  r.body.assign(body.begin(), body.end());
  return r;
}

}  // namespace vorn::assets
