/*
 * Decides whether the sockets listening on a loopback port are held by a given process. The
 * kernel's TCP tables are filtered down to a set of socket inodes; those found among the process's
 * descriptors, and if wanted its descendants', are then struck out. Ownership holds once a set
 * that began non-empty has become empty. Nothing is cached: each call reads /proc again.
 */
#include "platform/net/listener_owner.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/process/tree_kill.hpp"

namespace vorn::platform {

namespace {

// The state column is hexadecimal; 0A is the kernel's number for a listening socket.
constexpr const char* TCP_LISTEN = "0A";

// One hexadecimal word as the kernel prints it (%08X of the address bytes
// read as a host-order integer): back to the bytes in memory order.
bool word_bytes(const std::string& hex, std::uint8_t* out) {
  if (hex.size() != 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
  if (end != hex.c_str() + 8) return false;
  const auto w = static_cast<std::uint32_t>(v);
  // Copying the integer in host order undoes the kernel's printing: on a little-endian machine
  // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
  std::memcpy(out, &w, 4);
  return true;
}

// "ADDR:PORT" of a table line: the address bytes and the port.
bool parse_endpoint(const std::string& field, std::vector<std::uint8_t>& addr, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = field.substr(0, colon);
  // Eight digits are an IPv4 address and thirty-two an IPv6 one, which the kernel prints as four
  // separate words; hence the conversion word by word.
  if (hex.size() != 8 && hex.size() != 32) return false;
  addr.assign(hex.size() / 2, 0);
  for (std::size_t i = 0; i < hex.size() / 8; ++i)
    if (!word_bytes(hex.substr(i * 8, 8), addr.data() + i * 4)) return false;
  char* end = nullptr;
  const std::string port_hex = field.substr(colon + 1);
  const unsigned long p = std::strtoul(port_hex.c_str(), &end, 16);
  if (port_hex.empty() || *end != '\0' || p > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

bool reaches_ipv4_loopback(const std::vector<std::uint8_t>& a) {
  static constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 4> ANY{0, 0, 0, 0};
  if (a.size() == 4) return std::equal(a.begin(), a.end(), LOOPBACK.begin()) || std::equal(a.begin(), a.end(), ANY.begin());
  if (a.size() != 16) return false;
  bool all_zero = true;
  for (auto b : a) all_zero = all_zero && b == 0;
  if (all_zero) return true;  // "::", which takes IPv4 too unless it is IPv6-only
  static constexpr std::array<std::uint8_t, 16> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return std::equal(a.begin(), a.end(), MAPPED.begin());
}

void collect_listeners(const char* table, std::uint16_t port, std::set<std::uint64_t>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    char local[80], remote[80], state[8];
    unsigned long long inode = 0;
    // Starred fields are skipped without being stored, so a result of four means that all the
    // wanted columns were read. Each width leaves one byte of its buffer for the terminating zero.
    if (std::sscanf(line.c_str(), " %*s %79s %79s %7s %*s %*s %*s %*u %*u %llu", local, remote, state, &inode) != 4)
      continue;
    if (std::strcmp(state, TCP_LISTEN) != 0) continue;
    std::vector<std::uint8_t> addr;
    std::uint16_t p = 0;
    if (!parse_endpoint(local, addr, p) || p != port) continue;
    if (reaches_ipv4_loopback(addr)) out.insert(inode);
  }
}

// Walks the tree breadth first from one scan of the processes. `out` is both the result and the
// queue; it grows during the loop, so it is walked by index, as an insertion may invalidate
// iterators. `pid` comes first even when the scan does not list it.
std::vector<int> self_and_descendants(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& st : detail::scan_proc()) children[st.ppid].push_back(st.pid);
  std::vector<int> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it != children.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace

std::set<std::uint64_t> loopback_listener_inodes(std::uint16_t port) {
  std::set<std::uint64_t> out;
  collect_listeners("/proc/net/tcp", port, out);
  collect_listeners("/proc/net/tcp6", port, out);
  return out;
}

std::set<std::uint64_t> socket_inodes_of(int pid) {
  std::set<std::uint64_t> out;
  if (pid <= 0) return out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  char target[128];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no terminating zero, so one byte is kept back for it.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    // Descriptors of files, pipes and the like have other link texts and do not match.
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

bool loopback_listener_belongs_to(std::uint16_t port, int pid, bool with_descendants) {
  if (pid <= 0 || port == 0) return false;
  std::set<std::uint64_t> listeners = loopback_listener_inodes(port);
  if (listeners.empty()) return false;
  for (std::uint64_t inode : socket_inodes_of(pid)) listeners.erase(inode);
  // If inodes 11 and 12 listen and `pid` holds only 11, then 12 remains, and the answer depends on
  // a descendant holding it.
  if (listeners.empty()) return true;
  if (!with_descendants) return false;
  const std::vector<int> family = self_and_descendants(pid);
  for (std::size_t i = 1; i < family.size(); ++i) {
    for (std::uint64_t inode : socket_inodes_of(family[i])) listeners.erase(inode);
    if (listeners.empty()) return true;
  }
  return false;
}

}  // namespace vorn::platform
