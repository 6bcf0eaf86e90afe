/*
 * Runs a web search by fetching a result page as HTML and picking the hits out with two RE2
 * patterns. web_search builds the URL from the base address and the percent-encoded query, has the
 * guard check it, waits for a request slot, sends, and passes the capped body to
 * extract_search_hits, which cleans titles and snippets with strip_html_tags and takes targets
 * from hit_address. The base address is process-wide state behind a mutex.
 */
#include "commands/web/search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "base/limits/slot_limiter.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/web/address_guard.hpp"
#include "commands/web/fetch.hpp"
#include "commands/web/html_text.hpp"
#include "commands/web/http_client.hpp"
#include "commands/web/request_slots.hpp"

namespace vorn::commands::web {

namespace {

constexpr std::chrono::seconds SEARCH_TIMEOUT{15};

// Group 1 is the href, group 2 the label, which may hold tags and line breaks. The class has to
// stand before the href in the tag to match.
constexpr const char* RESULT_LINK_PATTERN =
    "(?is)<a[^>]*class=\"[^\"]*result__a[^\"]*\"[^>]*href=\"([^\"]*)\"[^>]*>(.*?)</a>";
constexpr const char* SNIPPET_PATTERN = "(?is)<a[^>]*class=\"[^\"]*result__snippet[^\"]*\"[^>]*>(.*?)</a>";

std::mutex base_mutex;
std::string& base_url_slot() {
  static std::string base = DEFAULT_SEARCH_BASE_URL;
  return base;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RE2::Options quiet_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The target address of a result link (group 1 of the link pattern).
std::string hit_address(std::string_view href) {
  // Cut at "&" before decoding, so an encoded %26 inside the target doesn't end it:
  // "uddg=a%2Fb%26c&x=1" gives "a/b&c". A target that doesn't decode to valid UTF-8 stays encoded.
  if (auto at = href.find("uddg="); at != std::string_view::npos) {
    std::string_view encoded = href.substr(at + 5);
    encoded = encoded.substr(0, encoded.find('&'));
    std::string decoded = percent_decode(encoded);
    if (utf8_valid(decoded)) return decoded;
    return std::string(encoded);
  }
  while (href.starts_with("//")) href.remove_prefix(2);
  return std::string(href);
}

}  // namespace

void set_search_base_url(std::string base) {
  std::lock_guard<std::mutex> l(base_mutex);
  base_url_slot() = std::move(base);
}

// Returns a copy, since the slot may be replaced as soon as the lock is gone.
std::string search_base_url() {
  std::lock_guard<std::mutex> l(base_mutex);
  return base_url_slot();
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Works byte by byte, so a space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9; the
    // cast to unsigned keeps c >> 4 within 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A "%" without two hex digits after it is copied as it
    // stands, and so is "+".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<ipc::records::WebSearchHit> extract_search_hits(std::string_view page) {
  std::vector<ipc::records::WebSearchHit> hits;
  RE2 link(RESULT_LINK_PATTERN, quiet_options());
  RE2 snippet(SNIPPET_PATTERN, quiet_options());
  if (!link.ok() || !snippet.ok()) return hits;

  std::vector<std::string> snippets;
  {
    re2::StringPiece input(page.data(), page.size());
    re2::StringPiece text;
    while (RE2::FindAndConsume(&input, snippet, &text)) snippets.push_back(strip_html_tags(text));
  }

  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece href;
  re2::StringPiece label;
  // `number` counts links from 0, skipped ones too, so it stays in step with `snippets`: if link 1
  // has an empty title, link 2 still gets snippets[2]. A missing snippet is left empty.
  for (std::size_t number = 0; hits.size() < MAX_COLLECTED_HITS && RE2::FindAndConsume(&input, link, &href, &label);
       ++number) {
    ipc::records::WebSearchHit hit;
    hit.title = strip_html_tags(label);
    hit.url = hit_address(href);
    if (hit.title.empty() || hit.url.empty()) continue;
    hit.snippet = number < snippets.size() ? snippets[number] : std::string();
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<ipc::records::WebSearchResult> web_search(const AppHandle& app, const std::string& query,
                                                 std::optional<std::uint32_t> max_results) {
  if (is_blank(query)) return err("Search query cannot be empty");
  const std::string url = search_base_url() + "/html/?q=" + percent_encode(query);
  if (auto guard = ssrf_guard_url(url); !guard) return err(guard.error());

  const auto slots = web_request_slots(app);
  // Held until the function returns, so reading the body counts against the limit too; `slots`,
  // declared earlier, outlives it.
  limits::SlotGuard slot = slots->limiter.acquire();

  HttpRequest request;
  request.url = url;
  request.headers = {
      {"User-Agent", BROWSER_USER_AGENT},
      {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  request.timeout = SEARCH_TIMEOUT;
  auto sent = web_http_client().send(request);
  if (!sent) return errf("Search request failed: {}", sent.error());
  HttpResponse response = std::move(*sent);

  const std::uint16_t status = response.status();
  // Also catches a redirect that send handed back as the answer.
  if (status < 200 || status > 299) return errf("Search request returned HTTP {}", status_with_reason(status));
  if (auto declared = response.content_length(); declared && *declared > MAX_BODY_BYTES) {
    return errf("search results page too large ({} MB, cap {} MB)", megabytes_one_decimal(*declared),
                MAX_BODY_BYTES / 1'048'576);
  }
  auto body = read_body_capped(response);
  if (!body) return errf("Failed to read search results: {}", body.error());

  ipc::records::WebSearchResult result;
  result.query = query;
  result.results = extract_search_hits(body->text);
  // A request for 0 hits gives an empty list; a missing count means DEFAULT_HITS.
  const std::size_t keep = max_results ? std::min(*max_results, MAX_REQUESTED_HITS) : DEFAULT_HITS;
  if (result.results.size() > keep) result.results.resize(keep);
  return result;
}

}  // namespace vorn::commands::web
