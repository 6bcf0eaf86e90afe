/*
 * Opens a listening socket on the loopback address, trying the preferred port first and then one
 * the system picks.
 */
#include "base/limits/local_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::limits {

namespace {

// A listener on 127.0.0.1:port (0: any), with the port it got.
std::optional<LocalListener> listen_on(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Binding to port 0 lets the system choose, so the real number is read back from the socket and
  // turned from network to host byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return LocalListener{std::move(fd), ntohs(local.sin_port)};
}

}  // namespace

std::optional<LocalListener> listen_local(std::uint16_t preferred) {
  if (preferred != 0) {
    // Any failure on the preferred port, not just one already in use, leads to the fallback.
    if (auto got = listen_on(preferred)) return got;
  }
  return listen_on(0);
}

}  // namespace vorn::limits
