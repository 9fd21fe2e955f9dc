// The formatter behind the loading label and LoadDllRefType.Format: the label's "{0}" with a
// whole number (every frame), a number with a standard and with a custom format, against
// fmt's own formatting of the same values into a reused buffer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "hotlaunch/platform/format.h"

namespace {

void BM_LabelPercent(benchmark::State& state) {
  std::string out;
  int64_t percent = 0;
  for (auto _ : state) {
    hotlaunch::platform::FormatInto(out, "启动中{0}%", percent);
    benchmark::DoNotOptimize(out.data());
    percent = (percent + 1) % 101;
  }
}
BENCHMARK(BM_LabelPercent);

void BM_LabelPercentFmtPeer(benchmark::State& state) {
  std::string out;
  int64_t percent = 0;
  for (auto _ : state) {
    out.clear();
    fmt::format_to(std::back_inserter(out), fmt::runtime("启动中{}%"), percent);
    benchmark::DoNotOptimize(out.data());
    percent = (percent + 1) % 101;
  }
}
BENCHMARK(BM_LabelPercentFmtPeer);

void BM_StandardN2(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    hotlaunch::platform::FormatInto(out, "{0:N2}", 1234567.891);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StandardN2);

void BM_CustomGrouped(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    hotlaunch::platform::FormatInto(out, "{0:#,##0.00}", 1234567.891);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CustomGrouped);

void BM_FixedFmtPeer(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fmt::format_to(std::back_inserter(out), fmt::runtime("{:.2f}"), 1234567.891);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FixedFmtPeer);

}  // namespace

BENCHMARK_MAIN();
