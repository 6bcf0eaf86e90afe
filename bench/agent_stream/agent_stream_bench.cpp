// Agent output reader benchmark: lines per second through
// parse_agent_stream_line (each step written as the JSON text it is sent
// with) for assistant text lines, assistant tool_use lines and result lines.
// Beside each, in the same run, the floor: `jq -c .` reading and rewriting the
// same lines (one jq process per batch, its start included, fed through a pipe
// and read to the end). Both are timed by the wall clock, since jq's work is
// done in another process. At the end the ratios (ours / jq) are printed.
//
//   ./bench/agent_stream/bench_agent_stream
//   VORN_BENCH_LINES=2000 ./bench/agent_stream/bench_agent_stream   # a quick run
//
// Google Benchmark's own flags (--benchmark_filter=..., --benchmark_min_time=...)
// pass through.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "commands/agent/stream.hpp"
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

int lines_from_env() {
  const char* env = std::getenv("VORN_BENCH_LINES");
  if (!env || !*env) return 20000;
  return std::max(1, std::atoi(env));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);  // a jq that dies early fails its run instead of ending ours
  const int n = lines_from_env();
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
  benchmark::Shutdown();
  return 0;
}
