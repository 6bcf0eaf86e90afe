/*
 * Runs one blocking HTTPS GET with libcurl and hands a success response's body to the caller's
 * sink. https_get sets up the handle and a Transfer on its stack; while curl_easy_perform runs,
 * libcurl calls on_write for body bytes and on_progress for the stall clock, both on the calling
 * thread, so Transfer needs no lock. A callback that stops the transfer records why in Transfer,
 * and https_get turns that record into its answer afterwards.
 */
#include "updater_service/https_get.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/app_identity.hpp"
#include "commands/http_transport/curl_exchange.hpp"

namespace vorn::updater_service {

namespace {

// A long because curl_easy_setopt is variadic and reads numeric options as long.
constexpr long MAX_REDIRECTS = 10;

// State shared by https_get and its two callbacks; easy and on_body are borrowed and must outlive
// the transfer.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* on_body = nullptr;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  bool too_large = false;              // the body passed max_body
  std::optional<std::string> refused;  // why on_body refused the body
  bool started = false;
  bool refused_status = false;  // the body of a non-success response is not read
  HttpsStatus status;
  std::chrono::seconds stall_limit{30};
  std::chrono::steady_clock::time_point last_byte;
  bool stalled = false;
};

// libcurl reports a length of -1 when the response announced none, and total is then left empty.
void read_status(Transfer& t) {
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    t.status.total = static_cast<std::uint64_t>(length);
  } else {
    t.status.total.reset();
  }
}

// Any return value other than n makes libcurl end the transfer. Status and length are read at the
// first piece, when the headers are complete, so the sink gets them with each piece.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  if (!t->started) {
    t->started = true;
    read_status(*t);
    if (!is_success(t->status.status)) {
      t->refused_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Tested before the sink sees the piece: with a limit of 100 and 90 bytes received, a piece of
  // 20 is refused, while one of 10 fills the limit exactly and passes.
  if (t->max_body && (t->received + n > *t->max_body || (t->status.total && *t->status.total > *t->max_body))) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (auto taken = (*t->on_body)(t->status, std::string_view(data, n)); !taken) {
    t->refused = taken.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called by libcurl about once a second even while nothing arrives: ends a
// transfer that has received no byte for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_byte < t->stall_limit) return 0;
  t->stalled = true;
  return 1;
}

}  // namespace

Result<HttpsStatus> https_get(const HttpsGet& request, const BodySink& on_body) {
  commands::http_transport::CurlEasy easy;
  if (!easy.valid()) return err("could not start an HTTP request");
  for (const auto& h : request.headers) {
    if (!easy.add_header_line(h)) return err("could not start an HTTP request");
  }
  const std::string agent = fmt::format("{}/{} updater", APP_IDENTIFIER, APP_VERSION);
  Transfer t;
  t.easy = easy.get();
  t.on_body = &on_body;
  t.max_body = request.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  // At least one second: libcurl takes a connect timeout of 0 as its own default, and a stall
  // limit of 0 would end the transfer at the first progress call.
  const long stall = std::max<long>(1, static_cast<long>(request.stall_limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  t.stall_limit = std::chrono::seconds(stall);
  t.last_byte = std::chrono::steady_clock::now();
  // Without this libcurl never calls the progress function, and the stall limit would not work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  easy.use_headers();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  if (request.max_body) {
    // An announced length past the limit ends the transfer before its body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  CURLcode rc = curl_easy_perform(c);
  // A stop by a callback also makes curl_easy_perform fail, so the recorded reasons are looked at
  // before rc. A non-success status is a normal answer here, and the caller has to test it with
  // is_success.
  if (t.refused_status) return t.status;
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return errf("{} is larger than {} bytes", request.body_name, *request.max_body);
  }
  if (t.refused) return err(*t.refused);
  if (rc != CURLE_OK) {
    std::string text = t.stalled ? fmt::format("no data received for {} s", t.stall_limit.count())
                                 : commands::http_transport::failure_text(error_text, rc);
    return errf("error sending request for url ({}): {}", request.url, text);
  }
  // A response with an empty body may never reach on_write, so its status is read here.
  if (!t.started) read_status(t);
  return t.status;
}

}  // namespace vorn::updater_service
