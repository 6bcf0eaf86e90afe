#pragma once
// Plain HTTP to the brain engine on 127.0.0.1: one request, a whole-request
// time-out, no proxy ever (a loopback request must not leave the machine
// through a proxy named in the environment), no redirect followed. Headers
// are sent as given and never logged; error texts are the HTTP client's own
// and hold no header.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::brain::sidecar {

struct LoopbackRequest {
  std::string method = "GET";
  std::uint16_t port = 0;
  std::string target;  // path and query, already percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  std::chrono::milliseconds timeout{30000};
  // False: the answer ends at its head; the body is not read.
  bool read_body = true;
};

struct LoopbackReply {
  long status = 0;
  std::string body;
};

Result<LoopbackReply> loopback_http(const LoopbackRequest& request);

// "Authorization: Bearer <token>" as a header pair.
std::pair<std::string, std::string> bearer_header(const std::string& token);

// The status with its standard reason phrase ("503 Service Unavailable"),
// or the number alone when it has none.
std::string status_with_reason(long status);

}  // namespace vorn::commands::brain::sidecar
