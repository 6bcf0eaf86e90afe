// Agent output reader benchmark: lines per second through
// parse_agent_stream_line (each step written as the JSON text it is sent
// with) for assistant text lines, assistant tool_use lines and result lines.
// Beside each, in the same run, the floor: `jq -c .` reading and rewriting the
// same lines (one jq process per batch, its start included, fed through a pipe
// and read to the end). Both are timed by the wall clock, since jq's work is
// done in another process. At the end the ratios (ours / jq) are printed.
//
// Then the whole road under load: 12 missions at once (every mission slot)
// of the stand-in agent (tests/fakes/fake_agent.py), each flooding 400,000
// assistant lines, run through agent_run to their done events; beside them,
// the floor: the same 12 agents with their output read and dropped. It prints
// both times to the last done, their ratio, and this process's peak RSS
// before and after the missions.
//
// Last, the peak RSS of one mission whose agent prints a single line of
// 200 MB, and of one that prints 200 MB without any line feed (the peak is
// reset before each, through /proc/self/clear_refs).
//
//   ./bench/agent_stream/bench_agent_stream
//   VORN_BENCH_LINES=2000 VORN_BENCH_FLOOD_LINES=20000 VORN_BENCH_LONG_LINE_MB=20 \
//     ./bench/agent_stream/bench_agent_stream                       # a quick run
//
// Google Benchmark's own flags (--benchmark_filter=..., --benchmark_min_time=...)
// pass through.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/limits/slot_limiter.hpp"
#include "commands/agent/mission.hpp"
#include "commands/agent/mission_slots.hpp"
#include "commands/agent/stream.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/record.hpp"
#include "platform/process/process.hpp"

using namespace vorn::commands::agent;

namespace {

std::string text_line(int i) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"id":"msg_{:08}","type":"message","role":"assistant","model":"m-1",)"
      R"("content":[{{"type":"text","text":"I looked at src/commands/agent/stream.cpp and the tests beside it; )"
      R"(the reader keeps the last text as the result and counts tool uses. Next I will run the suite ({}) )"
      R"(and check the summaries, which are cut at 120 bytes."}}],"stop_reason":null,)"
      R"("usage":{{"input_tokens":4,"cache_creation_input_tokens":1520,"cache_read_input_tokens":13880,"output_tokens":1}}}},)"
      R"("parent_tool_use_id":null,"session_id":"5b0c2c8e-7c1e-4f53-9d6a-0e4f1d2a9b11"}})",
      i, i);
}

std::string tool_line(int i) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"id":"msg_{:08}","type":"message","role":"assistant","model":"m-1",)"
      R"("content":[{{"type":"tool_use","id":"toolu_{:08}","name":"Bash","input":{{"description":"Run the unit )"
      R"(tests of the agent folder","command":"cd build && ctest -R stream -j3 --output-on-failure","timeout":{}}}}}],)"
      R"("stop_reason":null,"usage":{{"input_tokens":4,"cache_read_input_tokens":13880,"output_tokens":120}}}},)"
      R"("parent_tool_use_id":null,"session_id":"5b0c2c8e-7c1e-4f53-9d6a-0e4f1d2a9b11"}})",
      i, i, 120000 + i);
}

std::string result_line(int i) {
  return fmt::format(
      R"({{"type":"result","subtype":"success","is_error":false,"duration_ms":{},"duration_api_ms":41200,)"
      R"("num_turns":12,"result":"All 214 tests pass. The reader now cuts summaries at character boundaries )"
      R"(and writes tool inputs with sorted keys.","session_id":"5b0c2c8e-7c1e-4f53-9d6a-0e4f1d2a9b11",)"
      R"("total_cost_usd":0.4213,"usage":{{"input_tokens":{},"cache_creation_input_tokens":5210,)"
      R"("cache_read_input_tokens":188230,"output_tokens":3120,"server_tool_use":{{"web_search_requests":0}}}}}})",
      52000 + i, 100 + i);
}

struct Batch {
  std::string kind;
  std::vector<std::string> lines;
  std::string joined;  // the lines, each ending in a line feed, as jq reads them
};

Batch make_batch(std::string kind, std::string (*make)(int), int n) {
  Batch b{std::move(kind), {}, {}};
  for (int i = 0; i < n; ++i) {
    b.lines.push_back(make(i));
    b.joined += b.lines.back();
    b.joined += '\n';
  }
  return b;
}

