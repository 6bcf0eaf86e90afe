// Mission worktree creation beside a plain "git worktree add -q -b" on the
// same repositories, in the same run: 1,000 and 10,000 files. The two sides
// take turns inside one loop (ours, then plain git, then ours again ...):
// run one after the other in blocks, whichever block met the write-back of
// the freshly made repository or a busier moment of a shared machine was
// charged for it. Each iteration makes one worktree on a new branch with
// each side; the removals are not timed. The loop runs for at least 6 s of
// timed work (3 s a side) unless --benchmark_min_time=<seconds> says
// otherwise. At the end each side's median and mean per worktree and the
// ratios (ours / plain git) are printed.
//
//   ./bench/worktree/bench_worktree
//   VORN_BENCH_SIZES=200 ./bench/worktree/bench_worktree --benchmark_min_time=0.5   # a quick run
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/git/worktree.hpp"
#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

void run_git(const fs::path& cwd, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd.string();
  auto r = platform::run_and_collect(o);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.empty() ? "" : args[0].c_str(),
                 r ? r->stderr_bytes.c_str() : r.error().c_str());
    std::exit(1);
  }
}

// A repository of `files` small files in folders of 100, one commit.
fs::path make_repo(const fs::path& base, int files) {
  auto repo = base / fmt::format("repo-{}", files);
  fs::create_directories(repo);
  run_git(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < files; ++i) {
    auto dir = repo / fmt::format("src/d{:03}", i / 100);
    fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:05}.txt", i)) << "line one of file " << i << "\nline two\n";
  }
  std::ofstream(repo / ".gitignore") << ".vorn/\n.plain/\n";
  run_git(repo, {"add", "-A"});
  run_git(repo, {"commit", "-q", "-m", "files"});
  return repo;
}

void remove_worktree(const fs::path& repo, const std::string& folder, const std::string& branch) {
  run_git(repo, {"worktree", "remove", "--force", folder});
  run_git(repo, {"branch", "-D", branch});
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds per worktree of each side, by size.
struct Samples {
  std::vector<double> ours;
  std::vector<double> plain;
};
std::map<int, Samples> g_samples;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

void print_ratios() {
  std::printf("\n%-22s %8s %12s %12s %12s %12s %8s %8s\n", "worktree creation", "pairs", "ours p50", "plain p50",
              "ours mean", "plain mean", "ratio50", "ratio");
  for (const auto& [files, s] : g_samples) {
    const double op = median(s.ours), pp = median(s.plain), om = mean(s.ours), pm = mean(s.plain);
    std::printf("%-22s %8zu %12.2f %12.2f %12.2f %12.2f %8.3f %8.3f\n", fmt::format("files:{}", files).c_str(),
                s.ours.size(), op, pp, om, pm, pp > 0 ? op / pp : 0, pm > 0 ? om / pm : 0);
  }
  std::printf("(ms per worktree; ratio50 = median ours / median plain git, ratio = the same of the means; plain git "
              "is \"git worktree add -q -b\"; the two take turns)\n");
}

}  // namespace

constexpr double DEFAULT_MIN_TIME_S = 6.0;  // both sides together

int main(int argc, char** argv) {
  bool min_time_given = false;
  for (int i = 1; i < argc; ++i) min_time_given |= std::string_view(argv[i]).starts_with("--benchmark_min_time");
  benchmark::Initialize(&argc, argv);
  std::vector<int> sizes = {1000, 10000};
  if (const char* env = std::getenv("VORN_BENCH_SIZES")) {
    sizes.clear();
    std::stringstream ss(env);
    for (std::string part; std::getline(ss, part, ',');) sizes.push_back(std::stoi(part));
  }
  fs::path base = fs::temp_directory_path() / fmt::format("vorn-worktree-bench-{}", ::getpid());
  fs::create_directories(base);
  ProjectRegistry registry;
  std::vector<fs::path> repos;
  for (int n : sizes) {
    auto repo = make_repo(base, n);
    repos.push_back(repo);
    auto l = registry.inner.lock();
    (*l)->open.push_back(RegistryEntry{fmt::format("{:040}", n), repo.string(), std::nullopt});
  }
  int counter = 0;
  std::vector<benchmark::internal::Benchmark*> registered;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path repo = repos[i];
    const int files = sizes[i];
    registered.push_back(benchmark::RegisterBenchmark(
        fmt::format("ours_then_plain/files:{}", files).c_str(), [&, repo, files](benchmark::State& st) {
          Samples& samples = g_samples[files];
          for (auto _ : st) {
            const std::string branch = fmt::format("agent/bench-{}", ++counter);
            auto t0 = SteadyClock::now();
            auto wt = commands::git::agent_create_worktree(registry, repo.string(), branch, std::nullopt,
                                                           std::nullopt);
            const double ours = ms_since(t0);
            if (!wt) {
              st.SkipWithError(wt.error().c_str());
              break;
            }
            remove_worktree(repo, *wt, branch);

            const std::string plain_branch = fmt::format("plain-{}", ++counter);
            const std::string folder = ".plain/" + plain_branch;
            t0 = SteadyClock::now();
            run_git(repo, {"worktree", "add", "-q", "-b", plain_branch, folder});
            const double plain = ms_since(t0);
            remove_worktree(repo, (repo / folder).string(), plain_branch);

            samples.ours.push_back(ours);
            samples.plain.push_back(plain);
            st.SetIterationTime((ours + plain) / 1000);
          }
        }));
  }
  if (!min_time_given) {
    // A benchmark's own minimum would override the command line's, so it is
    // set only when none was given there.
    for (auto* b : registered) b->MinTime(DEFAULT_MIN_TIME_S);
  }
  for (auto* b : registered) {
    b->Unit(benchmark::kMillisecond)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
