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

class HttpServer {
 public:
  // Listens on `host`:`port` (an IPv4 literal; port 0 takes one the system
  // picks). Fails with the system's error text.
  static std::optional<std::unique_ptr<HttpServer>> bind(const std::string& host, std::uint16_t port,
                                                         std::string& error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Accepts and parses on the calling thread and hands the requests to
  // `handler` on it, one at a time, in the order they were read; the answer
  // is written before the next request is taken. Returns once stop() was
  // called or the listener failed.
  void serve(HttpHandler handler);

  // From any thread: makes serve() return.
  void stop();

  struct Impl;  // defined in http_server.cpp

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::warden
