#pragma once
// The runner daemon vorn-warden as tests start it (the real program of the
// build), and a raw HTTP/1.1 exchange on loopback that sends the request
// bytes exactly as given (header names, their case, repeated headers, any
// method) and reads the answer to the end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"

namespace vorn::test {

inline const std::string kWardenProgram = std::string(VORN_BINARY_DIR) + "/vorn-warden";

// Writes the daemon's state file ("vorn-warden/state.json" in `data_dir`).
void write_runner_state(const std::filesystem::path& data_dir, std::uint16_t port, const std::string& token);

struct RawHttpAnswer {
  bool ok = false;  // a status line was read
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
};

// Sends `request` (the whole request text) to 127.0.0.1:`port` and reads
// until the server closes the connection (send "Connection: close") or 5 s
// have passed.
RawHttpAnswer raw_http(std::uint16_t port, const std::string& request);

// "GET /health" with the bearer token, on a connection of its own.
RawHttpAnswer get_health(std::uint16_t port, const std::string& token);

// One vorn-warden process with VORN_RUNNER_DATA_DIR set to a folder, its
// standard error read by the test.
class WardenProcess {
 public:
  WardenProcess() = default;
  WardenProcess(WardenProcess&&) = default;
  WardenProcess& operator=(WardenProcess&&) = default;
  // A process still running when this goes is killed with its tree.

  // `wrapper`, when given, runs the daemon (its argument vector, the
  // daemon's path appended), for example prlimit with its options.
  static WardenProcess start(const std::optional<std::string>& data_dir, const std::vector<std::string>& wrapper = {});

  int pid() const { return child_.pid(); }
  // Reads standard error until it holds `text` (true) or `limit` passes or
  // the stream ends (false).
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = kPatience);
  // The same for whichever of `texts` comes first: answers its index.
  std::optional<std::size_t> wait_for_stderr_any(const std::vector<std::string>& texts,
                                                 std::chrono::milliseconds limit = kPatience);
  // Everything read from standard error so far.
  const std::string& stderr_text() const { return stderr_; }
  // Waits for the end (reading standard error to its end); none after `limit`.
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = kPatience);
  // SIGKILL and reap.
  void kill();

 private:
  bool read_some(std::chrono::milliseconds limit);
  platform::Child child_;
  UniqueFd err_;
  std::string stderr_;
};

}  // namespace vorn::test
