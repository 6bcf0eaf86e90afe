// Web page cleaner benchmark: the throughput (MB/s) of clean_html_for_reading
// on pages of 100 KB, 1 MB and 2 MiB (the most web fetch cleans) made of
// opening tags that are never closed (scripts, furniture blocks, comments,
// result links, kept data and role attributes): the input that makes a
// backtracking matcher scan to the end of the page from every tag. Beside
// each, in the same run, the floor: one regex pass over the same page
// (regex_replace_all with the comment pattern).
//
// At the end it prints, per size, the time per byte relative to the 100 KB
// page: about 1 when the time grows linearly with the page (a cleaner that
// rescans to the end from every tag would show about 10 and 21), and the
// ratio of the cleaner to the floor.
//
//   ./bench/web_clean/bench_web_clean
//   ./bench/web_clean/bench_web_clean --benchmark_min_time=0.05   # a quick run
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/web/html_text.hpp"

using vorn::commands::web::clean_html_for_reading;
using vorn::commands::web::regex_replace_all;

namespace {

const std::vector<std::int64_t> kSizes = {100'000, 1'000'000, 2 * 1024 * 1024};

std::string unclosed_tags(std::size_t size) {
  static const std::string kUnit =
      "<script><div class=\"cookie <section class='ads <!-- <a class=\"result__a\" href=\" "
      "data-cortesa=\"k\" role=\"doc-note\" <style><p class=\"share <nav><span onclick=\"x";
  std::string page;
  page.reserve(size + kUnit.size());
  while (page.size() < size) page += kUnit;
  page.resize(size);
  return page;
}

void BM_Clean(benchmark::State& st) {
  const std::string page = unclosed_tags(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(clean_html_for_reading(page));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OneRegexPass(benchmark::State& st) {
  const std::string page = unclosed_tags(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(regex_replace_all(page, "<!--.*?-->"));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

// Keeps each run's real time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Seconds per iteration, whatever unit the console shows.
      times_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }

  void print_summary() const {
    std::printf("\n%-12s %12s %16s %16s %14s\n", "page bytes", "clean MB/s", "ns/byte vs 100K", "one pass MB/s",
                "clean / pass");
    double base_per_byte = 0;
    for (std::int64_t size : kSizes) {
      auto clean = times_.find("BM_Clean/" + std::to_string(size));
      auto pass = times_.find("BM_OneRegexPass/" + std::to_string(size));
      if (clean == times_.end() || pass == times_.end() || clean->second <= 0 || pass->second <= 0) continue;
      const double per_byte = clean->second / static_cast<double>(size);
      if (base_per_byte == 0) base_per_byte = per_byte;
      std::printf("%-12lld %12.1f %16.2f %16.1f %14.1f\n", static_cast<long long>(size),
                  static_cast<double>(size) / clean->second / 1e6, per_byte / base_per_byte,
                  static_cast<double>(size) / pass->second / 1e6, clean->second / pass->second);
    }
    std::printf("(MB = 10^6 bytes; \"ns/byte vs 100K\" near 1 means the time grows linearly with the page)\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t size : kSizes) {
    benchmark::RegisterBenchmark("BM_Clean", BM_Clean)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_OneRegexPass", BM_OneRegexPass)->Arg(size)->Unit(benchmark::kMillisecond);
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
