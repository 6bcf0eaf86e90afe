// The relay's WebSocket and TLS work, on Boost.Beast (only in this file: a
// Beast translation unit is slow to compile).
#include <utility>  // before Asio on GCC 12

#include "telani_cdp_proxy/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/panic.hpp"

#ifndef VORN_CDP_SERVICE_HOST
#define VORN_CDP_SERVICE_HOST "api.telani.io"
#endif

namespace vorn::telani_cdp_proxy {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::atomic<std::size_t> g_open{0};

// The application's own origin (the shell's custom scheme).
constexpr const char* APP_ORIGIN = "vorn-app://localhost";

// One connection counted open (by the listener, before its thread starts)
// until its thread ends.
struct OpenSlot {
  OpenSlot() = default;
  ~OpenSlot() { g_open.fetch_sub(1); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
};

bool same_secret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && !secret.empty() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The upstream path and query for a local request target
// "/<secret>[/path][?query]": the path ("/" when empty), then "?" and the
// query when it is not empty. None when the secret is not its first segment.
std::optional<std::string> upstream_target(std::string_view target, std::string_view secret) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  target.remove_prefix(1);
  const std::size_t end = target.find_first_of("/?");
  if (!same_secret(target.substr(0, end), secret)) return std::nullopt;
  target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  const std::size_t q = target.find('?');
  std::string path(target.substr(0, q));
  if (path.empty()) path = "/";
  if (q != std::string_view::npos && q + 1 < target.size()) {
    path += '?';
    path += target.substr(q + 1);
  }
  return path;
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
  std::string target;
};

// A redirect's Location: "wss://" or "https://" with a host, or a path on
// the same host. Plain ws:// and http:// are refused: the relay's upstream
// stays encrypted.
std::optional<Endpoint> redirect_endpoint(std::string_view location, const Endpoint& from) {
  if (location.starts_with("/")) return Endpoint{from.host, from.port, std::string(location)};
  std::string_view rest;
  if (location.starts_with("wss://")) {
    rest = location.substr(6);
  } else if (location.starts_with("https://")) {
    rest = location.substr(8);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Endpoint e{std::string(authority), 443, std::move(target)};
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    e.host = std::string(authority.substr(0, colon));
    e.port = static_cast<std::uint16_t>(port);
  }
  if (e.host.empty()) return std::nullopt;
  return e;
}

using LocalStream = websocket::stream<tcp::socket>;
using UpstreamStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Opens the upstream WebSocket, following at most MAX_REDIRECTS redirects.
Result<std::unique_ptr<UpstreamStream>> connect_upstream(net::io_context& ioc, ssl::context& tls,
                                                         Endpoint endpoint) {
  for (int redirects = 0;; ++redirects) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    auto ws = std::make_unique<UpstreamStream>(ioc, tls);
    net::connect(beast::get_lowest_layer(*ws), found, ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str())) {
      return errf("upstream connect: {}", "cannot set the TLS server name");
    }
    ws->next_layer().set_verify_callback(ssl::host_name_verification(endpoint.host));
    ws->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    const std::string host = endpoint.host;
    ws->set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      // Nothing of the local request goes on; the service sees its own host.
      req.erase(http::field::origin);
      req.set(http::field::host, host);
    }));
    // The asynchronous form hands back the answer of a declined handshake
    // too (the redirect's Location, the status).
    websocket::response_type response;
    ws->async_handshake(response, endpoint.host, endpoint.target, [&ec](beast::error_code e) { ec = e; });
    ioc.run();
    ioc.restart();
    if (!ec) return ws;
    const unsigned status = response.result_int();
    if (ec == websocket::error::upgrade_declined && status / 100 == 3 &&
        response.find(http::field::location) != response.end()) {
      if (redirects + 1 > MAX_REDIRECTS) return errf("upstream connect: more than {} redirects", MAX_REDIRECTS);
      const auto location = response[http::field::location];
      auto next = redirect_endpoint(std::string_view(location.data(), location.size()), endpoint);
      if (!next) return err("upstream connect: redirect to an unsupported location");
      endpoint = std::move(*next);
      continue;
    }
    if (ec == websocket::error::upgrade_declined && status != 0) {
      return errf("upstream connect: {} (HTTP {})", ec.message(), status);
    }
    return errf("upstream connect: {}", ec.message());
  }
}

