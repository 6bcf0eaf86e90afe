/*
 * Fetches one URL and turns the response into bounded text. web_fetch normalizes the URL, has it
 * checked, waits for a request slot, sends the request and then rejects on status, declared length
 * and content type before it reads the body. The text passes through successive limits: the bytes
 * read, the bytes processed, and the length the caller asked for. HTML is cleaned between the last
 * two, so the caller's limit applies to readable text and not to markup.
 */
#include "commands/web/fetch.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "base/limits/slot_limiter.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/web/address_guard.hpp"
#include "commands/web/html_text.hpp"
#include "commands/web/request_slots.hpp"

namespace vorn::commands::web {

namespace {

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
bool printable_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::vector<HttpHeader> fetch_headers(const char* user_agent) {
  return {
      {"User-Agent", user_agent},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
}

// The longest prefix of at most `cap` bytes that ends on a character
// boundary (the text is well-formed UTF-8).
std::size_t boundary_at_most(std::string_view text, std::size_t cap) {
  // Past this test text[cut] is a valid index. With the bytes 61 C3 A9 and a cap of 2, text[2] is
  // a continuation byte, so the cut moves back to 1 and the two-byte character is dropped whole.
  if (text.size() <= cap) return text.size();
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string megabytes_one_decimal(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'048'576.0);
}

Result<CappedBody> read_body_capped(HttpResponse& response) {
  std::string bytes;
  while (bytes.size() <= MAX_BODY_BYTES) {
    // Asking for one byte beyond the cap tells a full body from an oversized one: at exactly
    // 5,242,880 bytes one more byte is requested, and an empty piece then means the body fitted.
    // The loop condition keeps the requested size at 1 or more.
    auto piece = response.read(static_cast<std::size_t>(MAX_BODY_BYTES + 1 - bytes.size()));
    if (!piece) return err(piece.error());
    if (piece->empty()) break;
    bytes += *piece;
  }
  CappedBody out;
  if (bytes.size() > MAX_BODY_BYTES) {
    bytes.resize(MAX_BODY_BYTES);
    out.exceeded_cap = true;
  }
  // Decoding follows the cut, so a character split at the cap ends as U+FFFD. Replacements take
  // three bytes each, so the text can be longer than the bytes read.
  out.text = utf8_lossy(bytes);
  return out;
}

std::string normalize_fetch_url(std::string_view url) {
  std::string_view u = trim_white_space(url);
  if (u.starts_with("//")) {
    while (u.starts_with("/")) u.remove_prefix(1);
  }
  if (u.starts_with("http://") || u.starts_with("https://")) return std::string(u);
  return "https://" + std::string(u);
}

Result<ipc::records::WebFetchResult> web_fetch(const AppHandle& app, const std::string& raw_url,
                                               std::optional<std::uint64_t> timeout_secs,
                                               std::optional<std::uint64_t> max_chars) {
  // The same normalized URL is checked, sent and reported, so the check covers what is requested.
  const std::string url = normalize_fetch_url(raw_url);
  if (auto guard = ssrf_guard_url(url); !guard) return err(guard.error());

  const auto slots = web_request_slots(app);
  // The slot is taken after the check, so a slow name lookup does not occupy one; every return
  // below releases it.
  limits::SlotGuard slot = slots->limiter.acquire();

  const std::uint64_t secs = timeout_secs ? std::min(*timeout_secs, MAX_FETCH_TIMEOUT_SECS) : DEFAULT_FETCH_TIMEOUT_SECS;
  HttpRequest request;
  request.url = url;
  request.headers = fetch_headers(BROWSER_USER_AGENT);
  request.timeout = std::chrono::seconds(secs);

  const WebHttpClient& client = web_http_client();
  auto sent = client.send(request);
  if (!sent) return errf("Request failed: {}", sent.error());
  HttpResponse response = std::move(*sent);

  // A challenge answer is retried once under the other user agent, and the second response goes
  // through the same checks below.
  if (response.status() == 403 && response.header("cf-mitigated") == std::optional<std::string>("challenge")) {
    request.headers = fetch_headers(CHALLENGE_RETRY_USER_AGENT);
    auto retried = client.send(request);
    if (!retried) return errf("Retry request failed: {}", retried.error());
    response = std::move(*retried);
  }

  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) return errf("HTTP error {}: {}", status, url);

  // Refuses before any of the body is read; a response that declares no length is bounded by
  // read_body_capped instead.
  if (auto declared = response.content_length(); declared && *declared > MAX_BODY_BYTES) {
    return errf("page too large ({} MB, cap {} MB): {}", megabytes_one_decimal(*declared),
                MAX_BODY_BYTES / 1'048'576, url);
  }

  // Also stands when the header is missing or holds unprintable bytes; the body is then returned
  // without HTML clean-up.
  std::string content_type = "text/plain";
  if (auto header = response.header("content-type"); header && printable_ascii(*header)) {
    std::string essence = ascii_lowercase(*header);
    // "Text/HTML; charset=utf-8" is compared as "text/html"; without a semicolon the whole value
    // is used.
    essence = std::string(trim_white_space(std::string_view(essence).substr(0, essence.find(';'))));
    const bool accepted = essence.starts_with("text/") || essence == "application/json" ||
                          essence == "application/xml" || essence == "application/xhtml+xml";
    if (!accepted) {
      return errf(
          "unsupported content-type '{}' for web_fetch (only text/*, application/json, application/xhtml+xml, "
          "application/xml are fetched): {}",
          *header, url);
    }
    content_type = *header;
  }

  auto body = read_body_capped(response);
  if (!body) return errf("Failed to read response body: {}", body.error());

  std::string text = std::move(body->text);
  bool processing_cut = false;
  // Cutting before the clean-up bounds the work done on a large page.
  if (text.size() > MAX_PROCESSED_BYTES) {
    text.resize(boundary_at_most(text, MAX_PROCESSED_BYTES));
    processing_cut = true;
  }

  if (content_type.find("text/html") != std::string::npos ||
      content_type.find("application/xhtml") != std::string::npos) {
    text = clean_html_for_reading(text);
  }

  const std::uint64_t limit = max_chars ? std::clamp(*max_chars, MIN_MAX_CHARS, MAX_MAX_CHARS) : MAX_MAX_CHARS;
  ipc::records::WebFetchResult result;
  result.url = url;
  result.content_type = content_type;
  result.status_code = status;
  if (text.size() > limit) {
    // The limit counts bytes, so the cut can split a character, whose remains become U+FFFD.
    result.content = utf8_lossy(std::string_view(text).substr(0, static_cast<std::size_t>(limit)));
    result.content += CONTENT_TRUNCATED_NOTE;
    result.was_truncated = true;
  } else {
    result.content = std::move(text);
    // A cut made by the earlier limits sets the flag without adding the note to the text.
    result.was_truncated = processing_cut || body->exceeded_cap;
  }
  return result;
}

}  // namespace vorn::commands::web
