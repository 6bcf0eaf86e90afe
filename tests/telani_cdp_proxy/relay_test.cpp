// test-labels: integ
// The CDP relay between a local WebSocket client and a TLS WebSocket echo
// server on loopback standing in for the remote service (its certificate
// from a test authority that only these tests trust).
#include "telani_cdp_proxy/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/thread_count.hpp"
#include "support/ws_echo.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* SECRET = "0123456789abcdef0123456789abcdef";
constexpr const char* APP_ORIGIN = "vorn-app://localhost";

using vorn::test::eventually;

class CdpRelay : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    auto pki = make_test_pki(dir_.path);
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
    echo_ = std::make_unique<TlsWsEchoServer>(pki_);
  }
  void TearDown() override {
    // The relay lets go of every connection of the test (the clients are gone
    // with the test body) before the service goes and the process may end: a
    // connection thread still setting up its TLS when the process exits runs
    // into OpenSSL's exit-time clean-up and crashes it.
    eventually([] { return telani_cdp_proxy::open_connection_count() == 0; });
    EXPECT_EQ(telani_cdp_proxy::open_connection_count(), 0u) << "relay connections still open at the end of the test";
    echo_.reset();
    NoLeftoverProcesses::TearDown();
  }

  telani_cdp_proxy::RelayConfig config() const {
    telani_cdp_proxy::RelayConfig c;
    c.service_host = "localhost";
    c.service_port = echo_->port();
    c.allowed_origins = {APP_ORIGIN};
    c.secret = SECRET;
    c.extra_ca_file = pki_.ca_cert;
    return c;
  }

  std::uint16_t start(telani_cdp_proxy::RelayConfig c) {
    auto port = telani_cdp_proxy::start_relay(std::move(c));
    EXPECT_TRUE(port) << port.error();
    return port ? *port : 0;
  }

  static std::string secret_path(const std::string& rest) { return std::string("/") + SECRET + rest; }

  // The warnings of the relay logged so far.
  static std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.starts_with("WARN|")) out.push_back(l);
    }
    return out;
  }

  TempDir dir_;
  TestPki pki_;
  std::unique_ptr<TlsWsEchoServer> echo_;
};

TEST_F(CdpRelay, TextAndBinaryPassBothWaysWithTheServiceHostAndNoOrigin) {
  LogCapture log;
  const auto port = start(config());
  auto a = WsClient::connect(port, secret_path("/a/b?c=1"), APP_ORIGIN);
  ASSERT_TRUE(a) << a.error();
  auto b = WsClient::connect(port, secret_path("/devtools/page/2"));  // no Origin at all
  ASSERT_TRUE(b) << b.error();

  ASSERT_TRUE(a->send(R"({"id":1,"method":"Page.navigate"})"));
  const std::string bytes("\x00\x01\xfe\xff", 4);
  ASSERT_TRUE(b->send(bytes, true));
  auto from_a = a->read();
  ASSERT_TRUE(from_a) << from_a.error();
  EXPECT_EQ(from_a->data, R"({"id":1,"method":"Page.navigate"})");
  EXPECT_FALSE(from_a->binary);
  auto from_b = b->read();
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(from_b->data, bytes);
  EXPECT_TRUE(from_b->binary);

  // Two clients, two upstream connections; each got its own path, the bare
  // service host and no Origin, whatever the local request carried.
  auto seen = echo_->seen();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> targets{seen[0].target, seen[1].target};
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/a/b?c=1", "/devtools/page/2"}));
  for (const auto& s : seen) {
    EXPECT_EQ(s.host, "localhost");
    EXPECT_FALSE(s.origin) << *s.origin;
  }
  EXPECT_EQ(telani_cdp_proxy::open_connection_count(), 2u);
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(b->close());
  EXPECT_TRUE(eventually([&] { return telani_cdp_proxy::open_connection_count() == 0 && echo_->open_sessions() == 0; }));
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
}

TEST_F(CdpRelay, PathAndQueryGoUpstreamAsGivenWithoutAnEmptyQuery) {
  const auto port = start(config());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b?c=1", "/a/b?c=1"}, {"/x?", "/x"}, {"", "/"}, {"/", "/"}, {"?q=2", "/?q=2"}, {"/p?a=1&b=%20", "/p?a=1&b=%20"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto c = WsClient::connect(port, secret_path(cases[i].first));
    ASSERT_TRUE(c) << cases[i].first << ": " << c.error();
    ASSERT_TRUE(c->send("ping"));
    ASSERT_TRUE(c->read());  // the upstream handshake is done by now
    auto seen = echo_->seen();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().target, cases[i].second) << cases[i].first;
    ASSERT_TRUE(c->close());
  }
}

