#pragma once
// Whom a loopback listener belongs to. A port number alone proves nothing:
// any local user can bind a free port between the moment we choose it and
// the moment our own program binds it, and would then receive whatever we
// send there, bearer tokens included. Before a secret goes to a port, the
// caller checks here that the socket listening on it is held by the process
// it expects (a child it started, a daemon whose pid its own files name).
//
// The kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) give the inode
// of each listening socket; a process's descriptors (/proc/<pid>/fd) name
// the sockets it holds as "socket:[<inode>]". Only processes of our own user
// can be looked into, which is all a caller ever needs.
#include <cstdint>
#include <set>

namespace vorn::platform {

// The inodes of the TCP sockets that listen where a connection to
// 127.0.0.1:<port> could arrive: 127.0.0.1, 0.0.0.0, and on IPv6 :: (a
// dual-stack socket takes IPv4 connections) and ::ffff:127.0.0.1.
std::set<std::uint64_t> loopback_listener_inodes(std::uint16_t port);

// The socket inodes that process `pid` holds open; empty when it is gone or
// not ours to look into.
std::set<std::uint64_t> socket_inodes_of(int pid);

// True when something listens on 127.0.0.1:<port> and every such listening
// socket is held by `pid` or, with `with_descendants`, by `pid` and the
// processes it started. False when nothing listens there, or when any
// listener is held by another process.
bool loopback_listener_belongs_to(std::uint16_t port, int pid, bool with_descendants = true);

}  // namespace vorn::platform
