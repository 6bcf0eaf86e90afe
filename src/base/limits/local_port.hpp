#pragma once
// The loopback port a companion server (brain engine, teams server) is told
// to listen on.
#include <cstdint>
#include <optional>

#include "base/unique_fd.hpp"

namespace vorn::limits {

// The preferred port when a listener can be opened on 127.0.0.1 with it;
// else a free port that the system hands out; the preferred port again when
// even that fails. No socket outlives the call, so the port can still be
// taken before the child binds it.
std::uint16_t choose_local_port(std::uint16_t preferred);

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