std::size_t ours(const Batch& b) {
  MissionStreamState state;
  std::size_t bytes = 0;
  StepSink sink = [&](const AgentStepPayload& p) { bytes += vorn::ipc::to_json_text(p).size(); };
  for (const auto& line : b.lines) parse_agent_stream_line(state, line, sink);
  benchmark::DoNotOptimize(state);
  return bytes;
}

// Pipes the batch through `jq -c .` and reads its output to the end.
std::size_t jq(const Batch& b) {
  vorn::platform::SpawnOptions o;
  o.argv = {"jq", "-c", "."};
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Inherit;
  auto child = vorn::platform::Child::spawn(o);
  if (!child) throw std::runtime_error("cannot start jq: " + child.error());
  vorn::UniqueFd in = child->take_stdin();
  vorn::UniqueFd out = child->take_stdout();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < b.joined.size()) {
      ssize_t n = ::write(in.get(), b.joined.data() + done, b.joined.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    in.reset();
  });
  std::size_t bytes = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  writer.join();
  auto status = child->wait();
  if (!status.success()) throw std::runtime_error("jq failed: " + status.describe());
  return bytes;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        auto it = r.counters.find("items_per_second");
        if (it == r.counters.end()) continue;
        std::string name = r.benchmark_name();
        const std::string real = "/real_time";
        if (name.ends_with(real)) name.resize(name.size() - real.size());
        rates_[name] = it->second.value;
      }
    }
  }
  void print_ratios() const {
    std::printf("\n%-12s %16s %16s %12s\n", "lines", "ours lines/s", "jq -c . lines/s", "ratio");
    for (const auto& [name, rate] : rates_) {
      const std::string suffix = "/ours";
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      std::string base = name.substr(0, name.size() - suffix.size());
      auto floor = rates_.find(base + "/jq");
      if (floor == rates_.end() || floor->second <= 0) continue;
      std::printf("%-12s %16.0f %16.0f %12.2f\n", base.c_str(), rate, floor->second, rate / floor->second);
    }
    std::printf("(ratio = our lines per second / jq's, above 1 is faster than the floor)\n");
  }

 private:
  std::map<std::string, double> rates_;
};

int int_from_env(const char* name, int fallback) {
  const char* env = std::getenv(name);
  if (!env || !*env) return fallback;
  return std::max(1, std::atoi(env));
}

// "VmHWM" of /proc/self/status in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int MISSIONS = 12;

// A folder with `claude` leading to the stand-in agent, put first on PATH
// (before any thread starts).
fs::path install_fake_agent() {
  fs::path dir = fs::temp_directory_path() / fmt::format("vorn-bench-agent-{}", ::getpid());
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "wt");
  std::error_code ec;
  fs::create_symlink(fs::path(VORN_SOURCE_DIR) / "tests/fakes/fake_agent.py", dir / "bin" / "claude", ec);
  const char* path = std::getenv("PATH");
  std::string value = (dir / "bin").string() + (path && *path ? std::string(":") + path : std::string());
  ::setenv("PATH", value.c_str(), 1);
  return dir;
}

// The floor: the agents alone, their output read and dropped.
double raw_agents_seconds(const fs::path& dir, int lines) {
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < MISSIONS; ++i) {
    readers.emplace_back([&] {
      vorn::platform::SpawnOptions o;
      o.argv = {(dir / "bin" / "claude").string(), "-p", "--model", fmt::format("fake:flood:{}", lines)};
      o.cwd = (dir / "wt").string();
      o.stdin_mode = vorn::platform::StdinMode::Pipe;
      auto child = vorn::platform::Child::spawn(o);
      if (!child) throw std::runtime_error("cannot start the fake agent: " + child.error());
      child->take_stdin();  // closed: the prompt is empty
      vorn::UniqueFd out = child->take_stdout();
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      child->wait();
    });
  }
  for (auto& t : readers) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FloodResult {
  double seconds = 0;
  std::uint64_t steps = 0;
  int done = 0;
};

