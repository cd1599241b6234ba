// SPDX-License-Identifier: MIT
// The time helpers against the plain normalising add and subtract, on the
// in-range values every call of the periodic threads has. Neither side is
// inlined: the helpers are time_utils' own, the plain forms are compiled in
// a unit of their own (time_plain.cpp) just as the helpers are. Run with
// --benchmark_repetitions=7
// --benchmark_enable_random_interleaving=true to measure them side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "time_utils.h"

void plain_add_us(timespec* t, int us);
int plain_sub(timespec* res, const timespec* x, const timespec* y);

namespace {

constexpr std::array<int, 4> kPeriodsUs = {300000, 200000, 100000, 999999};

template <void (*Add)(timespec*, int)>
void BM_Add(benchmark::State& state) {
  timespec t{1700000000, 123456789};
  size_t i = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    Add(&t, kPeriodsUs[i++ % kPeriodsUs.size()]);
    benchmark::DoNotOptimize(t);
  }
}

template <int (*Sub)(timespec*, const timespec*, const timespec*)>
void BM_Sub(benchmark::State& state) {
  const std::array<timespec, 4> xs = {{{1700000003, 200000000},
                                       {1700000001, 999999999},
                                       {1700000000, 0},
                                       {1700000002, 500000000}}};
  const timespec y{1700000001, 500000000};
  timespec res{};
  size_t i = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    Sub(&res, &xs[i++ % xs.size()], &y);
    benchmark::DoNotOptimize(res);
  }
}

BENCHMARK(BM_Add<plain_add_us>)->Name("add/plain");
BENCHMARK(BM_Add<timespec_add_us>)->Name("add/timespec_add_us");
BENCHMARK(BM_Sub<plain_sub>)->Name("sub/plain");
BENCHMARK(BM_Sub<timespec_sub>)->Name("sub/timespec_sub");

}  // namespace

BENCHMARK_MAIN();
