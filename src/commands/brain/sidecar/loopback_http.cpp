#include "commands/brain/sidecar/loopback_http.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "commands/http_transport/curl_exchange.hpp"

namespace vorn::commands::brain::sidecar {

namespace {

// Shared between loopback_http and the write callback for one transfer; body points into the reply
// being built, so that reply must stay in place until the transfer ends.
struct Sink {
  std::string* body;
  bool read_body;
  bool stopped_on_purpose = false;
};

// Curl may hand over the body in several pieces, so each call appends, and the full byte count is
// returned to tell curl to go on.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->read_body) {
    // The head is in; ending the transfer here leaves the body unread.
    sink->stopped_on_purpose = true;
    // A count other than the one offered makes curl end with CURLE_WRITE_ERROR; the flag lets
    // loopback_http tell this stop from a real failure.
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

}  // namespace

std::pair<std::string, std::string> bearer_header(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

Result<LoopbackReply> loopback_http(const LoopbackRequest& request) {
  http_transport::CurlEasy handle;
  if (!handle.valid()) return err("could not create an HTTP client");
  CURL* curl = handle.get();
  LoopbackReply reply;
  Sink sink{&reply.body, request.read_body};
  // Curl writes into this buffer during the transfer, so it must outlive the perform call; zeroed,
  // it reads as an empty text when curl leaves no message.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  for (const auto& [name, value] : request.headers) handle.add_header_line(fmt::format("{}: {}", name, value));
  if (request.json_body) handle.add_header_line("Content-Type: application/json");
  // No "Expect: 100-continue" pause before a body.
  handle.add_header_line("Expect:");

  const std::string url = fmt::format("http://127.0.0.1:{}{}", request.port, request.target);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The empty string, unlike an unset option, makes curl disregard the proxy variables of the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Curl takes 0 as no time limit at all, so a caller that needs a bound must pass at least 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  handle.use_headers();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying the bytes, so the request must stay unchanged until
    // the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.json_body->size()));
  }
  // This replaces just the method word on the request line; a PUT with a body still sends it by
  // way of the POST options above.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);

  // With read_body false, a 200 answer that has a body ends in CURLE_WRITE_ERROR with the flag set
  // and is returned as status 200 with an empty body; without the flag the same code is an error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped_on_purpose)) {
    const std::string detail = http_transport::failure_text(error_buffer, rc);
    return errf("error sending request for url ({}): {}", url, detail);
  }
  return reply;
}

// A status outside the table still gives a usable text: 599 becomes "599".
std::string status_with_reason(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  if (!reason) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace vorn::commands::brain::sidecar
