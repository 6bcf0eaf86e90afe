/*
 * Runs the daemon as a child process and follows it through its standard error, and exchanges raw
 * HTTP over loopback sockets. Data from the stderr pipe enters one growing buffer through
 * read_some, which the text waits and wait_exit call in a loop against a deadline. Nothing is
 * removed from that buffer, so a wait can match text that an earlier wait had already read.
 * raw_http uses a new connection for each call, collects all the bytes first and parses them
 * afterwards.
 */
#include "support/warden_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace vorn::test {

namespace {

// Answers a descriptor that the caller must close, or -1. With `connect_to` false the socket is
// bound to the port but does not listen.
int loopback_socket(std::uint16_t port, bool connect_to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect_to ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                      : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void write_runner_state(const std::filesystem::path& data_dir, std::uint16_t port, const std::string& token) {
  write_file_text(data_dir / "vorn-warden" / "state.json",
                  nlohmann::json({{"port", port}, {"token", token}}).dump());
}

// The lookup is exact: raw_http stores "Content-Type" as "content-type", so asking for the
// mixed-case form finds nothing.
std::optional<std::string> RawHttpAnswer::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// `ok` stays false when the connection fails or no complete HTTP/1.x head arrives. The body is
// whatever followed the blank line, with chunked encoding left in place and no comparison with
// Content-Length.
RawHttpAnswer raw_http(std::uint16_t port, const std::string& request) {
  RawHttpAnswer out;
  int fd = loopback_socket(port, true);
  if (fd < 0) return out;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, a server that has already closed the connection would raise SIGPIPE
    // and end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send does not end the exchange: the server may have answered before it stopped
    // reading, so the answer is still collected.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  // One deadline covers all the reads, so a server that sends a byte now and then cannot prolong
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return out;
  std::string head = raw.substr(0, head_end);
  out.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three characters
  // from 9 are "200".
  out.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  out.ok = true;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    out.headers[lower(line.substr(0, colon))] = value;
  }
  return out;
}

RawHttpAnswer get_health(std::uint16_t port, const std::string& token) {
  return raw_http(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\n\r\n");
}

// Returns as soon as the process is spawned, which says nothing about its being ready; a test
// waits for a line on standard error for that.
WardenProcess WardenProcess::start(const std::optional<std::string>& data_dir, const std::vector<std::string>& wrapper) {
  WardenProcess w;
  platform::SpawnOptions o;
  o.argv = wrapper;
  // With a wrapper the daemon's path becomes its last argument; with none it is the program
  // itself.
  o.argv.push_back(kWardenProgram);
  o.env = {{"VORN_RUNNER_DATA_DIR", data_dir}};
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Pipe;
  auto child = platform::Child::spawn(o);
  if (!child) throw std::runtime_error("vorn-warden did not start: " + child.error());
  w.child_ = std::move(*child);
  w.err_ = w.child_.take_stderr();
  return w;
}

// Answers false when no more can be read, and true both for new data and for a quiet `limit`.
// Callers therefore check their own deadline.
bool WardenProcess::read_some(std::chrono::milliseconds limit) {
  if (!err_) return false;
  pollfd p{err_.get(), POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(std::max<long>(0, limit.count())));
  if (rc <= 0) return rc == 0;
  char buf[4096];
  ssize_t n = ::read(err_.get(), buf, sizeof buf);
  if (n <= 0) {
    // Dropping the descriptor marks the stream as ended for later calls and ends the loop in
    // wait_exit.
    err_.reset();
    return false;
  }
  stderr_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool WardenProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for_stderr_any({text}, limit).has_value();
}

// The buffer is searched before the first read, so text from earlier calls counts. When several
// texts are present at once, the lowest index wins, wherever they stand in the stream.
std::optional<std::size_t> WardenProcess::wait_for_stderr_any(const std::vector<std::string>& texts,
                                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (stderr_.find(texts[i]) != std::string::npos) return i;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) break;
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (stderr_.find(texts[i]) != std::string::npos) return i;
  return std::nullopt;
}

// Standard error is drained before the wait, because a child blocked on a full pipe could not
// exit. The deadline also bounds the case where a descendant keeps the pipe open. Draining may use
// up the whole limit, hence the clamp to zero below.
std::optional<platform::ExitStatus> WardenProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_some(left);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return child_.wait_for(std::max(left, std::chrono::milliseconds(0)));
}

void WardenProcess::kill() {
  if (!child_.valid()) return;
  child_.kill_tree_and_reap();
}

}  // namespace vorn::test
