#pragma once
// A loopback port held for a test, for a server that the test starts (a
// child program that binds the port it is told) or for an address where
// nothing may listen.
//
// The port is bound on 127.0.0.1 with SO_REUSEADDR and SO_REUSEPORT and not
// listening, from the constructor until the object goes. Meanwhile no other
// socket takes it: the system's own choice of a port (a bind to port 0, the
// local port of an outgoing connection) passes over a port that a socket
// holds, and a bind with neither option fails. A server that binds with
// SO_REUSEADDR (as Boost.Asio's acceptor, Node.js, GLib and Python's servers
// do) or SO_REUSEPORT takes the port beside the held socket and listens;
// connections reach it. While
// nothing listens, a connection to the port is refused. So there is no
// moment between choosing the port and the server binding it in which
// another test, or an outgoing connection, can take it.
#include <cstdint>

namespace vorn::test {

class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // The port; 0 when no socket could be bound.
  std::uint16_t port() const { return port_; }

  // Listens on the held socket and hands it over (the caller closes it):
  // a server of the test's own on the port, or one that occupies it.
  // -1 when it could not listen.
  int listen(int backlog = 16);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::test
