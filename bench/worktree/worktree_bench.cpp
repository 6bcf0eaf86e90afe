// Mission worktree creation beside a plain "git worktree add -b" on the same
// repositories, in the same run: 1,000 and 10,000 files. Each iteration makes
// one worktree on a new branch; its removal is not timed. Each side runs for
// at least 3 s of timed work (tens of iterations at 1,000 files, not the
// handful that the library's default half second gives a call of tens of
// milliseconds); --benchmark_min_time=<seconds> sets another. At the end the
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    std::printf("\n%-32s %14s %14s %10s\n", "worktree creation (real time)", "ours", "plain git", "ratio");
    for (const auto& [name, ours] : times_) {
      if (!name.starts_with("ours/")) continue;
      auto floor = times_.find("plain/" + name.substr(5));
      if (floor == times_.end() || floor->second <= 0) continue;
      std::printf("%-32s %14.2f %14.2f %10.3f\n", name.substr(5).c_str(), ours, floor->second, ours / floor->second);
    }
    std::printf("(times in the unit reported above; ratio = ours / plain git worktree add -b)\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

constexpr double DEFAULT_MIN_TIME_S = 3.0;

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
    const std::string size = std::to_string(sizes[i]);
    registered.push_back(benchmark::RegisterBenchmark(("ours/files:" + size).c_str(), [&, repo](benchmark::State& st) {
      for (auto _ : st) {
        const std::string branch = fmt::format("agent/bench-{}", ++counter);
        auto wt = commands::git::agent_create_worktree(registry, repo.string(), branch, std::nullopt, std::nullopt);
        st.PauseTiming();
        if (!wt) {
          st.SkipWithError(wt.error().c_str());
          break;
        }
        remove_worktree(repo, *wt, branch);
        st.ResumeTiming();
      }
    }));
    registered.push_back(benchmark::RegisterBenchmark(("plain/files:" + size).c_str(), [&, repo](benchmark::State& st) {
      for (auto _ : st) {
        const std::string branch = fmt::format("plain-{}", ++counter);
        const std::string folder = ".plain/" + branch;
        run_git(repo, {"worktree", "add", "-q", "-b", branch, folder});
        st.PauseTiming();
        remove_worktree(repo, (repo / folder).string(), branch);
        st.ResumeTiming();
      }
    }));
  }
  if (!min_time_given) {
    // A benchmark's own minimum would override the command line's, so it is
    // set only when none was given there.
    for (auto* b : registered) b->MinTime(DEFAULT_MIN_TIME_S);
  }
  for (auto* b : registered) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
