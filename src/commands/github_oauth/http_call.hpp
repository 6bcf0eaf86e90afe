#pragma once
// One blocking HTTP request for the GitHub calls and the teams server probes
// (libcurl underneath; a new handle per request, nothing shared or reused).
//
// - The time-out covers the whole request: connection, every redirect and
//   the body.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed by this
//   code, at most REDIRECT_LIMIT in a row; one more is a failure ("too many
//   redirects"). 301, 302 and 303 turn the request into a GET without body
//   (HEAD stays HEAD); 307 and 308 keep method and body. When a redirect
//   leads to another host or port, Authorization, Cookie, Cookie2,
//   Proxy-Authorization and WWW-Authenticate are not carried over.
// - Header names and values are checked before anything is built: a value
//   with a line break or another control character (tab aside) is refused
//   with "builder error: invalid HTTP header value" and nothing is sent.
//   Neither the values nor the request body ever appear in an error text.
// - TLS is checked against the system's trust store, or against `ca_file`
//   alone when one is given (tests). Loopback names never go through a
//   proxy.
// - Only http and https. No decompression.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::github_oauth {

inline constexpr int REDIRECT_LIMIT = 10;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::optional<std::string> ca_file;     // none: the system's trust store
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string final_url;
  // The body as text: decoded from the character set named in Content-Type
  // (UTF-8 when none or unknown), undecodable bytes replaced by U+FFFD.
  // None when the body could not be read (the head had arrived).
  std::optional<std::string> body;
  std::string body_error;  // why, when `body` is none
};

// The reply once its head arrived, or the failure when none did:
// "error sending request for url ({url}): {cause}",
// "error following redirect for url ({url}): too many redirects",
// "builder error: invalid HTTP header value" / "... name".
Result<HttpReply> send_http(const HttpCall& call);

// Text of `bytes` in the character set of `content_type` (see HttpReply).
std::string decode_body_text(const std::string& bytes, const std::string& content_type);

}  // namespace vorn::commands::github_oauth
