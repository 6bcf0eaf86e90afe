#pragma once
// A stand-in for the brain engine's loopback server: GET /_api/search,
// /_api/recall and POST /brains/open on 127.0.0.1, each answering a status
// chosen by the test, every request kept (path, query, the two headers the
// application sends). The bearer token is checked when one is given: a
// request without "Authorization: Bearer <token>" gets 401.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

struct StandinRequest {
  std::string method;
  std::string path;
  std::string query;           // the raw query text after "?"
  std::string authorization;   // the header's value, or empty
  std::string warmup;          // X-Vorn-Warmup, or empty
  std::string body;
};

class EngineStandin {
 public:
  struct Options {
    int port = 0;  // 0: a port the system chooses
    std::string token;  // empty: not checked
    int search_status = 200;
    int recall_status = 200;
    std::string open_body = "{\"brainId\":\"b-1\"}";
    // Called for every request after it was kept (on the server's thread).
    std::function<void(const StandinRequest&)> on_request;
    // A socket already listening on 127.0.0.1 (handed over as the engine
    // gets it): served instead of binding `port`, its connections passed to
    // the server on a port of its own.
    int listen_fd = -1;
  };
  explicit EngineStandin(Options options);
  ~EngineStandin();
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;

  // 0 when the port could not be bound; with `listen_fd`, that socket's port.
  int port() const;
  std::vector<StandinRequest> requests() const;
  std::size_t count(const std::string& path) const;
  // Blocks the calling thread while the server runs (for a stand-in process).
  void run_forever();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
