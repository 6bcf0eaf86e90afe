#pragma once
// An HTTP server for the namespace tests (netns.hpp): cpp-httplib bound to
// "::" (IPv6 and IPv4) on a port the system picks, serving on a thread of its
// own until the object goes. Handlers are added before start(); every
// request's path is counted.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/patience.hpp"

namespace vorn::test {

class NetnsHttpServer {
 public:
  NetnsHttpServer() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> l(mutex_);
      ++hits_[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~NetnsHttpServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  NetnsHttpServer(const NetnsHttpServer&) = delete;
  NetnsHttpServer& operator=(const NetnsHttpServer&) = delete;

  // Binds and starts serving; false when the port could not be bound.
  bool start() {
    port = server.bind_to_any_port("::");
    if (port <= 0) return false;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    return eventually([this] { return server.is_running(); });
  }

  // "http://{host}:{port}{path}"
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  // Requests that arrived for `path` so far.
  int hits(const std::string& path) const {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  httplib::Server server;
  int port = 0;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace vorn::test
