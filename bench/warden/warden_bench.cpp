// Runner daemon benchmark: requests per second and latency (p50, p99) of
// GET /health with the bearer token on the real vorn-warden, beside the
// floor measured in the same run: a minimal Boost.Beast server answering
// "hello" (bench_warden_hello, built the same way: one thread, asynchronous,
// keep-alive). Both are separate processes on 127.0.0.1, driven by the same
// load client of our own: a few kept-alive connections, each on a thread
// that sends one request and reads the whole answer before the next. Every
// run is bounded in requests and in time. The two servers take turns (two
// rounds each after a warm-up); the figures are over both rounds, and the
// ratios are ours / floor.
//
//   ./bench/warden/bench_warden
//   VORN_BENCH_REQUESTS=5000 ./bench/warden/bench_warden          # a quick run
//
// VORN_BENCH_REQUESTS (per run, default 100000), VORN_BENCH_SECONDS (per
// run, default 10), VORN_BENCH_CONNECTIONS (default 4).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Unset, empty, non-numeric, zero and negative values all give the fallback; trailing text is
// ignored, so "12abc" gives 12.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reports. The socket is
// closed before returning so that the server given this number can bind it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small requests at once instead of letting Nagle's algorithm hold them back, which would
  // show up in the latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive connection: sends `request`, reads the head and the
// Content-Length body. False on any failure or a status other than 200.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Needs ok() to be true. One request is outstanding at a time, and pending_ collects whatever
  // recv delivers until the answer is complete. A short send counts as a failure.
  bool exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    // The compared prefix is 12 characters long. The result is only kept here, so that the body of
    // an answer with another status is still read to its end.
    const bool status_ok = pending_.compare(0, 12, "HTTP/1.1 200") == 0;
    std::size_t length = 0;
    auto cl = pending_.find("Content-Length: ");
    // The 16 skips the header name, colon and space. A match past head_end would lie in the body
    // and is ignored; without the header the length stays 0. The name is matched in exactly this
    // case.
    if (cl != std::string::npos && cl < head_end) length = std::strtoul(pending_.c_str() + cl + 16, nullptr, 10);
    // The 4 is the blank line's "\r\n\r\n". With head_end 80 and a length of 5, the answer is
    // complete at 89 bytes, which may take several reads.
    while (pending_.size() < head_end + 4 + length) {
      if (!fill()) return false;
    }
    pending_.erase(0, head_end + 4 + length);
    return status_ok;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // Bounds each wait to 5 seconds, so that a silent server ends the exchange instead of blocking
    // the thread and the join in load().
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string pending_;
};

