// The local CDP relay against a direct connection to the same TLS WebSocket
// echo server on loopback:
//   RoundTrip/direct, RoundTrip/relay   one message out and its echo back
//                                       (the added latency is the difference)
//   Stream/direct, Stream/relay         64 messages in flight, messages per second
//   IdleConnections/relay               process CPU time per open, idle relay
//                                       connection and second (counter
//                                       cpu_us_per_conn_s), beside none open
// At the end the ratios: the round trip relay / direct (1 would be no added
// latency) and the stream's messages per second relay / direct (1 would be
// no lost throughput).
// Run: ./build/bench/cdp_relay/bench_cdp_relay
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/temp_files.hpp"
#include "support/ws_echo.hpp"
#include "telani_cdp_proxy/relay.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

// The first path segment a client of the relay must ask for: the relay gets it in its config, and
// connect() puts it in front, as in /bench/devtools/browser.
constexpr const char* SECRET = "bench";

// One certificate set, echo server and relay serve the whole run. Members are destroyed in reverse
// order, so the echo server goes before the folder its certificates were made in.
struct Setup {
  TempDir dir;
  TestPki pki;
  std::unique_ptr<TlsWsEchoServer> echo;
  std::uint16_t relay_port = 0;

  Setup() {
    auto made = make_test_pki(dir.path);
    if (!made) {
      std::fprintf(stderr, "test certificates: %s\n", made.error().c_str());
      std::exit(1);
    }
    pki = *made;
    echo = std::make_unique<TlsWsEchoServer>(pki);
    telani_cdp_proxy::RelayConfig c;
    c.service_host = "localhost";
    c.service_port = echo->port();
    c.secret = SECRET;
    // The echo server runs on the test PKI, so the relay needs that CA for its own TLS side, as
    // the direct client does in connect().
    c.extra_ca_file = pki.ca_cert;
    c.max_connections = 1000;
    auto port = telani_cdp_proxy::start_relay(c);
    if (!port) {
      std::fprintf(stderr, "relay: %s\n", port.error().c_str());
      std::exit(1);
    }
    relay_port = *port;
  }

  // The relayed path is the direct one with the secret in front. Only the direct client is given
  // the CA, since it talks to the TLS server itself.
  Result<WsClient> connect(bool via_relay) const {
    if (via_relay) return WsClient::connect(relay_port, std::string("/") + SECRET + "/devtools/browser");
    return WsClient::connect(echo->port(), "/devtools/browser", std::nullopt, pki.ca_cert);
  }
};

// Built on the first call, so inside the first benchmark that connects. IdleConnections with 0
// connections never calls this: its figure covers a running relay only when an earlier benchmark
// has started one, as in the default order.
Setup& setup() {
  static Setup s;
  return s;
}

const std::string MESSAGE = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"document.title"}})";

void RoundTrip(benchmark::State& state, bool via_relay) {
  auto client = setup().connect(via_relay);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!client->send(MESSAGE) || !client->read()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)client->close();
}

// One iteration is a burst of 64 sends, then 64 reads, not a sliding window. The rate counts
// messages: a burst of 3,200 us gives 64 / 0.0032 = 20,000 per second.
void Stream(benchmark::State& state, bool via_relay) {
  constexpr int IN_FLIGHT = 64;
  auto client = setup().connect(via_relay);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < IN_FLIGHT; ++i) (void)client->send(MESSAGE);
    for (int i = 0; i < IN_FLIGHT; ++i) {
      if (!client->read()) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * IN_FLIGHT);
  (void)client->close();
}

// User plus system time of the whole process, so the clients, the relay and the echo server are
// counted together.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void IdleConnections(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<WsClient> clients;
  for (int i = 0; i < count; ++i) {
    // The message sent and read back on each connection takes it through the relay to the echo
    // server and back before the idle time is measured.
    auto c = setup().connect(true);
    if (!c) {
      state.SkipWithError(c.error().c_str());
      return;
    }
    (void)c->send("warm");
    (void)c->read();
    clients.push_back(std::move(*c));
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += process_cpu_seconds() - c0;
    // The wall time is measured too, because sleep_for may last longer than the second asked for.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  // For example 0.003 s of CPU over 3 s is 1,000 us per second, or 50 for each of 20 connections.
  // The cost with none open is not subtracted here.
  state.counters["cpu_us_per_s"] = cpu / wall * 1e6;
  state.counters["cpu_us_per_conn_s"] = count > 0 ? cpu / wall * 1e6 / count : 0;
  for (auto& c : clients) (void)c.close();
}

// The console's lines, then each pair's ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // UseRealTime puts /real_time at the end of the name; without the cut, print_ratios would
      // not find RoundTrip/relay.
      if (const auto cut = name.find("/real_time"); cut != std::string::npos) name.erase(cut);
      // The time is in each benchmark's own unit, microseconds for the round trips that are
      // printed from this map.
      time_us_[name] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) per_second_[name] = it->second;
    }
  }

  void print_ratios() const {
    std::printf("\n%-26s %14s %14s %10s\n", "", "relay", "direct", "ratio");
    // A pair with one side missing, filtered out or failed, prints no row. A relay time of 90
    // against 60 direct prints 1.50.
    auto row = [](const char* what, const std::map<std::string, double>& m, const std::string& base) {
      auto relay = m.find(base + "/relay");
      auto direct = m.find(base + "/direct");
      if (relay == m.end() || direct == m.end() || direct->second <= 0) return;
      std::printf("%-26s %14.1f %14.1f %10.2f\n", what, relay->second, direct->second, relay->second / direct->second);
    };
    row("round trip (us)", time_us_, "RoundTrip");
    row("64 in flight (messages/s)", per_second_, "Stream");
    std::printf("(ratio = relay / direct: the round trip's goal is at most 1.5, the stream's at least 0.8)\n");
  }

 private:
  std::map<std::string, double> time_us_;
  std::map<std::string, double> per_second_;
};

}  // namespace

// Wall time, because much of an exchange is waiting for other threads, which this thread's CPU
// time would leave out.
BENCHMARK_CAPTURE(RoundTrip, direct, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip, relay, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Stream, direct, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Stream, relay, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(IdleConnections)->Arg(0)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
