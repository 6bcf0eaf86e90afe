/*
 * Runs the libcurl side of one HTTP exchange. set_up_exchange hands libcurl the callbacks, which
 * feed header lines to a ResponseHead and append body bytes to a string while the transfer runs.
 * Header lines for the request are checked by the caller with the validators, then collected in a
 * CurlEasy and attached with use_headers before the transfer. Redirects are not followed here: a
 * client reads the status and the headers, resolves the target and asks leaves_host_or_port before
 * it starts the next exchange. The URL helpers each use a short-lived parser handle of their own
 * and share no state.
 */
#include "commands/http_transport/curl_exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/text/ascii.hpp"

namespace vorn::commands::http_transport {

namespace {

// Plain ASCII ranges keep the answer independent of the locale. A zero byte is refused too,
// because the string_view of the literal does not include its terminator.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Optional white space before a header's value; after it also the line end.
std::string_view trim_ows(std::string_view s) { return trim_bytes_end(trim_bytes_start(s, " \t"), " \t\r\n"); }

// libcurl passes one complete header line per call, not null-terminated, so the length has to go
// along. Returning anything but the full byte count would make libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<ResponseHead*>(user)->take_line(std::string_view(data, size * n));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) { return open_cloexec_socket(address); }

}  // namespace

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  curl_global_init_once();
  easy_ = curl_easy_init();
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
}

// The easy handle goes first because libcurl keeps only a pointer to the header list; the list
// must live as long as a handle that may still refer to it.
CurlEasy::~CurlEasy() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

bool CurlEasy::add_header_line(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list as it was, so headers_ is
  // replaced only after the check; assigning directly would lose the lines already added.
  curl_slist* next = curl_slist_append(headers_, line.c_str());
  if (next == nullptr) return false;
  headers_ = next;
  return true;
}

void CurlEasy::add_header(const std::string& name, const std::string& value) {
  if (curl_slist* next = append_header(headers_, name, value)) headers_ = next;
}

// Call this after the lines were added: with an empty list the option is not set at all.
void CurlEasy::use_headers() {
  if (headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Carriage return, line feed and zero fall below 0x20, so a value cannot end its line and begin
// another header. An empty value passes, and so do bytes from 0x80 up; the cast to unsigned keeps
// those from counting as negative.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool same_header_name(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// The text libcurl returns is its own allocation, copied into the result and released with
// curl_free. A part the URL lacks also gives none: without flags, CURLUPART_PORT yields nothing
// unless a port is written.
std::optional<std::string> url_part(const std::string& url, CURLUPart part, unsigned flags) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Setting a URL on a handle that already holds one resolves a relative reference against it, so
  // the order of the two calls matters. With the base path /a/b, the location c becomes /a/c,
  // while an absolute location replaces the base.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// The default-port flag makes an https URL without a port equal to one that writes 443. Going from
// http to https on the same host counts as leaving, since 80 differs from 443.
bool leaves_host_or_port(const std::string& from, const std::string& to) {
  const auto host = [](const std::string& u) { return url_part(u, CURLUPART_HOST); };
  const auto port = [](const std::string& u) { return url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT); };
  return host(from) != host(to) || port(from) != port(to);
}

// Other 3xx codes, such as 304, are ordinary answers here.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Each status line starts the head afresh. For a 100 head followed by a 200 head, the blank line
// after 100 leaves done false, the second status line clears the headers, and the blank line after
// 200 sets done.
void ResponseHead::take_line(std::string_view line) {
  if (done) return;  // trailers
  if (line.starts_with("HTTP/")) {
    headers.clear();
    status = 0;
    // "HTTP/1.1 200 OK", "HTTP/2 200": three digits after the first blank.
    const auto sp = line.find(' ');
    // "HTTP/2 200" has its blank at 6 and a size of 10, so 6 + 4 just fits and code runs 2, 20,
    // 200. A character that is no digit sets code to -1, which stops the loop and leaves status at
    // 0.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4 && code >= 0; ++i) {
        code = (line[i] >= '0' && line[i] <= '9') ? code * 10 + (line[i] - '0') : -1;
      }
      if (code > 0) status = code;
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    if (status >= 200) done = true;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_header_name(k, name)) return v;
  }
  return std::nullopt;
}

// libcurl copies the URL but keeps the pointers to errbuf, head and body, so these three must
// outlive the transfer, and errbuf needs room for CURL_ERROR_SIZE bytes. A timeout_ms of 0 means
// no limit to libcurl.
void set_up_exchange(CURL* e, const std::string& url, long timeout_ms, char* errbuf, ResponseHead& head,
                     std::string& body) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
}

// The flag is part of the socket call itself, so no other thread can fork and exec between the
// creation of the socket and its marking.
curl_socket_t open_cloexec_socket(curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Returns the new head of the list, or null when out of memory; in that case the caller still owns
// the list it passed in.
curl_slist* append_header(curl_slist* list, const std::string& name, const std::string& value) {
  const std::string line = value.empty() ? name + ";" : name + ": " + value;
  return curl_slist_append(list, line.c_str());
}

void set_method_and_body(CURL* e, const std::string& method, const std::string* body) {
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    // Replaces only the verb in the request line; a body set below is still sent, which lets
    // methods such as PUT carry one.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body != nullptr) {
    // With an explicit size the body may hold zero bytes; otherwise libcurl would measure it up to
    // the first one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    // Without these two options libcurl would ask its read callback for the POST data, which by
    // default reads standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
}

// The first byte is read in any case, so the buffer must be initialised before the exchange.
std::string failure_text(const char* errbuf, CURLcode code) {
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace vorn::commands::http_transport
