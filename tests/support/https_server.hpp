#pragma once
// Loopback HTTPS servers for tests that stand in for GitHub (cpp-httplib with
// OpenSSL), and the certificate authority that exists only in tests: made
// with the openssl program once per test program, in a temporary folder, with
// one server certificate for 127.0.0.1 and localhost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace vorn::test {

class TestCa {
 public:
  // The files of the program's test authority (made on first use).
  static const TestCa& get();

  const std::string& ca_file() const { return ca_file_; }      // the authority's certificate (PEM)
  const std::string& cert_file() const { return cert_file_; }  // the server's certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key

 private:
  TestCa();
  std::filesystem::path dir_;
  std::string ca_file_, cert_file_, key_file_;
};

// A request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // the text after "?" in the target, or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (compared without ASCII case), or "<none>".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// An HTTPS server on 127.0.0.1 at a port of the system's choice that hands
// every request (any method, any path) to `handler` and records it first.
class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<SeenRequest> seen() const;
  void clear_seen();

 private:
  httplib::SSLServer server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  Handler handler_;
};

// A handler that serves the bare repositories under `root` over git's smart
// HTTP protocol through `git http-backend` (pushes allowed), run with
// `git_program`.
HttpsServer::Handler git_http_backend(std::filesystem::path root, std::string git_program);

}  // namespace vorn::test