struct RunResult {
  long requests = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

// Runs one thread per connection, all drawing on a shared budget of requests, and merges their
// samples after the join. A thread stops at its first failure and leaves the rest of the budget to
// the others, so failures never exceed the number of connections.
RunResult load(std::uint16_t port, const std::string& request, long max_requests, long max_seconds,
               int connections) {
  std::atomic<long> issued{0};
  std::atomic<long> failures{0};
  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::seconds(max_seconds);
  // Sized before the threads start, so each can append to its own vector without a lock and the
  // references stay valid.
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      Connection c(port);
      if (!c.ok()) {
        ++failures;
        return;
      }
      auto& lat = per_thread[static_cast<std::size_t>(t)];
      // fetch_add returns the old value, so with a limit of 2000 the tickets 0 to 1999 pass. The
      // counter itself runs past the limit, which is why the request total comes from the samples.
      // The deadline is checked only between requests, so an exchange under way may finish after
      // it.
      while (issued.fetch_add(1) < max_requests && clock_type::now() < deadline) {
        const auto t0 = clock_type::now();
        if (!c.exchange(request)) {
          ++failures;
          return;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  RunResult r;
  // Wall time over all threads, including their start and the connecting.
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  for (auto& l : per_thread) r.latencies_us.insert(r.latencies_us.end(), l.begin(), l.end());
  r.requests = static_cast<long>(r.latencies_us.size());
  r.failures = failures.load();
  return r;
}

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down: with 5
// values, 0.5 gives index 2 and 0.99 gives 3.96, so index 3.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Tries up to 500 times with 10 ms between attempts, so about 5 seconds of sleeping before it
// gives up. The probe connection is closed without sending a request.
bool wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Pools the rounds instead of averaging their figures: 1000 requests in 1 s and 1000 in 3 s give
// 500 per second. Percentiles are likewise taken over the merged samples.
struct Totals {
  long requests = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
  void add(RunResult r) {
    requests += r.requests;
    failures += r.failures;
    seconds += r.seconds;
    latencies_us.insert(latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

}  // namespace

int main() {
  const long max_requests = env_number("VORN_BENCH_REQUESTS", 100000);
  const long max_seconds = env_number("VORN_BENCH_SECONDS", 10);
  const int connections = static_cast<int>(env_number("VORN_BENCH_CONNECTIONS", 4));

  char tmpl[] = "/tmp/vorn-bench-warden-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data = tmpl;
  const std::string token = "5f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  const std::uint16_t warden_port = free_port();
  fs::create_directories(data / "vorn-warden");
  // Written before the daemon is spawned, with the port and token that the client uses below. The
  // stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(data / "vorn-warden" / "state.json")
      << "{\"port\":" << warden_port << ",\"token\":\"" << token << "\"}";

  vorn::platform::SpawnOptions w;
  w.argv = {std::string(VORN_BINARY_DIR) + "/vorn-warden"};
  w.env = {{"VORN_RUNNER_DATA_DIR", data.string()}};
  w.stdout_mode = w.stderr_mode = vorn::platform::OutputMode::Null;
  auto warden = vorn::platform::Child::spawn(w);
  const std::uint16_t hello_port = free_port();
  vorn::platform::SpawnOptions h;
  h.argv = {std::string(VORN_BINARY_DIR) + "/bench/warden/bench_warden_hello", std::to_string(hello_port)};
  // This discards the server's "ready" line too, so readiness is found by connecting to the port.
  h.stdout_mode = h.stderr_mode = vorn::platform::OutputMode::Null;
  auto hello = vorn::platform::Child::spawn(h);
  if (!warden || !hello || !wait_until_listening(warden_port) || !wait_until_listening(hello_port)) {
    std::fprintf(stderr, "the servers did not start\n");
    fs::remove_all(data);
    return 1;
  }

  // Neither request asks to close the connection, and HTTP/1.1 then keeps it open by default,
  // which exchange() relies on.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::string hello_request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::printf("%d connections, at most %ld requests and %ld s per run\n\n", connections, max_requests, max_seconds);
  // Warm-up of at most 2000 requests per server; the results are dropped, so failures here don't
  // affect the exit status.
  load(warden_port, health, std::min(max_requests, 2000L), max_seconds, connections);
  load(hello_port, hello_request, std::min(max_requests, 2000L), max_seconds, connections);

  Totals ours, floor;
  std::printf("%-28s %10s %10s %10s %10s %8s\n", "run", "requests", "req/s", "p50 us", "p99 us", "failed");
  auto show = [](const char* name, const RunResult& r) {
    std::printf("%-28s %10ld %10.0f %10.1f %10.1f %8ld\n", name, r.requests,
                r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0, percentile(r.latencies_us, 0.5),
                percentile(r.latencies_us, 0.99), r.failures);
  };
  for (int round = 0; round < 2; ++round) {
    RunResult a = load(warden_port, health, max_requests, max_seconds, connections);
    show("vorn-warden GET /health", a);
    ours.add(std::move(a));
    RunResult b = load(hello_port, hello_request, max_requests, max_seconds, connections);
    show("Beast hello server", b);
    floor.add(std::move(b));
  }
  const double our_p99 = percentile(ours.latencies_us, 0.99);
  const double floor_p99 = percentile(floor.latencies_us, 0.99);
  std::printf("\n%-28s %10.0f req/s  p99 %8.1f us\n", "vorn-warden (both rounds)", ours.rps(), our_p99);
  std::printf("%-28s %10.0f req/s  p99 %8.1f us\n", "Beast hello (both rounds)", floor.rps(), floor_p99);
  // Without a completed floor request both divisors would be 0, so no ratios are printed.
  if (floor.rps() > 0 && floor_p99 > 0)
    std::printf("ratios ours / floor: throughput %.2f, p99 %.2f\n", ours.rps() / floor.rps(), our_p99 / floor_p99);

  // Both servers are stopped before the folder is removed, so that the daemon is no longer using
  // it.
  warden->kill_tree_and_reap();
  hello->kill_tree_and_reap();
  fs::remove_all(data);
  // A failed exchange or connection in either measured round makes the exit status 1, even though
  // the figures were printed.
  return ours.failures + floor.failures == 0 ? 0 : 1;
}
