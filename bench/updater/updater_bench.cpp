// Updater benchmark: the two checks a staged installer goes through, each
// beside the command-line tool that does the same, in the same run, on the
// same 100 MB file (random bytes, in a temporary folder):
// - the boot action's SHA-256 of the file (64 KiB reads from its descriptor)
//   beside `sha256sum`;
// - one minisign signature check (the file read into memory, BLAKE2b-512 of
//   it, the two Ed25519 checks) beside `minisign -V` with the same key and
//   signature, made with `minisign -G -W` and `minisign -S` for this run.
// The tools' times include starting them. At the end it prints both pairs
// and their ratios (ours / the tool's).
//
//   ./bench/updater/bench_updater
//   VORN_BENCH_MB=20 ./bench/updater/bench_updater   # a quick run
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"
#include "platform/process/process.hpp"
#include "updater_service/digest.hpp"
#include "updater_service/minisign.hpp"

namespace fs = std::filesystem;
namespace up = vorn::updater_service;

namespace {

struct Fixture {
  fs::path dir;
  fs::path file;
  fs::path pub;
  std::string pub64;
  std::string sig64;
  std::string expected_sha;  // sha256sum's answer
  bool ok = false;
};

Fixture g;

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<vorn::platform::RunOutput> run(std::vector<std::string> argv) {
  vorn::platform::SpawnOptions o;
  o.argv = std::move(argv);
  auto out = vorn::platform::run_and_collect(o, vorn::platform::RunOptions{std::string(), std::nullopt});
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "bench_updater: %s failed: %s\n", o.argv[0].c_str(),
                 out ? out->stderr_bytes.c_str() : out.error().c_str());
    return std::nullopt;
  }
  return *out;
}

std::string slurp(const fs::path& p) {
  auto bytes = vorn::read_whole_file(p.string());
  return bytes ? *bytes : std::string();
}

bool prepare() {
  std::size_t mb = 100;
  if (const char* v = std::getenv("VORN_BENCH_MB")) mb = static_cast<std::size_t>(std::max(1, std::atoi(v)));
  std::string tmpl = (fs::temp_directory_path() / "vorn-bench-updater-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  g.dir = tmpl;
  g.file = g.dir / "setup.bin";
  {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(g.file, std::ios::binary);
    const std::size_t total = mb * 1000 * 1000;
    for (std::size_t done = 0; done < total;) {
      for (auto& w : block) w = rng();
      std::size_t n = std::min(total - done, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  g.pub = g.dir / "release.pub";
  const fs::path sec = g.dir / "release.sec";
  if (!run({"minisign", "-G", "-W", "-p", g.pub.string(), "-s", sec.string()})) return false;
  if (!run({"minisign", "-S", "-s", sec.string(), "-m", g.file.string(), "-t", "bench"})) return false;
  g.pub64 = base64(slurp(g.pub));
  g.sig64 = base64(slurp(g.file.string() + ".minisig"));
  auto sum = run({"sha256sum", "--", g.file.string()});
  if (!sum) return false;
  g.expected_sha = sum->stdout_bytes.substr(0, 64);
  return true;
}

void BM_Sha256OurFileDigest(benchmark::State& st) {
  for (auto _ : st) {
    vorn::UniqueFd fd(::open(g.file.c_str(), O_RDONLY | O_CLOEXEC));
    auto d = up::sha256_of_fd(fd.get());
    if (!d || up::to_hex_lower(*d) != g.expected_sha) st.SkipWithError("digest differs from sha256sum's");
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(fs::file_size(g.file)));
}

void BM_Sha256sum(benchmark::State& st) {
  for (auto _ : st) {
    auto out = run({"sha256sum", "--", g.file.string()});
    if (!out) st.SkipWithError("sha256sum failed");
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(fs::file_size(g.file)));
}

// The file in one buffer of its size, as a download leaves the installer.
std::string read_sized(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_SignatureOurCheck(benchmark::State& st) {
  for (auto _ : st) {
    std::string bytes = read_sized(g.file);
    if (!up::verify_release_signature(bytes, g.sig64, g.pub64)) st.SkipWithError("signature did not verify");
  }
}

void BM_SignatureMinisignV(benchmark::State& st) {
  for (auto _ : st) {
    if (!run({"minisign", "-V", "-q", "-p", g.pub.string(), "-m", g.file.string()})) {
      st.SkipWithError("minisign -V failed");
    }
  }
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }
  void print_summary() const {
    auto pair = [&](const char* what, const char* ours, const char* tool, const char* tool_name) {
      auto a = times_.find(ours);
      auto b = times_.find(tool);
      if (a == times_.end() || b == times_.end() || b->second <= 0) return;
      std::printf("%-26s ours %9.1f ms   %-12s %9.1f ms   ratio %5.2f\n", what, a->second * 1e3, tool_name,
                  b->second * 1e3, a->second / b->second);
    };
    std::printf("\n%.0f MB file\n", static_cast<double>(fs::file_size(g.file)) / 1e6);
    pair("SHA-256 of the file", "BM_Sha256OurFileDigest", "BM_Sha256sum", "sha256sum");
    pair("one signature check", "BM_SignatureOurCheck", "BM_SignatureMinisignV", "minisign -V");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) {
    std::error_code ec;
    if (!g.dir.empty()) fs::remove_all(g.dir, ec);
    return 1;
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_Sha256OurFileDigest", BM_Sha256OurFileDigest),
                  benchmark::RegisterBenchmark("BM_Sha256sum", BM_Sha256sum),
                  benchmark::RegisterBenchmark("BM_SignatureOurCheck", BM_SignatureOurCheck),
                  benchmark::RegisterBenchmark("BM_SignatureMinisignV", BM_SignatureMinisignV)}) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  std::error_code ec;
  fs::remove_all(g.dir, ec);
  benchmark::Shutdown();
  return 0;
}
