#pragma once
// The loopback port a companion server (brain engine, teams server) is told
// to listen on.
#include <cstdint>
#include <optional>

#include "base/unique_fd.hpp"

namespace vorn::limits {

// A socket listening on 127.0.0.1: on the preferred port when it is free,
// else on a port the system hands out (0 asks for the latter at once).
// Handed to the server that is to serve on it, it leaves no moment in which
// another process could take the port between its choice and its use.
struct LocalListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};
std::optional<LocalListener> listen_local(std::uint16_t preferred);

}  // namespace vorn::limits