// Copies messages both ways on one thread, each direction a read followed by
// a write to the other side; both reads wait at once. A Close from either
// side is passed on as a Close without code or reason and ends the relay.
class Pump {
 public:
  Pump(LocalStream& local, UpstreamStream& upstream) : local_(local), upstream_(upstream) {}

  Result<void> run(net::io_context& ioc) {
    read_local();
    read_upstream();
    ioc.run();
    if (failure_) return err(*failure_);
    return {};
  }

 private:
  void finish(std::optional<std::string> failure = std::nullopt) {
    if (done_) return;
    done_ = true;
    failure_ = std::move(failure);
    beast::error_code ignored;
    beast::get_lowest_layer(local_).close(ignored);
    beast::get_lowest_layer(upstream_).close(ignored);
  }

  template <class From, class To>
  void on_read(From& from, To& to, beast::flat_buffer& buffer, beast::error_code ec, const char* read_what,
               const char* send_what, void (Pump::*again)()) {
    if (done_) return;
    if (closing_) {
      // The answer to the Close passed on (or the end of that side).
      if (ec) finish();
      return;
    }
    if (ec == websocket::error::closed) {
      // The Close was answered to its sender; pass one on without code or
      // reason, then end whatever becomes of it.
      closing_ = true;
      to.async_close(websocket::close_reason{}, [this](beast::error_code) { finish(); });
      return;
    }
    if (ec) {
      finish(fmt::format("{}: {}", read_what, ec.message()));
      return;
    }
    to.text(from.got_text());
    to.async_write(buffer.data(), [this, &buffer, send_what, again](beast::error_code wec, std::size_t) {
      if (done_ || closing_) return;
      if (wec) {
        finish(fmt::format("{}: {}", send_what, wec.message()));
        return;
      }
      buffer.consume(buffer.size());
      (this->*again)();
    });
  }

  void read_local() {
    local_.async_read(local_buffer_, [this](beast::error_code ec, std::size_t) {
      on_read(local_, upstream_, local_buffer_, ec, "local read", "upstream send", &Pump::read_local);
    });
  }

  void read_upstream() {
    upstream_.async_read(upstream_buffer_, [this](beast::error_code ec, std::size_t) {
      on_read(upstream_, local_, upstream_buffer_, ec, "upstream read", "local send", &Pump::read_upstream);
    });
  }

  LocalStream& local_;
  UpstreamStream& upstream_;
  beast::flat_buffer local_buffer_;
  beast::flat_buffer upstream_buffer_;
  bool done_ = false;
  bool closing_ = false;
  std::optional<std::string> failure_;
};

// Answers a refused handshake with `status` and the reason.
void refuse(tcp::socket& socket, http::status status, const std::string& reason) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "text/plain");
  res.body() = reason;
  res.prepare_payload();
  beast::error_code ignored;
  http::write(socket, res, ignored);
}

void connection_thread(int fd, std::shared_ptr<const RelayConfig> config) {
  OpenSlot slot;
  run_guarded([&] {
    if (auto relayed = relay_cdp_connection(fd, *config); !relayed) {
      VLOG_WARN(TARGET, "telani_cdp_proxy client error: {}", relayed.error());
    }
  });
}

}  // namespace

RelayConfig RelayConfig::defaults() {
  RelayConfig c;
  c.service_host = VORN_CDP_SERVICE_HOST;
  c.allowed_origins = {APP_ORIGIN};
  c.secret = run_secret();
  return c;
}

