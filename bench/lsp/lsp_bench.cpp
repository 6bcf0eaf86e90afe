// Language-server messaging benchmark.
//
// 1. lsp_request round trips against an echo server (this program started
//    with "--stdio": it answers every request with its params as the result),
//    beside the floor measured in the same run: the same echo server driven
//    over a raw pipe (one frame written, one frame read, nothing else). Each
//    prints p50 and p99 of the single round trips; at the end the ratios
//    (lsp_request / raw pipe).
// 2. Completion latency of the real, bundled typescript-language-server on the
//    test fixture project (tests/fixtures/lsp_project): the first completion
//    after the project loaded, then p50 and p99 of the following ones.
//
//   ./bench/lsp/bench_lsp
//   VORN_BENCH_COMPLETIONS=10 ./bench/lsp/bench_lsp --benchmark_min_time=0.2   # a quick run
//
// Google Benchmark's own flags pass through.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"
#include "lsp/framing.hpp"
#include "lsp/messaging.hpp"
#include "lsp/session.hpp"
#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// ---- the echo server ----------------------------------------------------------

int echo_server() {
  // The reader gets a duplicate of descriptor 0, so the descriptor it owns is its own and not the
  // process's standard input itself.
  vorn::lsp::FrameReader reader(vorn::UniqueFd(::dup(0)));
  while (true) {
    auto body = reader.read_message();
    // End of input arrives here as a failed read and ends the server with status 0. BM_raw_pipe
    // relies on this when it closes its end of the pipe.
    if (!body) return 0;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and is skipped by the next check. Notifications carry no id and get no reply either.
    json msg = json::parse(*body, nullptr, false);
    if (!msg.is_object() || !msg.contains("id")) continue;
    json reply = {{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", msg.value("params", json())}};
    std::string frame = vorn::lsp::frame_message(reply.dump());
    // A pipe may take only part of a frame, so the rest is written from `off` until the whole
    // frame is out.
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(1, frame.data() + off, frame.size() - off);
      if (n <= 0) return 0;
      off += static_cast<std::size_t>(n);
    }
  }
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A completion-sized request: a document position and some context.
const std::string PARAMS =
    R"({"textDocument":{"uri":"file:///tmp/project/src/index.ts"},"position":{"line":4,"character":25},)"
    R"("context":{"triggerKind":2,"triggerCharacter":"."}})";

// Google Benchmark may call a benchmark function several times while it settles on an iteration
// count. The samples of all these calls pile up under one key, so the printed count can exceed the
// reported iterations.
std::map<std::string, std::vector<double>> g_samples;  // microseconds per round trip

// Nearest rank on a sorted copy, hence the parameter by value. With 50 samples, p = 0.50 gives
// 24.5 + 0.5 = index 25, and p = 0.99 gives 48.51 + 0.5 = 49.01, index 49: the largest sample. An
// empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// One folder registered as a project root, an LspState and a handle whose
// events go to `on_event`.
struct LspBench {
  fs::path root;
  std::shared_ptr<vorn::StateRegistry> states = std::make_shared<vorn::StateRegistry>();
  std::shared_ptr<vorn::ProjectRegistry> registry = std::make_shared<vorn::ProjectRegistry>();
  std::shared_ptr<vorn::LspState> lsp = std::make_shared<vorn::LspState>();
  vorn::AppHandle app;

  explicit LspBench(const std::string& name, vorn::EventEmitter on_event = {}) {
    root = fs::temp_directory_path() / fmt::format("vorn-bench-lsp-{}-{}", name, ::getpid());
    fs::create_directories(root);
    // canonical() needs an existing folder, so it follows the creation. Registry and benchmarks
    // then use the same path, free of symbolic links.
    root = fs::canonical(root);
    registry->inner.lock_ignoring_poison()->open.push_back({std::string(40, 'b'), root.string(), std::nullopt});
    states->manage(registry);
    states->manage(lsp);
    app = vorn::AppHandle(states, std::make_shared<vorn::AppPaths>(), std::move(on_event));
  }
  ~LspBench() {
    // The servers are stopped before their folder is removed. The error_code overload below keeps
    // a failed removal from throwing out of the destructor.
    vorn::lsp::stop_all_lsp_for_exit(*lsp);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_lsp_request(benchmark::State& st) {
  LspBench b("echo");
  vorn::lsp::ServerSearch search{{self_exe()}, false};
  auto id = vorn::lsp::lsp_start(b.root.string(), "typescript", b.lsp, *b.registry, b.app, search);
  // A start can fail in two ways: as an error, or as a success whose value is "unavailable"
  // instead of a session id.
  if (!id || *id == "unavailable") {
    st.SkipWithError("the echo server did not start");
    return;
  }
  // Looked up once, outside the timed loop; references into a std::map stay valid when other keys
  // are added.
  auto& samples = g_samples["lsp_request"];
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = vorn::lsp::lsp_request(*id, "textDocument/completion", PARAMS, *b.lsp);
    // Recorded before the result is checked, so a failing request leaves its time among the
    // samples too.
    samples.push_back(us_since(t));
    if (!r) {
      st.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
}

void BM_raw_pipe(benchmark::State& st) {
  vorn::platform::SpawnOptions o;
  o.argv = {self_exe(), "--stdio"};
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  if (!child) {
    st.SkipWithError("the echo server did not start");
    return;
  }
  vorn::UniqueFd in = child->take_stdin();
  vorn::lsp::FrameReader reader(child->take_stdout());
  auto& samples = g_samples["raw pipe"];
  std::int64_t id = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    // Building the frame counts as part of the round trip. Doubled braces are literal ones for
    // fmt, and PARAMS is pasted in as ready JSON.
    std::string frame = vorn::lsp::frame_message(fmt::format(
        R"({{"id":{},"jsonrpc":"2.0","method":"textDocument/completion","params":{}}})", ++id, PARAMS));
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(in.get(), frame.data() + off, frame.size() - off);
      // A failed write only leaves this inner loop; the read that follows decides whether the
      // benchmark is skipped with an error.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    auto reply = reader.read_message();
    samples.push_back(us_since(t));
    if (!reply) {
      st.SkipWithError(reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
  // The pipe must be closed before the wait: the echo server ends only when its input does, and
  // wait() would otherwise block.
  in.reset();
  child->wait();
}

void print_round_trips() {
  std::printf("\n%-14s %10s %10s %10s\n", "round trip", "samples", "p50 us", "p99 us");
  for (const auto& [name, v] : g_samples) {
    std::printf("%-14s %10zu %10.1f %10.1f\n", name.c_str(), v.size(), percentile(v, 0.50), percentile(v, 0.99));
  }
  auto ours = g_samples.find("lsp_request");
  auto floor = g_samples.find("raw pipe");
  // With a --benchmark_filter that runs only one of the two, its row is printed without a ratio. A
  // p50 of 60 us over a floor of 40 us prints 1.50.
  if (ours != g_samples.end() && floor != g_samples.end() && !floor->second.empty()) {
    double p50 = percentile(floor->second, 0.50);
    double p99 = percentile(floor->second, 0.99);
    std::printf("%-14s %10s %10.2f %10.2f\n", "ratio", "", p50 > 0 ? percentile(ours->second, 0.50) / p50 : 0,
                p99 > 0 ? percentile(ours->second, 0.99) / p99 : 0);
    std::printf("(ratio = lsp_request / raw pipe to the same echo server; 1 would be no cost of ours)\n");
  }
}

// ---- the real server ------------------------------------------------------------

void real_server_completions() {
  const char* env = std::getenv("VORN_BENCH_COMPLETIONS");
  // Unset or empty means 50; text that is no number, zero and negative values become 1.
  const int n = env && *env ? std::max(1, std::atoi(env)) : 50;
  // These three are declared before `b` because its callback refers to them: they are destroyed
  // after it, once its destructor has stopped the server.
  std::mutex mutex;
  std::condition_variable cv;
  bool diagnosed = false;
  LspBench b("ts", [&](std::string_view name, std::string payload) {
    // A plain text match on the payload. Diagnostics without code 2322, such as an empty list, do
    // not count as loaded.
    if (name == vorn::lsp::LSP_MESSAGE_EVENT && payload.find("textDocument/publishDiagnostics") != std::string::npos &&
        payload.find("\"code\":2322") != std::string::npos) {
      std::lock_guard<std::mutex> g(mutex);
      diagnosed = true;
      cv.notify_all();
    }
  });
  // The copy lies below the registered root and is removed with it.
  fs::path project = b.root / "web-app";
  fs::copy(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/lsp_project", project, fs::copy_options::recursive);
  auto t_start = Clock::now();
  auto id = vorn::lsp::lsp_start(project.string(), "typescript", b.lsp, *b.registry, b.app);
  if (!id || *id == "unavailable") {
    std::printf("\nreal server: not available (%s)\n", id ? id->c_str() : id.error().c_str());
    return;
  }
  const std::string uri = "file://" + (project / "src/index.ts").string();
  json caps = {{"textDocument", {{"publishDiagnostics", json::object()}, {"completion", json::object()}}}};
  auto init = vorn::lsp::lsp_request(
      *id, "initialize",
      json{{"processId", nullptr}, {"rootUri", "file://" + project.string()}, {"capabilities", caps}}.dump(), *b.lsp);
  const double init_ms = us_since(t_start) / 1000;
  if (!init) {
    std::printf("\nreal server: initialize failed: %s\n", init.error().c_str());
    return;
  }
  // The protocol fixes this order: the initialize reply, then `initialized`, then the opened
  // document, and only then requests about it.
  vorn::lsp::lsp_notify(*id, "initialized", "{}", *b.lsp);
  std::string text;
  {
    std::FILE* f = std::fopen((project / "src/index.ts").c_str(), "rb");
    char buf[4096];
    for (std::size_t k; f && (k = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, k);
    if (f) std::fclose(f);
  }
  vorn::lsp::lsp_notify(
      *id, "textDocument/didOpen",
      json{{"textDocument", {{"uri", uri}, {"languageId", "typescript"}, {"version", 1}, {"text", text}}}}.dump(),
      *b.lsp);
  {
    std::unique_lock<std::mutex> g(mutex);
    // The predicate covers diagnostics that came before the wait began, and spurious wake-ups.
    // After 60 seconds the run goes on regardless, so a load time near 60000 ms means they never
    // came.
    cv.wait_for(g, std::chrono::seconds(60), [&] { return diagnosed; });
  }
  const double loaded_ms = us_since(t_start) / 1000;
  const std::string params =
      json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 4}, {"character", 25}}}}.dump();
  std::vector<double> warm;
  double first_ms = 0;
  int failures = 0;
  // n + 1 requests: the first is kept apart, the other n go into `warm`. Failed ones are counted
  // but their times stay in.
  for (int i = 0; i <= n; ++i) {
    auto t = Clock::now();
    auto r = vorn::lsp::lsp_request(*id, "textDocument/completion", params, *b.lsp);
    double ms = us_since(t) / 1000;
    if (!r) ++failures;
    if (i == 0) {
      first_ms = ms;
    } else {
      warm.push_back(ms);
    }
  }
  std::printf("\nreal typescript-language-server on tests/fixtures/lsp_project\n");
  std::printf("%-34s %10.1f ms\n", "start + initialize", init_ms);
  std::printf("%-34s %10.1f ms\n", "start to the first diagnostics", loaded_ms);
  std::printf("%-34s %10.1f ms\n", "first completion", first_ms);
  std::printf("%-34s %10.1f ms\n", fmt::format("completion p50 ({} more)", n).c_str(), percentile(warm, 0.50));
  std::printf("%-34s %10.1f ms\n", "completion p99", percentile(warm, 0.99));
  if (failures) std::printf("%-34s %10d\n", "failed requests", failures);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("bench-echo 1");
      return 0;
    }
    // Handled before any benchmark set-up, since in this mode standard output carries only
    // protocol frames.
    if (std::strcmp(argv[i], "--stdio") == 0) return echo_server();
  }
  // Writing to a server that has ended now returns an error instead of ending this process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  // Wall-clock time is needed because a round trip is largely spent waiting for another process,
  // which this one's CPU time would not show.
  benchmark::RegisterBenchmark("lsp_request/echo", BM_lsp_request)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("raw_pipe/echo", BM_raw_pipe)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  print_round_trips();
  real_server_completions();
  benchmark::Shutdown();
  return 0;
}
