// SPDX-License-Identifier: MIT
// waste(): time per iteration and its linearity in the count. Built once per
// optimisation level, each against rotamo's own unit compiled at that level
// (its main renamed), so that the loop measured is the program's.
#include <benchmark/benchmark.h>

void waste(int loops);

namespace {

void BM_Waste(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  // The benchmark's own loop: its variable is never read.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    waste(loops);
  }
  state.SetComplexityN(loops);
  state.counters["ns_per_iteration"] =
      benchmark::Counter(static_cast<double>(loops),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

BENCHMARK(BM_Waste)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