const std::string& run_secret() {
  static const std::string secret = [] {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      // The system's generator is always there on Linux; without it no
      // connection can present the secret.
      return std::string();
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return secret;
}

std::string relay_base(std::uint16_t port) {
  if (port == 0) return "ws://127.0.0.1:0";
  return fmt::format("ws://127.0.0.1:{}/{}", port, run_secret());
}

Result<void> relay_cdp_connection(int fd, const RelayConfig& config) {
  net::io_context ioc;
  LocalStream local(ioc);
  beast::error_code ec;
  local.next_layer().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return errf("local accept: {}", ec.message());
  }

  // The local handshake, checked before it is accepted.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(local.next_layer(), buffer, request, ec);
  if (ec) return errf("local accept: {}", ec.message());
  if (!websocket::is_upgrade(request)) {
    refuse(local.next_layer(), http::status::upgrade_required, "a WebSocket handshake is required");
    return err("local accept: not a WebSocket handshake");
  }
  if (request.count(http::field::origin) > 0) {
    const std::string origin(request[http::field::origin]);
    bool allowed = request.count(http::field::origin) == 1;
    if (allowed) {
      allowed = false;
      for (const auto& o : config.allowed_origins) allowed = allowed || o == origin;
    }
    if (!allowed) {
      refuse(local.next_layer(), http::status::forbidden, "origin not allowed");
      return err("local accept: origin not allowed");
    }
  }
  auto target = upstream_target(std::string_view(request.target().data(), request.target().size()), config.secret);
  if (!target) {
    refuse(local.next_layer(), http::status::forbidden, "unknown path");
    return err("local accept: the path does not start with the relay's secret");
  }
  local.accept(request, ec);
  if (ec) return errf("local accept: {}", ec.message());

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths(ec);
  if (config.extra_ca_file) {
    beast::error_code ca_ec;
    tls.load_verify_file(config.extra_ca_file->string(), ca_ec);
    if (ca_ec) return errf("upstream connect: {}", ca_ec.message());
  }
  tls.set_verify_mode(ssl::verify_peer);
  if (config.service_host.empty()) return err("upstream request: no service host");
  auto upstream = connect_upstream(ioc, tls, Endpoint{config.service_host, config.service_port, *target});
  if (!upstream) return err(upstream.error());

  // CDP is request and answer: no small message waits for Nagle's timer.
  beast::get_lowest_layer(**upstream).set_option(tcp::no_delay(true), ec);
  local.next_layer().set_option(tcp::no_delay(true), ec);
  (*upstream)->set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30), websocket::stream_base::none(), false});
  local.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  Pump pump(local, **upstream);
  return pump.run(ioc);
}

void serve(int listen_fd, std::shared_ptr<const RelayConfig> config) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      VLOG_WARN(TARGET, "telani_cdp_proxy accept error: {}", os_error_text(e));
      if (e == EBADF || e == EINVAL || e == ENOTSOCK) return;  // no listener any more
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (g_open.fetch_add(1) >= config->max_connections) {
      g_open.fetch_sub(1);
      VLOG_WARN(TARGET, "telani_cdp_proxy client error: local accept: more than {} connections",
                config->max_connections);
      ::close(fd);
      continue;
    }
    try {
      std::thread(connection_thread, fd, config).detach();
    } catch (const std::exception& e) {
      g_open.fetch_sub(1);
      // No thread for it: the relay takes nothing more in this run.
      VLOG_WARN(TARGET, "telani_cdp_proxy accept error: {}", e.what());
      ::close(fd);
      ::close(listen_fd);
      return;
    }
  }
}

Result<std::uint16_t> start_relay(RelayConfig config) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  auto shared = std::make_shared<const RelayConfig>(std::move(config));
  std::thread([fd, shared] { run_guarded([&] { serve(fd, shared); }); }).detach();
  return ntohs(addr.sin_port);
}

std::size_t open_connection_count() { return g_open.load(); }

}  // namespace vorn::telani_cdp_proxy
