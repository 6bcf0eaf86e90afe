// Terminal session benchmark, ours beside the floor of a raw forkpty read
// loop in the same run, the two sides taking turns to go first (ours, raw;
// raw, ours; ...) so that neither always runs on a machine the other warmed
// or loaded:
//
//   throughput  `head -c 200M /dev/zero | base64` typed into a terminal
//               session (terminal_spawn, terminal_write) and timed from the
//               write to the last output event; the floor runs the same
//               command on a pty of its own (forkpty) and reads the master in
//               64 KiB reads until the end. MB/s of base64's output (both
//               count the same bytes) and our events per second. Ours ends
//               at the back end's output event: the page's drawing of it is
//               not part of this figure.
//   latency     one keystroke written to an interactive bash and timed until
//               its echo is back: through terminal_write and the output
//               event, and through the raw master.
//
// At the end the medians and the ratios (ours / raw) are printed; the goal
// for throughput is at least 0.8.
//
//   ./bench/terminal/bench_terminal
//   VORN_BENCH_TERM_MB=20 VORN_BENCH_TERM_RUNS=1 VORN_BENCH_KEYS=100 ./bench/terminal/bench_terminal  # quick
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "commands/terminal/sessions.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

using Clock = std::chrono::steady_clock;
namespace term = vorn::commands::terminal;

namespace {

constexpr const char* END_MARK = "@@bench-end@@";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// CPU seconds this process has used so far (all its threads).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0.0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What `head -c <mb>M /dev/zero | base64` writes: 76 characters a line.
std::uint64_t base64_output_bytes(int mb) {
  std::uint64_t in = static_cast<std::uint64_t>(mb) << 20;
  std::uint64_t chars = (in + 2) / 3 * 4;
  return chars + (chars + 75) / 76;
}

// ---- ours: a terminal session with a counting event sink ----

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t events = 0;
  std::string tail;  // the end of the payloads seen so far (JSON text)
  bool ended = false;
  char awaited = 0;  // a keystroke whose echo is awaited
  bool echoed = false;
};

class Ours {
 public:
  Ours() {
    auto states = std::make_shared<vorn::StateRegistry>();
    state_ = std::make_shared<vorn::PtyState>();
    states->manage(state_);
    auto paths = std::make_shared<vorn::AppPaths>();
    app_ = vorn::AppHandle(states, paths, [this](std::string_view, std::string payload) {
      std::lock_guard<std::mutex> l(sink_.mutex);
      ++sink_.events;
      if (sink_.awaited && payload.find(sink_.awaited) != std::string::npos) {
        sink_.echoed = true;
        sink_.cv.notify_all();
      }
      sink_.tail += std::string_view(payload).substr(1, payload.size() - 2);
      if (sink_.tail.size() > 64) sink_.tail.erase(0, sink_.tail.size() - 64);
      if (sink_.tail.find(END_MARK) != std::string::npos) {
        sink_.ended = true;
        sink_.cv.notify_all();
      }
    });
  }
  ~Ours() { term::kill_all_terminal_sessions(*state_); }

  std::string spawn(const char* shell) {
    term::TerminalSpawnOptions o;
    o.env = [shell](const char* name) -> std::optional<std::string> {
      return std::string(name) == term::SHELL_ENV ? std::optional<std::string>(shell) : std::nullopt;
    };
    auto id = term::terminal_spawn_with(state_, app_, 80, 24, std::nullopt, o);
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }

  struct Stream {
    double secs = 0;
    double cpu = 0;  // CPU seconds of this process meanwhile
    std::uint64_t events = 0;
  };
  // From the write to the end mark: wall and CPU time, and the events.
  Stream stream(int mb) {
    std::string id = spawn("sh");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard<std::mutex> l(sink_.mutex);
      sink_.events = 0;
      sink_.ended = false;
      sink_.tail.clear();
    }
    // The mark is printed in two pieces, so that the echo of the typed line
    // cannot end the run.
    std::string command = fmt::format("head -c {}M /dev/zero | base64; printf '%s%s\\n' '{}' '{}'\n", mb,
                                      std::string_view(END_MARK).substr(0, 6), std::string_view(END_MARK).substr(6));
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (auto r = term::terminal_write(*state_, id, command); !r) throw std::runtime_error(r.error());
    std::unique_lock<std::mutex> l(sink_.mutex);
    sink_.cv.wait(l, [&] { return sink_.ended; });
    Stream out{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0, sink_.events};
    l.unlock();
    (void)term::terminal_kill(*state_, id);
    return out;
  }

  // Microseconds from each keystroke to its echo.
  std::vector<double> keystrokes(int count) {
    std::string id = spawn("bash");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      if (i % 40 == 0) {
        (void)term::terminal_write(*state_, id, "\x15");  // empty the line
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      char key = static_cast<char>('a' + i % 26);
      {
        std::lock_guard<std::mutex> l(sink_.mutex);
        sink_.awaited = key;
        sink_.echoed = false;
      }
      const auto t0 = Clock::now();
      (void)term::terminal_write(*state_, id, std::string(1, key));
      std::unique_lock<std::mutex> l(sink_.mutex);
      if (!sink_.cv.wait_for(l, std::chrono::seconds(5), [&] { return sink_.echoed; })) break;
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      sink_.awaited = 0;
    }
    (void)term::terminal_kill(*state_, id);
    return out;
  }

 private:
  std::shared_ptr<vorn::PtyState> state_;
  vorn::AppHandle app_;
  Sink sink_;
};

