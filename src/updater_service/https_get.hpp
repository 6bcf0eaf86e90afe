#pragma once
// One HTTPS GET of the updater (libcurl): https only, redirects included (at
// most 10, https only), the peer verified against the system's certificate
// authorities, the body handed over piece by piece as it arrives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::updater_service {

struct HttpsGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The certificate authorities to trust in place of the system's. Only
  // tests set it (their loopback servers carry a test authority's
  // certificate); the application never does.
  std::optional<std::filesystem::path> ca_file;
  // A connection that cannot be made within this time fails; so does a
  // transfer that receives no byte for this long (the wait for the answer
  // included), so a server that stops sending cannot hold a call forever.
  std::chrono::seconds stall_limit{30};
  // The body may hold at most this many bytes: a larger announced length,
  // or a body that grows past it, ends the transfer with
  // "{body_name} is larger than {} bytes".
  std::optional<std::uint64_t> max_body;
  std::string body_name = "the response";
};

struct HttpsStatus {
  long status = 0;
  std::optional<std::uint64_t> total;  // the response's Content-Length
};

// Runs the request. The body of a response with a status in 200..299 goes
// to `on_body` piece by piece; the body of any other status is not read.
// `on_body` answers an error text to end the transfer with it. Answers the
// final status, or the transfer's error text.
using BodySink = std::function<Result<void>(const HttpsStatus&, std::string_view piece)>;
Result<HttpsStatus> https_get(const HttpsGet& request, const BodySink& on_body);

// True for a status in 200..299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace vorn::updater_service
