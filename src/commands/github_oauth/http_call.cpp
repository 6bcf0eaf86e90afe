#include "commands/github_oauth/http_call.hpp"

#include <iconv.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace vorn::commands::github_oauth {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part, unsigned flags = 0) {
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

// One exchange on the wire (no redirect followed).
struct Exchange {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  std::string body;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (same_name(k, name)) return v;
    }
    return std::nullopt;
  }

  std::string failure_text() const {
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    if (t->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos && sp + 4 <= line.size()) {
        int code = 0;
        for (std::size_t i = sp + 1; i < sp + 4 && code >= 0; ++i) {
          code = (line[i] >= '0' && line[i] <= '9') ? code * 10 + (line[i] - '0') : -1;
        }
        if (code > 0) t->status = code;
      }
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) t->head_done = true;
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * n);
    return size * n;
  }

  static curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

void exchange(const HttpCall& call, milliseconds remaining, Exchange& t) {
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    t.result = CURLE_FAILED_INIT;
    return;
  }
  curl_slist* header_list = nullptr;
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, remaining.count())));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open_socket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (call.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, call.user_agent->c_str());
  if (call.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, call.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  for (const auto& [name, value] : call.headers) {
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  if (call.body) header_list = curl_slist_append(header_list, "Expect:");
  if (header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);

  if (call.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body->data());
  } else if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  t.result = curl_easy_perform(e);
  curl_easy_cleanup(e);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_headers(std::vector<std::pair<std::string, std::string>>& headers,
                    std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(h.first, n); });
  });
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(const std::string& content_type) {
  const std::string lower = ascii_lowercase(content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string_view v = std::string_view(lower).substr(pos + 8);
  const auto end = v.find_first_of("; \t");
  v = v.substr(0, end);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

std::string decode_body_text(const std::string& bytes, const std::string& content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") {
    return utf8_lossy(bytes);
  }
  // Labels that browsers read as windows-1252.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii" ||
      charset == "l1" || charset == "cp1252") {
    charset = "windows-1252";
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  std::string in = bytes;
  char* src = in.data();
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable or cut-off byte: one replacement character, then on.
      out += "\xef\xbf\xbd";
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

Result<HttpReply> send_http(const HttpCall& call) {
  for (const auto& [name, value] : call.headers) {
    if (!valid_header_name(name)) return err("builder error: invalid HTTP header name");
    if (!valid_header_value(value)) return err("builder error: invalid HTTP header value");
  }
  if (call.user_agent && !valid_header_value(*call.user_agent)) {
    return err("builder error: invalid HTTP header value");
  }
  global_init();
  const auto deadline = Clock::now() + call.timeout;
  HttpCall current = call;
  int redirects = 0;
  for (;;) {
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return errf("error sending request for url ({}): Operation timed out after {} milliseconds", current.url,
                  call.timeout.count());
    }
    Exchange t;
    exchange(current, remaining, t);
    if (!t.head_done) {
      if (t.result == CURLE_OK) return errf("error sending request for url ({}): connection closed early", current.url);
      return errf("error sending request for url ({}): {}", current.url, t.failure_text());
    }
    auto location = t.header("location");
    if (is_redirect(t.status) && location) {
      if (auto target = resolve_location(current.url, *location)) {
        if (redirects >= REDIRECT_LIMIT) {
          return errf("error following redirect for url ({}): too many redirects", *target);
        }
        ++redirects;
        HttpCall next = current;
        next.url = *target;
        if (t.status == 301 || t.status == 302 || t.status == 303) {
          if (next.method != "HEAD") next.method = "GET";
          next.body.reset();
          remove_headers(next.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
        }
        const auto host = [](const std::string& u) { return url_part(u, CURLUPART_HOST); };
        const auto port = [](const std::string& u) { return url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT); };
        if (host(current.url) != host(next.url) || port(current.url) != port(next.url)) {
          remove_headers(next.headers,
                         {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
        }
        current = std::move(next);
        continue;
      }
    }
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(t.status);
    reply.final_url = current.url;
    if (t.result == CURLE_OK) {
      reply.body = decode_body_text(t.body, t.header("content-type").value_or(""));
    } else {
      reply.body_error = fmt::format("error decoding response body: {}", t.failure_text());
    }
    return reply;
  }
}

}  // namespace vorn::commands::github_oauth
