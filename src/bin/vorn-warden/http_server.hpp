#pragma once
// The daemon's embedded HTTP/1.1 server behind a plain interface (the only
// file that includes Boost.Beast is http_server.cpp).
//
// Requests reach the handler exactly as sent: the method name as written (a
// lower-case "get" stays "get"), the raw request target (path and query,
// nothing decoded or normalised) and every header line in order with its name
// as written and its value with only the blanks after the colon removed
// (trailing blanks are kept). Nothing is answered by the server on its own:
// HEAD, OPTIONS and the rest go to the handler like any other method.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::warden {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;  // no Content-Type header when absent
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Sees a request's head (method, target, headers; no body yet) before its
// body is read: an answer ends the request there (the body is never read and
// the connection is closed after the answer); nothing lets it go on.
using HttpGate = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

// What one connection may take. A connection that is given none of a next
// request's bytes for `idle`, that takes longer than `head` to send a whole
// head once it began, or longer than `body` to send its body and take the
// answer, is closed. At most `max_connections` are open at once (fewer when
// the descriptor limit leaves less room): a new one then closes the one that
// has waited longest for a request head, or is itself closed when every
// open one is busy with a request. A body longer than `max_body` is answered
// 413 and the connection closed.
struct HttpLimits {
  std::chrono::milliseconds idle{10'000};
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds body{10'000};
  std::size_t max_connections = 64;
  std::size_t max_body = 64 * 1024;
};

class HttpServer {
 public:
  // Listens on `host`:`port` (an IPv4 literal; port 0 takes one the system
  // picks). Fails with the system's error text.
  static std::optional<std::unique_ptr<HttpServer>> bind(const std::string& host, std::uint16_t port,
                                                         std::string& error, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Accepts and parses on the calling thread and hands the requests to
  // `handler` on it, one at a time, in the order they were read; the answer
  // is written before the next request is taken. `gate`, when given, sees
  // each head first. Returns once stop() was called or the listener failed.
  void serve(HttpHandler handler, HttpGate gate = {});

  // Connections open right now (for tests).
  std::size_t open_connections() const;

  // From any thread: makes serve() return.
  void stop();

  struct Impl;  // defined in http_server.cpp

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::warden
