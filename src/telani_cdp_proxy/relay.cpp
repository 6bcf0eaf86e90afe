// The relay's listener, its secret and the checks of a request target and a
// redirect. The WebSocket and TLS work is in relay_local.cpp,
// relay_upstream.cpp and relay_pump.cpp (Boost.Beast, slow to compile: kept
// out of this file).
#include "telani_cdp_proxy/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/owned_thread.hpp"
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

using Clock = std::chrono::steady_clock;

// A handshake head longer than this is refused (Beast's own limit for a
// request head).
constexpr std::size_t kMaxHandshakeHead = 8 * 1024;

std::atomic<std::size_t> g_open{0};
std::atomic<bool> g_stopping{false};

// What stop_relays() reaches: each listener's wake-up descriptor, the
// sockets of the relayed connections, and the threads of the listeners that
// start_relay() started and of every connection, which stop_relays() joins.
// A connection thread can outlast that wait only inside a call nothing can
// cut short (a name look-up of the service), so the registry is never
// destroyed: such a thread may still be leaving while the program's exit
// runs the destructors of its globals.
struct Registry {
  std::mutex mutex;
  std::set<int> listener_wakes;
  std::multiset<int> sockets;
  ThreadGroup threads;
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

void connection_thread(int fd, std::string head, std::shared_ptr<const RelayConfig> config) {
  run_guarded([&] {
    if (auto relayed = relay_cdp_connection(fd, std::move(head), *config); !relayed && !detail::relays_stopping()) {
      VLOG_WARN(TARGET, "telani_cdp_proxy client error: {}", relayed.error());
    }
  });
}

// A connection whose handshake head is still arriving.
struct Pending {
  int fd;
  std::string head;
  Clock::time_point deadline;
};

void drop(const Pending& p, std::string_view why) {
  ::close(p.fd);
  VLOG_WARN(TARGET, "telani_cdp_proxy client error: local accept: {}", why);
}

// Reads what has arrived of `p`'s head: true while it is still incomplete
// and the connection usable; false once it was handed over or dropped.
bool read_head(Pending& p, const std::shared_ptr<const RelayConfig>& config, bool& listener_done) {
  char buf[4096];
  const ssize_t n = ::recv(p.fd, buf, std::min(sizeof buf, kMaxHandshakeHead + 4 - p.head.size()), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n < 0) {
    drop(p, os_error_text(errno));
    return false;
  }
  if (n == 0) {
    drop(p, "the connection ended before its handshake");
    return false;
  }
  const std::size_t scan_from = p.head.size() > 3 ? p.head.size() - 3 : 0;
  p.head.append(buf, static_cast<std::size_t>(n));
  if (p.head.find("\r\n\r\n", scan_from) == std::string::npos) {
    if (p.head.size() > kMaxHandshakeHead) {
      drop(p, "the handshake is too large");
      return false;
    }
    return true;
  }
  try {
    registry().threads.start("cdp-relay-conn",
                             [fd = p.fd, head = std::move(p.head), config](std::stop_token) mutable {
                               connection_thread(fd, std::move(head), config);
                             });
  } catch (const std::exception& e) {
    // No thread for it: the relay takes nothing more in this run.
    VLOG_WARN(TARGET, "telani_cdp_proxy accept error: {}", e.what());
    ::close(p.fd);
    listener_done = true;
  }
  return false;
}

}  // namespace

namespace detail {

bool take_slot(std::size_t max) {
  if (g_stopping.load()) return false;
  if (g_open.fetch_add(1) >= max) {
    g_open.fetch_sub(1);
    return false;
  }
  return true;
}

void release_slot() { g_open.fetch_sub(1); }

bool relays_stopping() { return g_stopping.load(); }

TrackedSocket::TrackedSocket(int fd) : fd_(fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sockets.insert(fd_);
  // A connection that set up while the relays stopped is cut at once.
  if (g_stopping.load()) ::shutdown(fd_, SHUT_RDWR);
}

TrackedSocket::~TrackedSocket() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto it = r.sockets.find(fd_); it != r.sockets.end()) r.sockets.erase(it);
}

}  // namespace detail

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
  // Readiness comes from poll: an accept never waits for a connection that
  // went away in between.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listener_wakes.insert(wake);
  }
  // In order of arrival: the front has waited longest.
  std::deque<Pending> pending;
  bool done = g_stopping.load();
  while (!done) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});  // a negative descriptor is skipped by poll
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) {
      const auto first = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
                           return a.deadline < b.deadline;
                         })->deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      VLOG_WARN(TARGET, "telani_cdp_proxy accept error: {}", os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (g_stopping.load()) break;

    // Heads that arrived; then the ones out of time.
    std::deque<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const short got = rc > 0 ? fds[i + 2].revents : 0;
      if (got != 0 && !read_head(p, config, done)) continue;
      if (Clock::now() >= p.deadline) {
        drop(p, fmt::format("no handshake within {} ms", config->handshake_timeout.count()));
        continue;
      }
      still.push_back(std::move(p));
    }
    pending.swap(still);
    if (done) break;

    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
        VLOG_WARN(TARGET, "telani_cdp_proxy accept error: {}", os_error_text(e));
        if (e == EBADF || e == EINVAL || e == ENOTSOCK) break;  // no listener any more
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      if (pending.size() >= std::max<std::size_t>(1, config->max_pending_handshakes)) {
        drop(pending.front(), "too many handshakes waiting");
        pending.pop_front();
      }
      pending.push_back(Pending{fd, {}, Clock::now() + config->handshake_timeout});
    } else if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      break;  // the listener is gone
    }
  }
  for (const auto& p : pending) ::close(p.fd);
  ::close(listen_fd);
  if (wake >= 0) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listener_wakes.erase(wake);
    ::close(wake);
  }
}

void stop_relays(std::chrono::milliseconds wait) {
  g_stopping.store(true);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::uint64_t one = 1;
    for (int wake : r.listener_wakes) (void)!::write(wake, &one, sizeof one);
    for (int fd : r.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // The listeners leave at their wake-up, the connections at the shutdown;
  // their threads are joined. A listener started on a thread of someone
  // else's is waited for until its wake-up descriptor is gone.
  const auto listening = [] {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return !r.listener_wakes.empty();
  };
  const auto until = Clock::now() + wait;
  registry().threads.join_until(until);
  while ((g_open.load() != 0 || listening()) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  try {
    registry().threads.start("cdp-relay", [fd, shared](std::stop_token) { serve(fd, shared); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return err(std::string(e.what()));
  }
  return ntohs(addr.sin_port);
}

std::size_t open_connection_count() { return g_open.load(); }

}  // namespace vorn::telani_cdp_proxy
