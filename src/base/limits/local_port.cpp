#include "base/limits/local_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace vorn::limits {

namespace {

// Opens a listener on 127.0.0.1:port, reads the port it got, closes it.
std::optional<std::uint16_t> listen_once(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::uint16_t> got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) got = ntohs(local.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

std::uint16_t choose_local_port(std::uint16_t preferred) {
  if (listen_once(preferred)) return preferred;
  if (auto any = listen_once(0)) return *any;
  return preferred;
}

}  // namespace vorn::limits
