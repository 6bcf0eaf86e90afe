#pragma once
// The loopback port a companion server (brain engine, teams server) is told
// to listen on.
#include <cstdint>

namespace vorn::limits {

// The preferred port when a listener can be opened on 127.0.0.1 with it;
// else a free port that the system hands out; the preferred port again when
// even that fails. No socket outlives the call, so the port can still be
// taken before the child binds it.
std::uint16_t choose_local_port(std::uint16_t preferred);

}  // namespace vorn::limits
