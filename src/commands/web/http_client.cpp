/*
 * Sends HTTP requests through libcurl's multi interface, with one private multi handle per
 * request, and hands the body out in pieces. send loops over start_request, one turn per URL of a
 * redirect chain, and wraps the last Impl in an HttpResponse. Transfers advance inside pump_until:
 * start_request drives it until the headers are in, read until body bytes arrive, so nothing moves
 * between calls. The Impl holds the state of a transfer, and libcurl keeps raw pointers into it.
 * Requests share name lookups and TLS sessions through one share handle, and a single deadline
 * spans the chain and the body.
 */
#include "commands/web/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/core.h>

#include "commands/http_transport/curl_exchange.hpp"
#include "commands/web/address_guard.hpp"

namespace vorn::commands::web {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Bytes already handed out are cut from the front of the body buffer once 1,048,576 of them have
// gathered; cutting on every read would move the remainder each time.
constexpr std::size_t COMPACT_AT = 1 << 20;

using http_transport::same_header_name;

void remove_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_header_name(h.name, n); });
  });
}

}  // namespace

// Used for our own deadline and for libcurl's time-out alike, so the text is the same whichever
// notices first.
std::string timeout_text(milliseconds budget) {
  return fmt::format("Operation timed out after {} milliseconds", budget.count());
}

// ---- one request on the wire -------------------------------------------------

struct HttpResponse::Impl {
  http_transport::CurlEasy handle;
  CURL* easy = handle.get();
  CURLM* multi = nullptr;
  std::string request_body;
  std::string url;
  std::string host;                     // as libcurl reads it from the URL, for a refusal
  std::optional<std::string> refused;   // the guard's text for a connection not opened
  http_transport::ResponseHead head;
  std::string body;
  // Start of the unread part of `body`; never beyond body.size(), or available() would wrap
  // around.
  std::size_t pos = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> local_error;  // our own deadline, a multi failure
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point deadline;
  milliseconds budget{0};

  // The destructor's body runs before the members go, so the easy handle leaves the multi handle
  // while both still exist, and `handle`, the first member, is released last.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::size_t available() const { return body.size() - pos; }

  // Order matters: our own error comes first, then a refusal, which counts only when the transfer
  // failed or brought no headers, since libcurl may have reached another address of the same host
  // after one was refused. CURLE_OK further down means the transfer ended without complete
  // headers.
  std::string failure_text() const {
    if (local_error) return *local_error;
    if (refused && (result != CURLE_OK || !head.done)) return *refused;
    if (result == CURLE_OPERATION_TIMEDOUT) return timeout_text(budget);
    if (result == CURLE_OK) return "connection closed before message completed";
    return http_transport::failure_text(errbuf, result);
  }

  // Drives the transfer until `done()` holds or it has ended; fails when the
  // deadline passes first.
  Result<void> pump_until(const std::function<bool()>& done) {
    // The test comes first, so a condition already met costs no network step, and a transfer that
    // has ended is not driven again. Ending without `done()` is no error here: callers look at the
    // result themselves.
    while (!done() && !finished && !local_error) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        local_error = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      // Tested before the clock, so data or an end that arrived in this turn wins over a deadline
      // passed meanwhile.
      if (done() || finished) break;
      const auto now = Clock::now();
      if (now >= deadline) {
        local_error = timeout_text(budget);
        break;
      }
      // Rounded up, so that 0.4 ms left waits 1 ms and not 0, which would spin; with 5 s left the
      // wait is capped at 1000 ms, then the loop looks again.
      const auto wait = std::min<milliseconds>(milliseconds(1000),
                                               std::chrono::ceil<milliseconds>(deadline - now));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    if (local_error) return err(*local_error);
    return {};
  }

  // libcurl calls this for each socket it wants, with the address already resolved.
  // CURL_SOCKET_BAD fails that attempt only, and libcurl may go on to the host's next address; the
  // first refusal's text is the one kept.
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Impl*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
      auto ip = ip_of_sockaddr(&address->addr);
      if (!ip) {
        if (!t->refused) t->refused = "blocked by SSRF guard: unsupported address family";
        return CURL_SOCKET_BAD;
      }
      if (is_blocked_ip(*ip)) {
        if (!t->refused) t->refused = blocked_text(t->host, *ip);
        return CURL_SOCKET_BAD;
      }
    }
    return http_transport::open_cloexec_socket(address);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return static_cast<std::uint16_t>(impl_->head.status); }
const std::string& HttpResponse::url() const { return impl_->url; }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return impl_->head.header(name); }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto v = header("content-length");
  // 19 digits at most: 9,999,999,999,999,999,999 still fits 64 bits, while 20 digits may not, so
  // the sum below can't overflow. A sign, blank or comma inside gives nullopt.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<std::string> HttpResponse::read(std::size_t max) {
  Impl& t = *impl_;
  if (max == 0) return std::string();
  if (t.available() == 0) {
    auto pumped = t.pump_until([&] { return t.available() > 0; });
    // Bytes that came in along with a failure are still handed out; the error stays in the Impl
    // and comes up on the next read that finds the buffer empty.
    if (!pumped && t.available() == 0) return err(pumped.error());
  }
  if (t.available() > 0) {
    const std::size_t n = std::min(max, t.available());
    std::string out = t.body.substr(t.pos, n);
    t.pos += n;
    if (t.pos == t.body.size()) {
      t.body.clear();
      t.pos = 0;
    } else if (t.pos >= COMPACT_AT) {
      t.body.erase(0, t.pos);
      t.pos = 0;
    }
    return out;
  }
  // The buffer is empty and the transfer has ended: a libcurl error such as a cut connection is
  // told apart from the normal end, an empty string.
  if (t.local_error || t.result != CURLE_OK) return err(t.failure_text());
  return std::string();
}

