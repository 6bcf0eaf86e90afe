#pragma once
// Pseudo-terminals for the terminal panes: a program (a shell) runs on the
// slave side as the leader of a new session whose controlling terminal the
// slave is; its output is read from the master side, its input written
// there, and its window size set there (TIOCSWINSZ: the terminal's
// foreground group gets SIGWINCH).
//
// The master is non-blocking underneath: a read or a write that has to wait
// waits in poll beside a close event, so PtyMaster::close() ends a blocked
// read or write at once, even while a process that left the shell's session
// still holds the slave open. The terminal itself is released when the
// master, its reader and its writer are all gone.
//
// Every descriptor here is close-on-exec; the child gets the slave through
// the spawn path of process.hpp (SpawnOptions::terminal), like every other
// child.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "platform/process/process.hpp"

namespace vorn::platform {

// Rows and columns; the pixel sizes are always 0.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

namespace detail {
struct PtyShared;
}
struct PtyPair;

// The output side of a terminal.
class PtyReader {
 public:
  PtyReader() = default;
  // Reads up to `buf.size()` bytes as soon as any are there: their count,
  // 0 once the master was closed, or the system's error text (the slave side
  // closed by its last holder reads as "Input/output error (os error 5)").
  Result<std::size_t> read(std::span<char> buf);

 private:
  friend class PtyMaster;
  explicit PtyReader(std::shared_ptr<detail::PtyShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PtyShared> s_;
};

// The input side of a terminal. Not safe for two threads at once: its owner
// serialises the writes.
class PtyWriter {
 public:
  PtyWriter() = default;
  // Writes every byte, waiting while the terminal's input queue is full.
  // Fails with the system's error text, or "Input/output error (os error 5)"
  // once the master was closed.
  Result<void> write_all(std::string_view bytes);

 private:
  friend class PtyMaster;
  explicit PtyWriter(std::shared_ptr<detail::PtyShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PtyShared> s_;
};

class PtyMaster {
 public:
  PtyMaster() = default;
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  ~PtyMaster() { close(); }

  bool valid() const { return static_cast<bool>(s_); }
  // Sets the window size; the system's error text on failure.
  Result<void> resize(PtySize size) const;
  // A reader of the output; any number may be made.
  Result<PtyReader> clone_reader() const;
  // The input writer: once only ("the writer was already taken" after that).
  Result<PtyWriter> take_writer();
  // Ends every read and write that waits, now and later. Repeatable.
  void close();

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  explicit PtyMaster(std::shared_ptr<detail::PtyShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PtyShared> s_;
  bool writer_taken_ = false;
};

// The slave side, held open until the program was started on it.
class PtySlave {
 public:
  const std::string& path() const { return path_; }
  void release() { fd_.reset(); }

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  std::string path_;
  UniqueFd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// A new terminal of the given size, in UTF-8 input mode (IUTF8: the line
// editor erases whole characters). Fails with the system's error text.
Result<PtyPair> open_pty(PtySize size);

// Starts `options.argv` on the slave side as every child starts
// (process.hpp), in a new session whose controlling terminal the slave is,
// with it as stdin, stdout and stderr. TERM is set to "xterm-256color" when
// the child's environment would have none.
Result<Child> spawn_on_pty(const PtySlave& slave, SpawnOptions options);

inline constexpr const char* DEFAULT_TERM = "xterm-256color";

}  // namespace vorn::platform
