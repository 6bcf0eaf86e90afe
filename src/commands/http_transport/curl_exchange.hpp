#pragma once
// The libcurl part shared by the application's HTTP clients: the handle
// every one of them starts from (CurlEasy) and the text of a failure; for
// the clients that follow redirects themselves (web requests, the GitHub
// calls) also one exchange on an easy handle, the head of its response read
// line by line, the header checks made before a request is built, and the
// URL pieces a redirect needs. What each client allows (proxies, addresses,
// trust store, time-outs) stays with that client.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::commands::http_transport {

// Once per process, before the first handle.
void curl_global_init_once();

// The one way the application's HTTP clients (web requests, the GitHub
// calls, the runner client, the updater, the Messages API, the engine's
// loopback calls) get a libcurl handle: the process-wide set-up is done
// first, no signal is used (CURLOPT_NOSIGNAL), and the handle and its
// request header list are freed together. Every other option (protocols,
// proxies, redirects, trust, time-outs, callbacks) stays with its client.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // False when libcurl could not make a handle.
  bool valid() const { return easy_ != nullptr; }
  CURL* get() const { return easy_; }
  // Adds the request header line `line` ("Name: value", or "Expect:" to send
  // none); false when libcurl is out of memory.
  bool add_header_line(const std::string& line);
  // Adds `name: value` as append_header does.
  void add_header(const std::string& name, const std::string& value);
  // Sends the lines added so far as the request's headers; nothing when
  // there are none.
  void use_headers();

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// A header name is a token; a value holds no control character but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
// Header names compare without ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

// A part of `url` through libcurl's URL parser; none when the URL does not
// parse.
std::optional<std::string> url_part(const std::string& url, CURLUPart part, unsigned flags = 0);
// The redirect target `location` read against `base`, in libcurl's
// normalised form; none when it is no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);
// True when `to` names another host or port than `from` (the scheme's port
// when none is written): credentials are not carried there.
bool leaves_host_or_port(const std::string& from, const std::string& to);
// 301, 302, 303, 307, 308.
bool is_redirect(int status);

// The head of the response of one exchange, as libcurl hands it over line by
// line: an interim (1xx) head is dropped when the next one starts, and lines
// after the final head (trailers) are ignored.
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // blanks around values removed
  bool done = false;  // the final head has ended

  void take_line(std::string_view line);
  // The first value of header `name`.
  std::optional<std::string> header(std::string_view name) const;
};

// Sets `easy` up for one exchange with `url`: http and https only, no
// redirect followed, no signals, errors into `errbuf`, `timeout_ms` for the
// whole of it, sockets opened close-on-exec (a client may put its own
// open-socket callback in place afterwards), the head into `head`, the body
// bytes appended to `body`. Proxies, trust and headers are the caller's.
void set_up_exchange(CURL* easy, const std::string& url, long timeout_ms, char* errbuf, ResponseHead& head,
                     std::string& body);

// Opens the socket libcurl asks for, close-on-exec.
curl_socket_t open_cloexec_socket(curl_sockaddr* address);

// Appends the request header `name: value` ("name;" for an empty value,
// which "name:" would remove).
curl_slist* append_header(curl_slist* list, const std::string& name, const std::string& value);

// The method and the request body (not copied: it must outlive the
// exchange); a POST without a body sends an empty one.
void set_method_and_body(CURL* easy, const std::string& method, const std::string* body);

// libcurl's own text for a failed exchange: the error buffer, else the
// text of `code`.
std::string failure_text(const char* errbuf, CURLcode code);

}  // namespace vorn::commands::http_transport