Result<std::string> HttpResponse::read_to_end() {
  std::string all;
  for (;;) {
    // A piece size above zero is needed: read(0) gives an empty string, which would pass for the
    // end.
    auto piece = read(1 << 20);
    if (!piece) return err(piece.error());
    if (piece->empty()) return all;
    all += *piece;
  }
}

// ---- the client -------------------------------------------------------------------

struct WebHttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

WebHttpClient::WebHttpClient() : shared_(std::make_shared<Shared>()) {
  http_transport::curl_global_init_once();
  // Name lookups and TLS sessions are shared between requests; a client
  // without the share still works.
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // A raw pointer: shared_ keeps the Shared at one address even if the client is copied.
    curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    shared_->share = share;
  }
}

const WebHttpClient& web_http_client() {
  static const WebHttpClient client;
  return client;
}

namespace {

// Starts one request and drives it until the response's status and headers
// are in.
Result<std::unique_ptr<HttpResponse::Impl>> start_request(CURLSH* share, const HttpRequest& req,
                                                          Clock::time_point deadline, milliseconds budget) {
  auto t = std::make_unique<HttpResponse::Impl>();
  t->url = req.url;
  t->deadline = deadline;
  t->budget = budget;
  t->host = http_transport::url_part(req.url, CURLUPART_HOST).value_or(std::string());
  // What is left of the whole budget, not a fresh one: of 15000 ms, a first hop that took 4000
  // leaves 11000 for the next. Rounding up keeps a fraction of a millisecond from becoming 0,
  // which libcurl reads as no time-out.
  const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) return err(timeout_text(budget));

  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return err("failed to initialise the HTTP client");
  CURL* e = t->easy;
  // The error buffer, head and body are filled while pump_until runs, hence the Impl on the heap:
  // moving the HttpResponse later leaves their addresses as they are.
  http_transport::set_up_exchange(e, req.url, static_cast<long>(remaining.count()), t->errbuf, t->head, t->body);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpResponse::Impl::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);

  bool has_expect = false;
  for (const auto& h : req.headers) {
    has_expect = has_expect || same_header_name(h.name, "expect");
    t->handle.add_header(h.name, h.value);
  }
  // libcurl may add "Expect: 100-continue" to a request with a body and then wait for the server's
  // go-ahead; a header line without a value takes it out.
  if (req.body && !has_expect) t->handle.add_header_line("Expect:");
  t->handle.use_headers();

  if (req.body) t->request_body = *req.body;
  http_transport::set_method_and_body(e, req.method, req.body ? &t->request_body : nullptr);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return err("failed to initialise the HTTP client");
  HttpResponse::Impl* raw = t.get();
  auto pumped = raw->pump_until([raw] { return raw->head.done; });
  if (!pumped) return err(pumped.error());
  // pump_until also succeeds when the transfer ended early, so a refused address or failed
  // connection is caught here.
  if (!raw->head.done) return err(raw->failure_text());
  return t;
}

}  // namespace

Result<HttpResponse> WebHttpClient::send(const HttpRequest& request) const {
  for (const auto& h : request.headers) {
    if (!http_transport::valid_header_name(h.name)) return err("builder error: invalid HTTP header name");
    if (!http_transport::valid_header_value(h.value)) return err("builder error: invalid HTTP header value");
  }
  const milliseconds budget = request.timeout.value_or(DEFAULT_REQUEST_TIMEOUT);
  const auto now = Clock::now();
  // A budget too large for the clock means no practical limit.
  const auto deadline = budget > std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + budget;
  if (budget.count() == 0) {
    return errf("error sending request for url ({}): {}", request.url, timeout_text(budget));
  }

  std::vector<std::string> chain{request.url};
  HttpRequest current = request;
  for (;;) {
    auto started = start_request(shared_->share, current, deadline, budget);
    if (!started) return errf("error sending request for url ({}): {}", current.url, started.error());
    std::unique_ptr<HttpResponse::Impl> t = std::move(*started);
    const int status = t->head.status;
    std::optional<std::string> location = t->head.header("location");
    if (!http_transport::is_redirect(status) || !location) return HttpResponse(std::move(t));
    auto target = http_transport::resolve_location(current.url, *location);
    if (!target) return HttpResponse(std::move(t));  // not a URL: the redirect is the answer
    if (chain.size() >= REDIRECT_CHAIN_LIMIT) return HttpResponse(std::move(t));
    // Redirect targets alone are checked here; the first URL is the caller's to check, as
    // web_search does.
    if (auto guard = ssrf_guard_url(*target); !guard) {
      return errf("error following redirect for url ({}): {}", *target, guard.error());
    }
    t.reset();

    HttpRequest next = current;
    next.url = *target;
    // A POST answered by 302 goes on as GET, a PUT by 302 stays PUT with its body, a DELETE by 303
    // becomes GET; other redirect statuses keep method and body.
    const bool to_get = ((status == 301 || status == 302) && current.method == "POST") ||
                        (status == 303 && current.method != "HEAD" && current.method != "GET");
    if (to_get) {
      next.method = "GET";
      next.body.reset();
      remove_headers(next.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    if (http_transport::leaves_host_or_port(current.url, next.url)) {
      // Since `current` takes over the shortened list, the credentials stay away even if a later
      // hop returns to the first host.
      remove_headers(next.headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
    }
    chain.push_back(next.url);
    current = std::move(next);
  }
}

// The reason comes from this table, not from the server's status line.
std::string status_with_reason(std::uint16_t status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason != nullptr ? reason : "<unknown status code>");
}

}  // namespace vorn::commands::web
