// Web page cleaner benchmark: the throughput (MB/s) of clean_html_for_reading
// on pages of 100 KB, 1 MB and 2 MiB (the most web fetch cleans) made of
// opening tags that are never closed (scripts, furniture blocks, comments,
// result links, kept data and role attributes): the input that makes a
// backtracking matcher scan to the end of the page from every tag. Beside
// each, in the same run, the floor: one regex pass over the same page
// (regex_replace_all with the comment pattern).
//
// Two more inputs of the same sizes: a kept attribute after a long run of
// blanks (the attribute search must go on after the name, not one blank
// further each time) and a page of nothing but '<' for the tag stripper of
// search results (strip_html_tags).
//
// At the end it prints, per size, the time per byte relative to the 100 KB
// page: about 1 when the time grows linearly with the page (a cleaner that
// rescans to the end from every tag would show about 10 and 21), and the
// ratio of the cleaner to the floor; then the same relative time per byte
// for the blanks and the stripper.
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
using vorn::commands::web::strip_html_tags;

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

// Half the page blanks, a kept attribute, the other half tabs.
std::string blanks_around_attribute(std::size_t size) {
  return std::string(size / 2, ' ') + "data-cortesa=\"k\"" + std::string(size / 2, '\t') + "role=\"doc-note\">";
}

void BM_CleanBlanks(benchmark::State& st) {
  const std::string page = blanks_around_attribute(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(clean_html_for_reading(page));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_StripTags(benchmark::State& st) {
  const std::string page(static_cast<std::size_t>(st.range(0)), '<');
  for (auto _ : st) benchmark::DoNotOptimize(strip_html_tags(page));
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
    for (const char* family : {"BM_CleanBlanks", "BM_StripTags"}) {
      std::printf("\n%-16s", family);
      double base = 0;
      for (std::int64_t size : kSizes) {
        auto t = times_.find(std::string(family) + "/" + std::to_string(size));
        if (t == times_.end() || t->second <= 0) continue;
        const double per_byte = t->second / static_cast<double>(size);
        if (base == 0) base = per_byte;
        std::printf("  %lld: %.2f", static_cast<long long>(size), per_byte / base);
      }
    }
    std::printf("\n(ns/byte relative to the 100 KB input)\n");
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
    benchmark::RegisterBenchmark("BM_CleanBlanks", BM_CleanBlanks)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_StripTags", BM_StripTags)->Arg(size)->Unit(benchmark::kMillisecond);
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