TEST_F(CdpRelay, RefusesForeignOriginsAndPathsWithoutTheSecret) {
  LogCapture log;
  const auto port = start(config());
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {secret_path("/a"), "https://evil.example", "local accept: origin not allowed"},
      {secret_path("/a"), "null", "local accept: origin not allowed"},
      {"/a/b", std::nullopt, "local accept: the path does not start with the relay's secret"},
      {"/", APP_ORIGIN, "local accept: the path does not start with the relay's secret"},
      {"/0123456789abcdef0123456789abcdeX/a", std::nullopt,
       "local accept: the path does not start with the relay's secret"},
      {secret_path("x/a"), std::nullopt, "local accept: the path does not start with the relay's secret"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto client = WsClient::connect(port, c.target, c.origin);
    ASSERT_FALSE(client) << c.target;
    EXPECT_EQ(client.error(), "HTTP 403") << c.target;
    // The refusal reaches the client before its connection's thread logs it:
    // the next case waits for that line, so the lines keep the cases' order.
    EXPECT_TRUE(eventually([&] { return warnings(log).size() >= i + 1; })) << c.target;
  }
  EXPECT_TRUE(eventually([&] { return warnings(log).size() == cases.size(); }));
  auto logged = warnings(log);
  ASSERT_EQ(logged.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(logged[i], "WARN|telani_cdp_proxy client error: " + cases[i].warning);
    // The secret never reaches the log.
    EXPECT_EQ(logged[i].find(SECRET), std::string::npos);
  }
  EXPECT_TRUE(echo_->seen().empty());
}

TEST_F(CdpRelay, PlainHttpRequestIsAClientError) {
  LogCapture log;
  const auto port = start(config());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = "GET /" + std::string(SECRET) + "/json/version?token=abc HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !warnings(log).empty(); }));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"WARN|telani_cdp_proxy client error: local accept: not a WebSocket handshake"});
}

TEST_F(CdpRelay, CloseFromEitherSideEndsTheConnectionSilently) {
  LogCapture log;
  const auto port = start(config());
  // The client closes: the service gets a Close and its session ends.
  auto c = WsClient::connect(port, secret_path("/a"));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send("x"));
  ASSERT_TRUE(c->read());
  ASSERT_TRUE(c->close());
  EXPECT_TRUE(eventually([&] { return echo_->open_sessions() == 0; }));

  // The service closes: the client gets a Close.
  auto d = WsClient::connect(port, secret_path("/server-close"));
  ASSERT_TRUE(d) << d.error();
  auto m = d->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "closed");
  EXPECT_TRUE(eventually([&] { return telani_cdp_proxy::open_connection_count() == 0; }));
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
}

TEST_F(CdpRelay, AServiceThatClosesWithoutTlsCloseNotifyEndsTheConnectionNormally) {
  LogCapture log;
  const auto port = start(config());
  auto c = WsClient::connect(port, secret_path("/server-close-abrupt"));
  ASSERT_TRUE(c) << c.error();
  auto m = c->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "closed");  // a Close, not a dropped connection (1006)
  EXPECT_TRUE(eventually([&] { return telani_cdp_proxy::open_connection_count() == 0; }));
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
}

