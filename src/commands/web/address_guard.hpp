#pragma once
// The outbound address guard. Web fetch, web search and the one-shot MCP call
// over HTTP send requests to addresses that come from the interface (so from
// the user or a model); before anything is sent the URL passes
// `ssrf_guard_url`, which admits only "http://" and "https://" URLs whose host
// is, or resolves only to, addresses outside the refused ranges (loopback,
// private, link-local, unique local, shared, protocol assignment,
// documentation, benchmarking, multicast, unspecified, broadcast), for IPv4,
// IPv6 and IPv4 carried inside IPv6 (mapped, compatible, NAT64 64:ff9b::/96,
// 6to4 2002::/16).
//
// The HTTP client (http_client.hpp) checks the address of every connection it
// opens with `is_blocked_ip` as well, so a name that resolves differently the
// second time cannot reach a refused address.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sockaddr;

namespace vorn::commands::web {

// An IPv4 address (the first four bytes) or an IPv6 address (all sixteen).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Canonical text: dotted decimal; IPv6 in lower-case hexadecimal with the
  // longest run of two or more zero groups shortened to "::", and IPv4-mapped
  // addresses as ::ffff:a.b.c.d.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal with exactly four parts (0..255, no leading zeros), or the
// standard IPv6 text form; none for anything else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6.
std::optional<IpAddress> ip_of_sockaddr(const ::sockaddr* address);

// True when the address lies in a refused range. IPv6 addresses that carry an
// IPv4 address (::a.b.c.d, ::ffff:a.b.c.d, 64:ff9b::a.b.c.d, 2002:aabb:ccdd::/48)
// are judged by that IPv4 address.
bool is_blocked_ip(const IpAddress& address);

// "blocked by SSRF guard: {host} -> {address}"
std::string blocked_text(std::string_view host, const IpAddress& address);

// A host name and port to its addresses in resolver order, or the resolver's
// error text.
using HostResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo, stream sockets).
Result<std::vector<IpAddress>> resolve_host_with_system(const std::string& host, std::uint16_t port);

// The URL check: success, or the refusal text. Blocks while a host name is
// resolved. The second form takes the resolver (tests).
Result<void> ssrf_guard_url(std::string_view url);
Result<void> ssrf_guard_url(std::string_view url, const HostResolver& resolve);

}  // namespace vorn::commands::web
