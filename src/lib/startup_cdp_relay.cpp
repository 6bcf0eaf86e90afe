/*
 * Opens a loopback listener, learns which port it got and hands the socket to a detached thread
 * that serves it. `start_cdp_relay` calls bind, local_port and spawn in that order and turns a
 * failure in one of them into a line on standard error and port 0, so start-up goes on without the
 * relay.
 */
#include "lib/startup_cdp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/process/process.hpp"
#include "telani_cdp_proxy/relay.hpp"

namespace vorn::startup {

namespace {

void* relay_thread_main(void* arg) {
  // The descriptor travels inside the pointer value itself, so no memory has to outlive the call
  // that started the thread.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  set_current_thread_name("telani-cdp-proxy");
  run_guarded([fd] { run_cdp_proxy_listener(fd); });
  return nullptr;
}

}  // namespace

void run_cdp_proxy_listener(int listen_fd) {
  telani_cdp_proxy::serve(listen_fd, std::make_shared<const telani_cdp_proxy::RelayConfig>(
                                         telani_cdp_proxy::RelayConfig::defaults()));
}

CdpRelayOps CdpRelayOps::real() {
  CdpRelayOps ops;
  ops.bind = []() -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which is why `local_port` has to ask for it
    // afterwards.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    return fd;
  };
  ops.local_port = [](int fd) -> Result<std::uint16_t> {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return err(os_error_text(errno));
    // The port arrives in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
    // little-endian machine without the conversion.
    return ntohs(addr.sin_port);
  };
  ops.spawn = [](int fd) -> Result<void> {
    pthread_t thread;
    int rc = ::pthread_create(&thread, nullptr, relay_thread_main,
                              reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    if (rc != 0) return err(os_error_text(rc));
    ::pthread_setname_np(thread, "telani-cdp-prox");  // the system keeps 15 bytes
    ::pthread_detach(thread);
    return {};
  };
  return ops;
}

std::uint16_t start_cdp_relay(const CdpRelayOps& ops) {
  auto fail = [](const std::string& text) -> std::uint16_t {
    std::fprintf(stderr, "[vorn] telani_cdp_proxy failed to start: %s\n", text.c_str());
    return 0;
  };
  auto fd = ops.bind();
  // Nothing to close here: a failing `bind` has already closed its own socket.
  if (!fd) return fail(fmt::format("telani_cdp_proxy bind failed: {}", fd.error()));
  auto port = ops.local_port(*fd);
  if (!port) {
    ::close(*fd);
    return fail(fmt::format("telani_cdp_proxy local_addr failed: {}", port.error()));
  }
  // Ownership of the socket passes to the thread only when spawn succeeds; until then each failure
  // path has to close it here.
  if (auto spawned = ops.spawn(*fd); !spawned) {
    ::close(*fd);
    return fail(fmt::format("telani_cdp_proxy spawn failed: {}", spawned.error()));
  }
  VLOG_INFO("app_lib::telani_cdp_proxy", "telani_cdp_proxy listening on ws://127.0.0.1:{}", *port);
  return *port;
}

}  // namespace vorn::startup
