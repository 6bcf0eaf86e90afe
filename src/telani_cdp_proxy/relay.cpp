// The relay's listener, its secret and the checks of a request target and a
// redirect. The WebSocket and TLS work is in relay_local.cpp,
// relay_upstream.cpp and relay_pump.cpp (Boost.Beast, slow to compile: kept
// out of this file).
#include "telani_cdp_proxy/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/panic.hpp"
#include "telani_cdp_proxy/relay_parts.hpp"

#ifndef VORN_CDP_SERVICE_HOST
#define VORN_CDP_SERVICE_HOST "api.telani.io"
#endif

namespace vorn::telani_cdp_proxy {

namespace detail {

bool same_secret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && !secret.empty() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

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

}  // namespace detail

namespace {

std::atomic<std::size_t> g_open{0};

// One connection counted open (by the listener, before its thread starts)
// until its thread ends.
struct OpenSlot {
  OpenSlot() = default;
  ~OpenSlot() { g_open.fetch_sub(1); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
};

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
  c.allowed_origins = {detail::APP_ORIGIN};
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
