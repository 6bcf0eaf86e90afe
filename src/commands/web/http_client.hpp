#pragma once
// WEB_HTTP_CLIENT: the one process-wide blocking HTTP client of web fetch, web
// search and the one-shot MCP call over HTTP (libcurl underneath).
//
// - Redirects are followed by this code, never by libcurl: every target is
//   put through `ssrf_guard_url` first (a refusal ends the request with the
//   guard's text as its cause), and once the chain holds REDIRECT_CHAIN_LIMIT
//   URLs the redirect response itself is the answer (9 redirects at most).
//   301/302 turn a POST into a GET without body, 303 turns every method but
//   HEAD into a GET; credentials (Authorization, Cookie, ...) are dropped when
//   a redirect leaves the host and port.
// - Every connection libcurl opens is checked in its open-socket callback:
//   an address in a refused range is never connected to, whatever the name
//   resolved to when the guard looked (DNS rebinding). No proxy is used, so
//   the address checked is the one the request goes to.
// - The time-out covers the whole request, redirects and body included; a
//   time-out of 0 fails at once (libcurl would read 0 as "none").
// - `send` returns once the final response's status and headers are in; the
//   body is read afterwards, in pieces, through the response.
// - Only http and https; no decompression; header names and values are
//   checked before anything is sent (no line breaks into the request).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::web {

// Redirects stop once this many URLs were requested in one chain.
inline constexpr std::size_t REDIRECT_CHAIN_LIMIT = 10;
// The client's own time-out; every caller sets one of its own.
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{120'000};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // From sending to the end of the body; none: DEFAULT_REQUEST_TIMEOUT.
  std::optional<std::chrono::milliseconds> timeout;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The URL of the final request (after the redirects followed).
  const std::string& url() const;
  // The first value of the header `name` (compared without ASCII case), as
  // received with the blanks around it removed.
  std::optional<std::string> header(std::string_view name) const;
  // The declared Content-Length, when there is a valid one.
  std::optional<std::uint64_t> content_length() const;

  // Up to `max` further bytes of the body (at least one unless the body has
  // ended); an empty string at its end; or the read error.
  Result<std::string> read(std::size_t max);
  // The rest of the body.
  Result<std::string> read_to_end();

 private:
  std::unique_ptr<Impl> impl_;
};

class WebHttpClient {
 public:
  // Sends the request and follows redirects as described above. The error
  // is the client's text: "error sending request for url ({url}): {cause}"
  // or "error following redirect for url ({target}): {guard refusal}"; a
  // connection to a refused address names it as the guard does.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  friend const WebHttpClient& web_http_client();
  WebHttpClient();
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The shared client, built on first use (once, even when two threads ask at
// the same moment).
const WebHttpClient& web_http_client();

// "429 Too Many Requests"; "599 <unknown status code>" without a standard
// reason phrase.
std::string status_with_reason(std::uint16_t status);

// The text a time-out of `budget` ends a request with.
std::string timeout_text(std::chrono::milliseconds budget);

}  // namespace vorn::commands::web
