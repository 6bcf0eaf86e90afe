#pragma once
// A free port on 127.0.0.1 for tests that start a server of their own.
#include <cstdint>

namespace vorn::test {

// A port on 127.0.0.1 that nothing listened on a moment ago (bound and
// released); 0 when no socket could be bound.
std::uint16_t free_loopback_port();

}  // namespace vorn::test
