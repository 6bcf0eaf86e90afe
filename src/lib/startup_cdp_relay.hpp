#pragma once
// The local CDP relay's start at boot: a TCP listener on 127.0.0.1 at a port
// the system picks, served by the detached thread "telani-cdp-proxy" with the
// relay of src/telani_cdp_proxy (this build's service host, the
// application's origin, this run's secret path segment).
#include <cstdint>
#include <functional>

#include "base/result.hpp"

namespace vorn::startup {

struct CdpRelayOps {
  // Binds and listens; the listening socket.
  std::function<Result<int>()> bind;
  // The port of the bound socket.
  std::function<Result<std::uint16_t>(int fd)> local_port;
  // Starts the relay thread, which owns `fd` from then on.
  std::function<Result<void>(int fd)> spawn;

  static CdpRelayOps real();
};

// The accept loop of the relay thread: relays each connection on a thread of
// its own, until the process ends.
void run_cdp_proxy_listener(int listen_fd);

// Starts the relay. On success logs "telani_cdp_proxy listening on
// ws://127.0.0.1:{}" and returns the port; on failure writes "[vorn]
// telani_cdp_proxy failed to start: {}" to standard error and returns 0.
std::uint16_t start_cdp_relay(const CdpRelayOps& ops = CdpRelayOps::real());

}  // namespace vorn::startup
