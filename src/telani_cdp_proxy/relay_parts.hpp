#pragma once
// The relay's pieces shared by its translation units: the checks of a local
// request target and of a redirect, which need no network library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::telani_cdp_proxy::detail {

// The application's own origin (the shell's custom scheme).
inline constexpr const char* APP_ORIGIN = "vorn-app://localhost";

// `given` is the secret, compared in constant time; an empty secret matches
// nothing.
bool same_secret(std::string_view given, std::string_view secret);

// The upstream path and query for a local request target
// "/<secret>[/path][?query]": the path ("/" when empty), then "?" and the
// query when it is not empty. None when the secret is not its first segment.
std::optional<std::string> upstream_target(std::string_view target, std::string_view secret);

// The connection slots: one is taken once a handshake was accepted, and
// given back when the connection ends. False when all `max` are taken.
bool take_slot(std::size_t max);
void release_slot();

// True once stop_relays() was called.
bool relays_stopping();

// A socket of a relayed connection: while this lives, stop_relays() shuts
// it down. Destroy it before the socket is closed.
class TrackedSocket {
 public:
  explicit TrackedSocket(int fd);
  ~TrackedSocket();
  TrackedSocket(const TrackedSocket&) = delete;
  TrackedSocket& operator=(const TrackedSocket&) = delete;

 private:
  int fd_;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
  std::string target;
};

// A redirect's Location: "wss://" or "https://" with a host, or a path on
// the same host. Plain ws:// and http:// are refused: the relay's upstream
// stays encrypted.
std::optional<Endpoint> redirect_endpoint(std::string_view location, const Endpoint& from);

}  // namespace vorn::telani_cdp_proxy::detail
