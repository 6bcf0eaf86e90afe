/*
 * Opens a pseudo-terminal and moves bytes through its master side. Master, reader and writer share
 * one PtyShared, so its descriptors live until the last of them lets go. Closing sets a flag and
 * makes an eventfd readable that nothing drains, which ends present and later waits alike.
 */
#include "platform/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/os_error.hpp"

namespace vorn::platform {

namespace detail {

struct PtyShared {
  UniqueFd master;
  UniqueFd closed_event;  // readable once close() was called
  std::atomic<bool> closed{false};

  // Waits until the master is ready for `events` or the terminal is closed;
  // false when closed.
  bool wait_ready(short events) {
    for (;;) {
      if (closed.load(std::memory_order_acquire)) return false;
      pollfd p[2] = {{master.get(), events, 0}, {closed_event.get(), POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return true;  // let the next system call report it
      // The close event wins over a ready master, so output still unread at close is dropped and
      // the reader gets 0.
      if (p[1].revents != 0) return false;
      return true;
    }
  }
};

}  // namespace detail

Result<std::size_t> PtyReader::read(std::span<char> buf) {
  if (!s_) return err(os_error_text(EBADF));
  for (;;) {
    // Waiting first costs one poll a read; a reader that keeps up with the
    // program (the usual case) would otherwise pay a failed read as well.
    if (!s_->wait_ready(POLLIN)) return std::size_t{0};
    ssize_t n = ::read(s_->master.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EAGAIN after a successful wait can mean that another reader of the same master took the
    // bytes first; wait again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return err(os_error_text(errno));
  }
}

Result<void> PtyWriter::write_all(std::string_view bytes) {
  if (!s_) return err(os_error_text(EBADF));
  while (!bytes.empty()) {
    if (s_->closed.load(std::memory_order_acquire)) return err(os_error_text(EIO));
    // Tries the write before waiting, and may place only part: if 4 of 10 bytes go in, the loop
    // continues with the other 6.
    ssize_t n = ::write(s_->master.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return err(os_error_text(errno));
    if (!s_->wait_ready(POLLOUT)) return err(os_error_text(EIO));
  }
  return {};
}

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
    // The flag travels with the terminal, so a move cannot make a second writer available.
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

Result<void> PtyMaster::resize(PtySize size) const {
  if (!s_) return err(os_error_text(EBADF));
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(s_->master.get(), TIOCSWINSZ, &ws) != 0) return err(os_error_text(errno));
  return {};
}

Result<PtyReader> PtyMaster::clone_reader() const {
  if (!s_) return err(os_error_text(EBADF));
  return PtyReader(s_);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (!s_) return err(os_error_text(EBADF));
  if (writer_taken_) return err("the writer was already taken");
  writer_taken_ = true;
  return PtyWriter(s_);
}

void PtyMaster::close() {
  if (!s_) return;
  // The flag is set before the event, so a writer that never has to poll still sees the close at
  // its next turn.
  if (!s_->closed.exchange(true, std::memory_order_acq_rel)) {
    std::uint64_t one = 1;
    (void)!::write(s_->closed_event.get(), &one, sizeof one);
  }
  // Drops only this share: a reader or writer inside a call keeps the descriptors open, so their
  // numbers cannot be reused under it.
  s_.reset();
}

Result<PtyPair> open_pty(PtySize size) {
  auto shared = std::make_shared<detail::PtyShared>();
  shared->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!shared->master) return err(os_error_text(errno));
  if (::grantpt(shared->master.get()) != 0 || ::unlockpt(shared->master.get()) != 0) {
    return err(os_error_text(errno));
  }
  char name[128];
  if (int rc = ::ptsname_r(shared->master.get(), name, sizeof name); rc != 0) return err(os_error_text(rc));
  shared->closed_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->closed_event) return err(os_error_text(errno));

  PtyPair pair;
  pair.slave.path_ = name;
  // O_NOCTTY keeps the terminal from becoming this process's own. The open slave keeps the master
  // from reporting a hang-up before the child has opened it.
  pair.slave.fd_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave.fd_) return err(os_error_text(errno));
  termios t{};
  if (::tcgetattr(pair.slave.fd_.get(), &t) == 0) {
    t.c_iflag |= IUTF8;
    ::tcsetattr(pair.slave.fd_.get(), TCSANOW, &t);
  }
  int flags = ::fcntl(shared->master.get(), F_GETFL);
  // Needed for close() to work: a blocking read or write could get stuck outside poll, where the
  // close event is not seen.
  if (flags < 0 || ::fcntl(shared->master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return err(os_error_text(errno));
  }
  pair.master = PtyMaster(std::move(shared));
  if (auto r = pair.master.resize(size); !r) return err(r.error());
  return pair;
}

Result<Child> spawn_on_pty(const PtySlave& slave, SpawnOptions options) {
  // Overwrites whatever terminal and session mode the caller had set; the other options pass
  // through.
  options.terminal = slave.path();
  options.session = SessionMode::NewSession;
  return Child::spawn(options);
}

}  // namespace vorn::platform
