#pragma once
// The local CDP relay: the interface opens a WebSocket to 127.0.0.1, and the
// relay opens a secure WebSocket to the remote browser service on its behalf
// (same path and query, no Origin, the service's bare host name as Host, at
// most 3 redirects) and copies messages both ways until either side ends.
//
// Only the application's page may use it: a connection must present this
// run's secret as the first segment of its path (the base the interface gets
// from `telani_cdp_proxy_base` carries it), its Origin must be absent or the
// application's own, and at most `max_connections` are open at once. A
// connection takes one of those slots only once its handshake was accepted:
// until then the listener thread itself waits for the handshake's head (at
// most `handshake_timeout`, and at most `max_pending_handshakes` at once,
// the one that has waited longest closed to make room), so connections that
// send nothing hold no slot and no thread. A connection thread waits on both
// sockets at once; an idle connection costs nothing. Its log lines never
// carry a URL.
//
// The WebSocket and TLS work lives in relay_local.cpp, relay_upstream.cpp and
// relay_pump.cpp (Boost.Beast, behind relay_beast.hpp); relay.cpp includes
// no Boost.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::telani_cdp_proxy {

inline constexpr const char* TARGET = "app_lib::telani_cdp_proxy";
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr int MAX_REDIRECTS = 3;

struct RelayConfig {
  // The remote service: "wss://<service_host><path>", Host "<service_host>".
  std::string service_host;
  std::uint16_t service_port = 443;
  // Origins allowed besides none at all.
  std::vector<std::string> allowed_origins;
  // The path segment every connection presents first.
  std::string secret;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t max_pending_handshakes = 64;
  // A certificate authority trusted besides the system's (tests only).
  std::optional<std::filesystem::path> extra_ca_file;

  // The application's relay: the service host of this build, the
  // application's own origin, this run's secret.
  static RelayConfig defaults();
};

// This run's secret path segment (random, made once).
const std::string& run_secret();

// What `telani_cdp_proxy_base` answers: "ws://127.0.0.1:{port}/{secret}",
// or "ws://127.0.0.1:0" when the relay did not start.
std::string relay_base(std::uint16_t port);

// The listener: accepts connections on `listen_fd` (which it owns), reads
// each one's handshake head and serves it on a thread of its own, until the
// process ends or stop_relays() is called. A failed accept is logged as
// "telani_cdp_proxy accept error: {}".
void serve(int listen_fd, std::shared_ptr<const RelayConfig> config);

// One connection whose handshake head (`head`, the bytes read so far) has
// arrived, from the checks of the local handshake to the end of the pump. An
// error text is logged by the caller as "telani_cdp_proxy client error: {}".
Result<void> relay_cdp_connection(int fd, std::string head, const RelayConfig& config);

// Ends every relay of the process: the listeners stop accepting and close,
// handshakes still waiting are dropped, and every relayed connection is cut
// (its sockets shut down) without a log line. Waits up to `wait` for the
// listeners' and connections' threads to end and joins them. Later
// connections are refused.
void stop_relays(std::chrono::milliseconds wait = std::chrono::seconds(2));

// Binds 127.0.0.1 at a port the system picks and serves it on a thread of
// the relays (joined by stop_relays) with `config`: the port. For tests and
// benchmarks.
Result<std::uint16_t> start_relay(RelayConfig config);

// Connections being served right now, by every listener.
std::size_t open_connection_count();

}  // namespace vorn::telani_cdp_proxy