// ---- the floor: forkpty and a plain read loop ----

struct RawPty {
  int master = -1;
  pid_t pid = -1;

  explicit RawPty(const std::vector<std::string>& argv) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("forkpty failed");
  }
  ~RawPty() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
};

struct RawStream {
  double secs = 0;
  double cpu = 0;
  std::uint64_t reads = 0;
};

RawStream raw_stream(int mb) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::uint64_t reads = 0;
  RawPty pty({"sh", "-c", fmt::format("head -c {}M /dev/zero | base64", mb)});
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(pty.master, buf.data(), buf.size());
    if (n > 0) {
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program's side is closed
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0, reads};
}

std::vector<double> raw_keystrokes(int count) {
  RawPty pty({"bash"});
  char buf[4096];
  auto drain = [&](int ms) {
    pollfd p{pty.master, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0 && ::read(pty.master, buf, sizeof buf) > 0) {
    }
  };
  drain(500);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    if (i % 40 == 0) {
      (void)!::write(pty.master, "\x15", 1);
      drain(20);
    }
    char key = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    (void)!::write(pty.master, &key, 1);
    bool seen = false;
    while (!seen) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n <= 0) break;
      seen = std::string_view(buf, static_cast<std::size_t>(n)).find(key) != std::string_view::npos;
    }
    if (!seen) break;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const int mb = env_int("VORN_BENCH_TERM_MB", 200);
  const int runs = env_int("VORN_BENCH_TERM_RUNS", 3);
  const int keys = env_int("VORN_BENCH_KEYS", 500);
  const double megabytes = static_cast<double>(base64_output_bytes(mb)) / 1e6;

  Ours ours;
  std::vector<double> ours_secs, raw_secs, ours_eps, ours_cpu, raw_cpu;
  for (int i = 0; i < runs; ++i) {
    Ours::Stream o;
    RawStream r;
    if (i % 2 == 0) {
      o = ours.stream(mb);
      r = raw_stream(mb);
    } else {
      r = raw_stream(mb);
      o = ours.stream(mb);
    }
    ours_secs.push_back(o.secs);
    ours_eps.push_back(static_cast<double>(o.events) / o.secs);
    ours_cpu.push_back(o.cpu);
    raw_secs.push_back(r.secs);
    raw_cpu.push_back(r.cpu);
    std::printf("run %d (%s first): ours %.2f s, %.2f s CPU, %llu events; raw %.2f s, %.2f s CPU, %llu reads\n", i + 1, i % 2 == 0 ? "ours" : "raw", o.secs,
                o.cpu, static_cast<unsigned long long>(o.events), r.secs, r.cpu,
                static_cast<unsigned long long>(r.reads));
    std::fflush(stdout);
  }
  const double ours_mbs = megabytes / median(ours_secs);
  const double raw_mbs = megabytes / median(raw_secs);

  // The keystrokes in two halves, in the order ours, raw, raw, ours.
  auto ours_keys = ours.keystrokes(keys / 2);
  auto raw_keys = raw_keystrokes(keys / 2);
  for (double us : raw_keystrokes(keys - keys / 2)) raw_keys.push_back(us);
  for (double us : ours.keystrokes(keys - keys / 2)) ours_keys.push_back(us);

  std::printf("\nhead -c %dM /dev/zero | base64 (%.1f MB of output), median of %d runs\n", mb, megabytes, runs);
  std::printf("%-34s %12.1f MB/s %12.0f events/s\n", "terminal session (events)", ours_mbs, median(ours_eps));
  std::printf("%-34s %12.1f MB/s\n", "raw forkpty read loop", raw_mbs);
  std::printf("%-34s %12.2f   (goal: at least 0.80)\n", "throughput ratio (ours / raw)", ours_mbs / raw_mbs);
  std::printf("%-34s %9.3f s ours %9.3f s raw (reading side, this process)\n", "CPU time, median", median(ours_cpu),
              median(raw_cpu));
  std::printf("\nkeystroke to echo, interactive bash (%zu / %zu keys)\n", ours_keys.size(), raw_keys.size());
  std::printf("%-34s %9.0f us median %9.0f us p99\n", "terminal session", median(ours_keys),
              percentile(ours_keys, 0.99));
  std::printf("%-34s %9.0f us median %9.0f us p99\n", "raw forkpty", median(raw_keys), percentile(raw_keys, 0.99));
  std::printf("%-34s %12.2f   (median ours / raw)\n", "latency ratio", median(ours_keys) / median(raw_keys));
  return 0;
}
