/*
 * Sends one JSON-RPC request by HTTP POST and gives back the response body as UTF-8 text. The
 * address guard runs first; then the request is built with a clock-based id, sent through the
 * shared web client, read to its end and decoded by the charset its Content-Type names. The body
 * is not parsed, so reading a JSON-RPC error in it is left to the caller.
 */
#include "commands/mcp/sse_call.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/web/address_guard.hpp"
#include "commands/web/http_client.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::mcp {

namespace {

// Milliseconds since the Unix epoch; 1 before it.
std::uint64_t request_id_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // id.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 1;
}

// The charset parameter of a Content-Type value, lower-case, unquoted.
std::string charset_of(std::string_view content_type) {
  const std::string lower = ascii_lowercase(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    // For text/html; Charset="ISO-8859-1" the parameter becomes charset="iso-8859-1" and the
    // result iso-8859-1. After the last semicolon find gives npos, and substr cuts the oversized
    // length to the end of the text.
    std::string_view param = trim_white_space(std::string_view(lower).substr(at, lower.find(';', at) - at));
    if (!param.starts_with("charset=")) continue;
    param.remove_prefix(8);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    return std::string(trim_white_space(param));
  }
  return {};
}

}  // namespace

std::string jsonrpc_request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  ipc::JsonWriter w;
  w.begin_object().key("id").u64(id).key("jsonrpc").string("2.0").key("method").string(method);
  w.key("params").any(params).end_object();
  return w.text();
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // iconv_open does not know the charset: the body is still returned, read as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  std::string buffer(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // iconv moves the input and output positions itself, so each turn needs only a fresh output
  // buffer. 10,000 ASCII bytes labelled iso-8859-1 come out as 4096, 4096 and 1808 bytes; the
  // first two turns end with E2BIG, which only means the buffer is full.
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer.data(), buffer.size() - o_left);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or cut sequence: one replacement character, one byte on.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

Result<std::string> mcp_sse_call(const std::string& url, const std::string& method, const nlohmann::json& params,
                                 const std::map<std::string, std::string>& headers, std::uint64_t timeout_ms) {
  if (auto guard = web::ssrf_guard_url(url); !guard) return err(guard.error());

  web::HttpRequest request;
  request.method = "POST";
  request.url = url;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = jsonrpc_request_text(request_id_now(), method, params);
  constexpr std::uint64_t LONGEST_MS = 10ull * 365 * 24 * 3600 * 1000;
  // Capped at ten years of 365 days, 315,360,000,000 ms, before the signed cast: the largest
  // unsigned value would otherwise become -1.
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, LONGEST_MS)));

  auto sent = web::web_http_client().send(request);
  if (!sent) return errf("SSE MCP call failed: {}", sent.error());
  auto body = sent->read_to_end();
  if (!body) return errf("Failed to read SSE response: {}", body.error());
  return decode_body_text(*body, sent->header("content-type").value_or(std::string()));
}

}  // namespace vorn::commands::mcp
