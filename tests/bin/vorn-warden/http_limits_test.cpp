// test-labels: integ
// What a local client without the token can hold of the daemon's HTTP
// server: silent and trickling connections are closed at their deadlines, a
// request without the token is answered before its body is read, and open
// connections are capped without locking out the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "bin/vorn-warden/server.hpp"
#include "support/patience.hpp"
#include "support/warden_process.hpp"

using namespace std::chrono_literals;
using vorn::UniqueFd;
using vorn::warden::HttpLimits;
using vorn::warden::HttpServer;
using vorn::warden::MissionRegistry;
using vorn::warden::RunnerServer;

namespace {

const std::string kToken = "0f3c9a52-7d1e-4b6a-9c2f-5e8d1a7b3c40";

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sent until it closed the connection, or nothing when it
// still holds it open after `limit` (a safety net, far above any deadline
// of these tests).
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit = 30s) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;  // closed (or reset) by the server
    got.append(buf, static_cast<std::size_t>(n));
  }
}

class WardenHttpLimits : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    std::string error;
    auto bound = HttpServer::bind("127.0.0.1", 0, error, limits);
    ASSERT_TRUE(bound) << error;
    http_ = std::move(*bound);
    port_ = http_->port();
    runner_ = std::make_unique<RunnerServer>(port_, kToken, std::make_shared<MissionRegistry>());
    serving_ = std::thread([this] {
      http_->serve([this](const auto& r) { return runner_->answer(r); },
                   [this](const auto& head) -> std::optional<vorn::warden::HttpResponse> {
                     if (vorn::warden::bearer_matches(head.headers, kToken)) return std::nullopt;
                     return vorn::warden::HttpResponse{401, std::nullopt, {}};
                   });
    });
  }
  void TearDown() override {
    if (http_) {
      http_->stop();
      serving_.join();
    }
  }

  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<RunnerServer> runner_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

const std::string kHealth =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";

}  // namespace

TEST_F(WardenHttpLimits, SilentAndTricklingConnectionsAreClosedAtTheirDeadlines) {
  HttpLimits limits;
  limits.idle = 300ms;
  limits.head = 600ms;
  start(limits);

  // Connects and sends nothing.
  auto silent = connect_to(port_);
  ASSERT_TRUE(silent);
  auto closed = read_until_closed(silent.get());
  ASSERT_TRUE(closed) << "a silent connection is held open";
  EXPECT_EQ(*closed, "");

  // Sends a head one byte every 100 ms: it is never whole in time.
  auto trickle = connect_to(port_);
  ASSERT_TRUE(trickle);
  bool server_closed = false;
  for (char c : kHealth) {
    if (!send_all(trickle.get(), std::string(1, c))) {
      server_closed = true;
      break;
    }
    pollfd p{trickle.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b;
      if (::read(trickle.get(), &b, 1) <= 0) {
        server_closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(server_closed) << "a head sent byte by byte was read to its end";

  // A kept-alive connection that goes quiet after its answer is closed too.
  auto kept = connect_to(port_);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(send_all(kept.get(), "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"));
  auto answered = read_until_closed(kept.get());
  ASSERT_TRUE(answered) << "an idle kept-alive connection is held open";
  EXPECT_TRUE(answered->starts_with("HTTP/1.1 200 OK")) << *answered;
  EXPECT_TRUE(vorn::test::eventually([&] { return http_->open_connections() == 0; }));
}

TEST_F(WardenHttpLimits, ARequestWithoutTheTokenIsAnsweredBeforeItsBodyIsRead) {
  HttpLimits limits;
  limits.body = 60s;  // the body is never sent: only the answer ends the wait
  start(limits);
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"no token, a 1 MiB body announced", "POST /missions HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 401},
      {"a wrong token, a chunked body", "POST /missions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n", 401},
      {"the token, a body over the limit", "POST /missions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                                               "\r\nContent-Length: 1048576\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    auto fd = connect_to(port_);
    ASSERT_TRUE(fd) << c.what;
    ASSERT_TRUE(send_all(fd.get(), c.head)) << c.what;
    auto answer = read_until_closed(fd.get(), 20s);
    ASSERT_TRUE(answer) << c.what << ": no answer while the body is missing";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << *answer;
  }
  // With the token and a small body the request goes through.
  auto fd = connect_to(port_);
  ASSERT_TRUE(send_all(fd.get(), "POST /missions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                                     "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  auto answer = read_until_closed(fd.get());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 501 ")) << *answer;
}

TEST_F(WardenHttpLimits, OpenConnectionsAreCappedAndTheNextRequestIsStillAnswered) {
  HttpLimits limits;
  limits.max_connections = 4;
  limits.idle = 60s;  // the silent ones stay until the cap moves them out
  start(limits);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(connect_to(port_));
    ASSERT_TRUE(silent.back());
  }
  // Every connection beyond the cap pushed out the one that waited longest.
  for (int i = 0; i < 8; ++i) {
    auto closed = read_until_closed(silent[static_cast<std::size_t>(i)].get());
    EXPECT_TRUE(closed) << "connection " << i << " still open";
  }
  EXPECT_LE(http_->open_connections(), 4u);

  auto fd = connect_to(port_);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(send_all(fd.get(), kHealth));
  auto answer = read_until_closed(fd.get());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK")) << *answer;
}
