#pragma once
// WebSocket helpers for the CDP relay's tests and benchmark:
//   - a test certificate authority and a server certificate for "localhost"
//     and 127.0.0.1, made with the openssl tool;
//   - a TLS WebSocket echo server on 127.0.0.1 (the remote service's stand-in);
//   - a plain WebSocket client (the page's stand-in).
// The echo server answers by the request path:
//   /redirect/<n>   n > 0: 302 to /redirect/<n-1>; n = 0: accepted
//   /status/<code>  answered with that HTTP status, no upgrade
//   /server-close   accepted, then a Close from the server
//   /server-close-abrupt  accepted, then a Close frame and the end of the TCP
//                   connection without TLS close_notify
//   anything else   accepted; every message is sent back as it came
// and records what each handshake carried.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::test {

struct TestPki {
  std::filesystem::path ca_cert;      // the authority's certificate (PEM)
  std::filesystem::path server_cert;  // "localhost" and 127.0.0.1, signed by the authority
  std::filesystem::path server_key;
};

// Makes the files in `dir`.
Result<TestPki> make_test_pki(const std::filesystem::path& dir);

struct SeenHandshake {
  std::string target;
  std::string host;
  std::optional<std::string> origin;
  bool upgraded = false;
};

class TlsWsEchoServer {
 public:
  explicit TlsWsEchoServer(const TestPki& pki);
  ~TlsWsEchoServer();
  TlsWsEchoServer(const TlsWsEchoServer&) = delete;
  TlsWsEchoServer& operator=(const TlsWsEchoServer&) = delete;

  std::uint16_t port() const;
  std::vector<SeenHandshake> seen() const;
  // Connections whose session is still running.
  int open_sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WsClient {
 public:
  // A WebSocket to ws://127.0.0.1:<port><target>, with an Origin header when
  // given; TLS with `ca` trusted when `tls` is set (then the host name is
  // "localhost"). Fails with the reason (an HTTP status as "HTTP 403").
  static Result<WsClient> connect(std::uint16_t port, const std::string& target,
                                  std::optional<std::string> origin = std::nullopt,
                                  std::optional<std::filesystem::path> tls_ca = std::nullopt);

  WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  Result<void> send(const std::string& data, bool binary = false);
  // The next message; fails with "closed" after a Close, or with the error.
  Result<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends a Close and waits for the answer.
  Result<void> close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
