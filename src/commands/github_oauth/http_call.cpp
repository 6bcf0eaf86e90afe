/*
 * Sends one HTTP request with libcurl and follows redirects in its own loop, so that it can decide
 * at each hop which method, body and headers go on. send_http checks the headers, fixes a deadline
 * and calls exchange once per hop with the time left. A hop whose head never arrived is a failure;
 * a final one becomes an HttpReply, its body converted to UTF-8 by decode_body_text. No state is
 * kept between calls except libcurl's one-time global initialization.
 */
#include "commands/github_oauth/http_call.hpp"

#include <iconv.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "commands/http_transport/curl_exchange.hpp"

namespace vorn::commands::github_oauth {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using http_transport::same_header_name;

// One exchange on the wire (no redirect followed).
struct Exchange {
  http_transport::ResponseHead head;
  std::string body;
  CURLcode result = CURLE_OK;
  // libcurl writes its error message here during the transfer, so the Exchange has to outlive the
  // handle. It does: the handle is local to exchange(), while the Exchange belongs to the caller.
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string failure_text() const { return http_transport::failure_text(errbuf, result); }
};

void exchange(const HttpCall& call, milliseconds remaining, Exchange& t) {
  http_transport::CurlEasy handle;
  if (!handle.valid()) {
    t.result = CURLE_FAILED_INIT;
    return;
  }
  CURL* e = handle.get();
  // libcurl takes a time-out of 0 as "no limit", so the value passed is at least 1 ms.
  http_transport::set_up_exchange(e, call.url, static_cast<long>(std::max<milliseconds::rep>(1, remaining.count())),
                                  t.errbuf, t.head, t.body);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (call.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, call.user_agent->c_str());
  if (call.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, call.ca_file->c_str());
    // Clearing the directory of certificates leaves `ca_file` as the only source of trust;
    // otherwise a built-in default directory could still be consulted.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  for (const auto& [name, value] : call.headers) handle.add_header(name, value);
  // A header line with nothing after the colon makes libcurl drop its own "Expect: 100-continue",
  // which would otherwise hold back a larger body until the server agrees or a wait runs out.
  if (call.body) handle.add_header_line("Expect:");
  handle.use_headers();
  http_transport::set_method_and_body(e, call.method, call.body ? &*call.body : nullptr);
  t.result = curl_easy_perform(e);
}

void remove_headers(std::vector<std::pair<std::string, std::string>>& headers,
                    std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_header_name(h.first, n); });
  });
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(const std::string& content_type) {
  const std::string lower = ascii_lowercase(content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  // "charset=" is 8 characters long. From `text/html; Charset="UTF-8"` the lower-cased rest is
  // `"utf-8"` with its quotes, which are stripped below. When no separator follows, `end` is npos
  // and the whole rest is taken.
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
  // Each pass converts as much as fits into `buf` and appends it before looking at the error, so
  // the text ahead of a bad byte is kept. iconv moves `src` and `left` itself. For the bytes 41 00
  // 42 in utf-16le the result is "A" and one replacement character for the cut-off end.
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // The output buffer was full, which is no decoding error: the next pass goes on with an
      // empty buffer.
      if (errno == E2BIG) continue;
      // An undecodable or cut-off byte: one replacement character, then on.
      out += "\xef\xbf\xbd";
      // Skipping one byte guarantees progress, so the loop ends on any input. The iconv call with
      // null arguments puts the converter back into its initial state before it goes on.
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
    if (!http_transport::valid_header_name(name)) return err("builder error: invalid HTTP header name");
    if (!http_transport::valid_header_value(value)) return err("builder error: invalid HTTP header value");
  }
  if (call.user_agent && !http_transport::valid_header_value(*call.user_agent)) {
    return err("builder error: invalid HTTP header value");
  }
  http_transport::curl_global_init_once();
  // A fixed point in time, not a duration per hop: the redirects share the one time-out.
  const auto deadline = Clock::now() + call.timeout;
  HttpCall current = call;
  int redirects = 0;
  for (;;) {
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as expired.
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return errf("error sending request for url ({}): Operation timed out after {} milliseconds", current.url,
                  call.timeout.count());
    }
    Exchange t;
    exchange(current, remaining, t);
    if (!t.head.done) {
      if (t.result == CURLE_OK) return errf("error sending request for url ({}): connection closed early", current.url);
      return errf("error sending request for url ({}): {}", current.url, t.failure_text());
    }
    auto location = t.head.header("location");
    if (http_transport::is_redirect(t.head.status) && location) {
      // A Location that cannot be resolved does not fail the call; the redirect response itself is
      // then returned as the reply.
      if (auto target = http_transport::resolve_location(current.url, *location)) {
        // Ten redirects are followed; the eleventh ends the call.
        if (redirects >= REDIRECT_LIMIT) {
          return errf("error following redirect for url ({}): too many redirects", *target);
        }
        ++redirects;
        HttpCall next = current;
        next.url = *target;
        if (t.head.status == 301 || t.head.status == 302 || t.head.status == 303) {
          if (next.method != "HEAD") next.method = "GET";
          next.body.reset();
          // These headers describe the body that was just dropped, so they must not stay on the
          // GET.
          remove_headers(next.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
        }
        // Compares this hop with the next one, not with the first URL. Headers removed here stay
        // removed, even if a later redirect leads back to the original host.
        if (http_transport::leaves_host_or_port(current.url, next.url)) {
          remove_headers(next.headers,
                         {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
        }
        current = std::move(next);
        continue;
      }
    }
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(t.head.status);
    reply.final_url = current.url;
    if (t.result == CURLE_OK) {
      reply.body = decode_body_text(t.body, t.head.header("content-type").value_or(""));
    } else {
      // The head arrived but the transfer broke off. The caller still gets the status, with `body`
      // left empty, and can tell this from a request that got no answer.
      reply.body_error = fmt::format("error decoding response body: {}", t.failure_text());
    }
    return reply;
  }
}

}  // namespace vorn::commands::github_oauth
