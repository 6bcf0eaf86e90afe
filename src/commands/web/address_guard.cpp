/*
 * Decides whether a URL may be requested by reducing its host to addresses and testing those
 * against refused ranges. ssrf_guard_url cuts the host out of the URL and then takes one of two
 * paths: a literal address is parsed and judged at once, while a name goes through the resolver
 * and the addresses found are judged in turn. Both paths end in is_blocked_ip, which applies the
 * IPv4 rules to IPv6 addresses that carry an IPv4 one. Addresses stay in network byte order
 * throughout, and nothing is kept between calls.
 */
#include "commands/web/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/os_error.hpp"

namespace vorn::commands::web {

// The last twelve bytes stay zero; the defaulted equality compares all sixteen, so a stray value
// there would make equal IPv4 addresses differ.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

namespace {

std::string v4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

bool all_zero(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool blocked_v4(const std::uint8_t* b) {
  const std::uint8_t a = b[0];
  const std::uint8_t s = b[1];
  const std::uint8_t c = b[2];
  if (a == 0 && s == 0 && c == 0 && b[3] == 0) return true;            // unspecified
  if (a == 10) return true;                                            // private
  if (a == 100 && (s & 0xC0) == 64) return true;                       // shared address space
  if (a == 127) return true;                                           // loopback
  if (a == 169 && s == 254) return true;                               // link-local
  if (a == 172 && (s & 0xF0) == 16) return true;                       // private
  if (a == 192 && s == 0 && c == 0) return true;                       // protocol assignments
  if (a == 192 && s == 0 && c == 2) return true;                       // documentation
  if (a == 192 && s == 168) return true;                               // private
  if (a == 198 && (s & 0xFE) == 18) return true;                       // benchmarking
  if (a == 198 && s == 51 && c == 100) return true;                    // documentation
  if (a == 203 && s == 0 && c == 113) return true;                     // documentation
  if ((a & 0xF0) == 224) return true;                                  // multicast
  if (a == 255 && s == 255 && c == 255 && b[3] == 255) return true;    // broadcast
  return false;
}

// Strict dotted decimal: four parts of 1..3 digits, no leading zero, each at
// most 255.
std::optional<IpAddress> parse_v4(std::string_view text) {
  IpAddress ip;
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Reading stops after four digits, so the value cannot exceed 9999 or overflow; a fourth digit
    // is read only so that the length test below can reject the part.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || value > 255) return std::nullopt;
    // "0" alone is allowed but "010" is not, because some parsers read a leading zero as octal and
    // would see 8 instead of 10.
    if (len > 1 && text[start] == '0') return std::nullopt;
    ip.bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

}  // namespace

std::string IpAddress::to_string() const {
  if (!v6) return v4_text(bytes.data());
  if (all_zero(bytes.data(), 10) && bytes[10] == 0xff && bytes[11] == 0xff) {
    return "::ffff:" + v4_text(bytes.data() + 12);
  }
  std::uint16_t groups[8];
  // The high byte comes first, so the bytes fe 80 give the group 0xfe80 on any host byte order.
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<std::uint16_t>((bytes[2 * g] << 8) | bytes[2 * g + 1]);
  // The longest run of zero groups (the first of equal runs), shortened only
  // when it spans two groups or more.
  int best_start = -1;
  int best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      // One less than the run length, since the loop's own increment steps over the last zero
      // group.
      g += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  // inet_pton reads a C string and would stop at an embedded NUL, accepting the front part of a
  // longer text, so such text is turned away first.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, z.c_str(), &a6) != 1) return std::nullopt;
  IpAddress ip;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

// The caller must pass storage as large as the structure its family calls for, since that many
// bytes are copied. Copying into a local structure avoids reading through a pointer of another
// type or alignment.
std::optional<IpAddress> ip_of_sockaddr(const ::sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    IpAddress ip;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    IpAddress ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool is_blocked_ip(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return blocked_v4(b);
  if (all_zero(b, 16)) return true;                                   // ::
  if (all_zero(b, 15) && b[15] == 1) return true;                     // ::1
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return true;             // fe80::/10 link-local
  if ((b[0] & 0xFE) == 0xfc) return true;                             // fc00::/7 unique local
  if (b[0] == 0xff) return true;                                      // ff00::/8 multicast
  // IPv4-compatible ::a.b.c.d and IPv4-mapped ::ffff:a.b.c.d.
  if (all_zero(b, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) return blocked_v4(b + 12);
  // NAT64 64:ff9b::a.b.c.d: a translator on the path delivers to the IPv4 address.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b + 4, 8)) return blocked_v4(b + 12);
  // 6to4 2002:aabb:ccdd::/48 carries the relay's IPv4 address in bits 16..47.
  if (b[0] == 0x20 && b[1] == 0x02) return blocked_v4(b + 2);
  return false;
}

std::string blocked_text(std::string_view host, const IpAddress& address) {
  return fmt::format("blocked by SSRF guard: {} -> {}", host, address.to_string());
}

Result<std::vector<IpAddress>> resolve_host_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Both families are asked for, so that IPv4 and IPv6 addresses of a name are both judged.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which has to be read before another call can
    // change it.
    std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    return errf("failed to lookup address information: {}", reason);
  }
  std::vector<IpAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (auto ip = ip_of_sockaddr(a->ai_addr)) out.push_back(*ip);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<void> ssrf_guard_url(std::string_view url) { return ssrf_guard_url(url, resolve_host_with_system); }

Result<void> ssrf_guard_url(std::string_view url, const HostResolver& resolve) {
  std::size_t scheme_len = 0;
  std::uint16_t port = 0;
  if (url.starts_with("https://")) {
    scheme_len = 8;
    port = 443;
  } else if (url.starts_with("http://")) {
    scheme_len = 7;
    port = 80;
  } else {
    return errf("blocked by SSRF guard: unsupported scheme in '{}'", url);
  }
  std::string_view authority = url.substr(scheme_len);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return errf("URL has no host: {}", url);

  std::string_view host;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return errf("malformed IPv6 host literal in URL: {}", url);
    // The brackets stay in the host so that a refusal shows it as written; they are removed only
    // for parsing.
    host = authority.substr(0, close + 1);
  } else {
    host = authority;
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view tail = authority.substr(colon + 1);
      bool digits = !tail.empty();
      for (char ch : tail) digits = digits && ch >= '0' && ch <= '9';
      // Only a tail made of digits counts as a port; otherwise the colon and what follows stay
      // part of the host.
      if (digits) host = authority.substr(0, colon);
    }
    if (host.empty()) return errf("URL has no host: {}", url);
  }

  std::string_view literal = host;
  if (literal.size() > 1 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  // Only strict spellings are literals here. A short form such as "127.1" goes on to the resolver,
  // and the address it yields is judged there.
  if (auto ip = parse_ip_literal(literal)) {
    if (is_blocked_ip(*ip)) return err(blocked_text(host, *ip));
    return {};
  }

  const std::string name(host);
  // The port is the scheme's default, even when the URL names another; it serves as the service
  // for the lookup.
  auto addresses = resolve(name, port);
  if (!addresses) return errf("blocked by SSRF guard: failed to resolve host '{}': {}", name, addresses.error());
  // One refused address refuses the whole host, even beside public ones, since a connection could
  // go to any of them.
  for (const IpAddress& ip : *addresses) {
    if (is_blocked_ip(ip)) return err(blocked_text(name, ip));
  }
  return {};
}

}  // namespace vorn::commands::web