// `count` missions through agent_run with the stand-in's scenario
// `model`, to their last done event.
FloodResult run_missions(const fs::path& dir, int count, const std::string& model) {
  auto states = std::make_shared<vorn::StateRegistry>();
  auto registry = std::make_shared<vorn::ProjectRegistry>();
  registry->inner.lock_ignoring_poison()->open.push_back({std::string(40, 'b'), dir.string(), std::nullopt});
  auto pids = std::make_shared<vorn::AgentPidState>();
  std::mutex mutex;
  std::condition_variable cv;
  FloodResult r;
  std::atomic<std::uint64_t> steps{0};
  vorn::AppHandle app(states, std::make_shared<vorn::AppPaths>(),
                      [&](std::string_view name, std::string payload) {
                        benchmark::DoNotOptimize(payload.data());
                        if (name.starts_with("agent://step/")) {
                          steps.fetch_add(1, std::memory_order_relaxed);
                          return;
                        }
                        if (name.starts_with("agent://done/")) {
                          std::lock_guard<std::mutex> g(mutex);
                          ++r.done;
                          cv.notify_all();
                        }
                      });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    vorn::ipc::records::AgentRunRequest req;
    req.id = fmt::format("flood-{}", i);
    req.worktree_path = (dir / "wt").string();
    req.tool = "claude";
    req.model = model;
    req.task = "flood";
    auto launched = agent_run_with_limits(app, req, pids, *registry, MissionLimits{});
    if (!launched) throw std::runtime_error(launched.error());
  }
  std::unique_lock<std::mutex> g(mutex);
  cv.wait(g, [&] { return r.done == count; });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.steps = steps.load();
  g.unlock();
  // The runs give their slots back just after their done events.
  const auto slots = vorn::commands::agent::agent_mission_slots(app);
  while (slots->limiter.in_use() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return r;
}

// Sets VmHWM back to the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void flood_missions(const fs::path& dir) {
  const int lines = int_from_env("VORN_BENCH_FLOOD_LINES", 400000);
  const long rss_before = peak_rss_kib();
  double raw = raw_agents_seconds(dir, lines);
  FloodResult ours = run_missions(dir, MISSIONS, fmt::format("fake:flood:{}", lines));
  const long rss_after = peak_rss_kib();
  std::printf("\n%d missions flooding %d lines each (steps sent: %llu, done events: %d)\n", MISSIONS, lines,
              static_cast<unsigned long long>(ours.steps), ours.done);
  std::printf("%-28s %10.2f s\n", "missions to the last done", ours.seconds);
  std::printf("%-28s %10.2f s\n", "agents alone, output dropped", raw);
  std::printf("%-28s %10.2f\n", "ratio (missions / agents)", ours.seconds / raw);
  std::printf("%-28s %7ld MiB -> %ld MiB\n", "peak RSS", rss_before / 1024, rss_after / 1024);
}

// One mission whose agent prints one huge line, then one that prints as
// much without a line feed; the peak RSS of each.
void long_line_missions(const fs::path& dir) {
  const long mb = int_from_env("VORN_BENCH_LONG_LINE_MB", 200);
  const long bytes = mb * 1000 * 1000;
  struct Case {
    const char* what;
    std::string model;
  };
  const Case cases[] = {
      {"one line", fmt::format("fake:[{{\"long_line\":{}}}]", bytes)},
      {"no line feed", fmt::format("fake:[{{\"x_bytes\":{}}}]", bytes)},
  };
  std::printf("\n");
  for (const Case& c : cases) {
    reset_peak_rss();
    const long before = peak_rss_kib();
    FloodResult r = run_missions(dir, 1, c.model);
    std::printf("%ld MB, %-14s %7.2f s, peak RSS %ld MiB -> %ld MiB\n", mb, c.what, r.seconds, before / 1024,
                peak_rss_kib() / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);  // a jq that dies early fails its run instead of ending ours
  const int n = int_from_env("VORN_BENCH_LINES", 20000);
  std::vector<Batch> batches;
  batches.push_back(make_batch("text", text_line, n));
  batches.push_back(make_batch("tool_use", tool_line, n));
  batches.push_back(make_batch("result", result_line, n));
  for (const Batch& b : batches) {
    benchmark::RegisterBenchmark(fmt::format("{}/ours", b.kind).c_str(), [&b](benchmark::State& st) {
      for (auto _ : st) benchmark::DoNotOptimize(ours(b));
      st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(b.lines.size()));
    })->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("{}/jq", b.kind).c_str(), [&b](benchmark::State& st) {
      for (auto _ : st) benchmark::DoNotOptimize(jq(b));
      st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(b.lines.size()));
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  fs::path dir = install_fake_agent();
  flood_missions(dir);
  long_line_missions(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}