TEST_F(CdpRelay, SilentConnectionsHoldNoSlot) {
  LogCapture log;
  auto open_silent = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  auto closed_by_relay = [](int fd) {
    char byte;
    return ::read(fd, &byte, 1) == 0;
  };

  // More silent connections than slots and than may wait at once: the two
  // clients after them still get through, each new connection beyond the
  // waiting limit closing the one that has waited longest.
  auto c = config();
  c.max_connections = 2;
  c.handshake_timeout = 60s;
  c.max_pending_handshakes = 8;
  const auto port = start(c);
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(open_silent(port));
  auto a = WsClient::connect(port, secret_path("/1"));
  ASSERT_TRUE(a) << a.error();
  auto b = WsClient::connect(port, secret_path("/2"));
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(b->send("through"));
  auto echoed = b->read();
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->data, "through");
  EXPECT_EQ(telani_cdp_proxy::open_connection_count(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(closed_by_relay(silent[static_cast<std::size_t>(i)])) << i;
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(b->close());

  // A connection that sends nothing is closed at the handshake deadline.
  auto quick = config();
  quick.handshake_timeout = 300ms;
  const int lone = open_silent(start(quick));
  EXPECT_TRUE(closed_by_relay(lone));
  ::close(lone);

  // The ones the test closed itself are logged as ended before a handshake.
  EXPECT_TRUE(eventually([&] { return warnings(log).size() == 13; }));
  const auto logged = warnings(log);
  const auto count = [&](const std::string& why) {
    return std::count(logged.begin(), logged.end(), "WARN|telani_cdp_proxy client error: local accept: " + why);
  };
  EXPECT_EQ(count("too many handshakes waiting"), 5);
  EXPECT_EQ(count("the connection ended before its handshake"), 7);
  EXPECT_EQ(count("no handshake within 300 ms"), 1);
}

TEST_F(CdpRelay, StoppingEndsListenersAndConnectionsWithoutALogLine) {
  LogCapture log;
  const auto port = start(config());
  auto a = WsClient::connect(port, secret_path("/a"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->send("x"));
  ASSERT_TRUE(a->read());
  EXPECT_EQ(threads_named("cdp-relay"), 2u);  // the listener and the connection
  telani_cdp_proxy::stop_relays();
  EXPECT_EQ(telani_cdp_proxy::open_connection_count(), 0u);
  // Both threads were joined before it returned.
  EXPECT_EQ(threads_named("cdp-relay"), 0u);
  EXPECT_FALSE(a->read());  // the connection was cut
  EXPECT_TRUE(eventually([&] { return echo_->open_sessions() == 0; }));
  // Nothing listens any more once it has returned: the program's exit
  // destroys what the listeners use right after.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(probe);
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
}

TEST_F(CdpRelay, FollowsThreeRedirectsButNotAFourth) {
  LogCapture log;
  const auto port = start(config());
  auto three = WsClient::connect(port, secret_path("/redirect/3"));
  ASSERT_TRUE(three) << three.error();
  ASSERT_TRUE(three->send("after three"));
  auto echoed = three->read();
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->data, "after three");
  ASSERT_TRUE(three->close());
  EXPECT_EQ(echo_->seen().size(), 4u);

  auto four = WsClient::connect(port, secret_path("/redirect/4"));
  ASSERT_TRUE(four) << four.error();  // the local side is accepted first
  EXPECT_FALSE(four->read());        // then dropped
  EXPECT_TRUE(eventually([&] { return !warnings(log).empty(); }));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"WARN|telani_cdp_proxy client error: upstream connect: more than 3 redirects"});
}

TEST_F(CdpRelay, RefusedOrUntrustedUpstreamDropsTheLocalSide) {
  LogCapture log;
  const auto port = start(config());
  auto refused = WsClient::connect(port, secret_path("/status/401?token=abc"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->read());

  auto untrusting = config();
  untrusting.extra_ca_file.reset();  // the test authority is not trusted
  const auto port2 = start(untrusting);
  auto unverified = WsClient::connect(port2, secret_path("/a"));
  ASSERT_TRUE(unverified) << unverified.error();
  EXPECT_FALSE(unverified->read());

  EXPECT_TRUE(eventually([&] { return warnings(log).size() == 2; }));
  auto logged = warnings(log);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("WARN|telani_cdp_proxy client error: upstream connect: ")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("(HTTP 401)")) << logged[0];
  EXPECT_EQ(logged[0].find("token"), std::string::npos);  // no URL, no query
  EXPECT_TRUE(logged[1].starts_with("WARN|telani_cdp_proxy client error: upstream connect: ")) << logged[1];
  EXPECT_NE(logged[1].find("certificate verify failed"), std::string::npos) << logged[1];
  // The untrusted service saw a TLS handshake only, never a request.
  EXPECT_EQ(echo_->seen().size(), 1u);
}

TEST_F(CdpRelay, ConnectionsAreCapped) {
  LogCapture log;
  auto c = config();
  c.max_connections = 2;
  const auto port = start(c);
  auto a = WsClient::connect(port, secret_path("/1"));
  auto b = WsClient::connect(port, secret_path("/2"));
  ASSERT_TRUE(a && b);
  auto third = WsClient::connect(port, secret_path("/3"));
  EXPECT_FALSE(third);
  EXPECT_TRUE(eventually([&] { return !warnings(log).empty(); }));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"WARN|telani_cdp_proxy client error: local accept: more than 2 connections"});

  ASSERT_TRUE(a->close());
  EXPECT_TRUE(eventually([&] { return telani_cdp_proxy::open_connection_count() == 1; }));
  auto again = WsClient::connect(port, secret_path("/4"));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->send("still here"));
  EXPECT_TRUE(again->read());
}

TEST(CdpRelayBase, AnswersTheRelaysAddressWithTheRunSecret) {
  EXPECT_EQ(telani_cdp_proxy::relay_base(0), "ws://127.0.0.1:0");
  EXPECT_EQ(telani_cdp_proxy::relay_base(41234), "ws://127.0.0.1:41234/" + telani_cdp_proxy::run_secret());
  EXPECT_EQ(telani_cdp_proxy::RelayConfig::defaults().secret, telani_cdp_proxy::run_secret());
  EXPECT_EQ(telani_cdp_proxy::RelayConfig::defaults().allowed_origins, std::vector<std::string>{APP_ORIGIN});
}

}  // namespace
