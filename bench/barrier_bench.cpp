// SPDX-License-Identifier: MIT
// Release cost of PeriodicBarrier against pthread_barrier_t and
// std::barrier: n threads blocked at the barrier, one controller releases
// them and hands them one clock read. Measured per thread from the
// controller's release call to that thread's return from its wait.
//
// Counters: median_us and max_us of those latencies (medians over the
// iterations), skew_us: how far apart the threads' returns are. A median is
// the nearest rank, the lower middle of an even count, as in the bench
// tools' statistics.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "pacelle.h"

namespace {

int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec realtime() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

struct Periodic {
  explicit Periodic(int n) : b(n) {}
  timespec wait() {
    timespec t;
    b.wait(&t);
    return t;
  }
  void release() { b.start(); }
  PeriodicBarrier b;
};

struct PthreadBarrier {
  explicit PthreadBarrier(int n) {
    pthread_barrier_init(&b, nullptr, static_cast<unsigned>(n + 1));
  }
  ~PthreadBarrier() { pthread_barrier_destroy(&b); }
  timespec wait() {
    pthread_barrier_wait(&b);
    return stamp;  // written before the controller's wait
  }
  void release() {
    stamp = realtime();
    pthread_barrier_wait(&b);
  }
  pthread_barrier_t b;
  timespec stamp{};
};

struct StdBarrier {
  struct Stamp {
    StdBarrier* self;
    void operator()() noexcept { self->stamp = realtime(); }
  };
  explicit StdBarrier(int n) : b(n + 1, Stamp{this}) {}
  timespec wait() {
    b.arrive_and_wait();
    return stamp;  // written by the completion, before the release
  }
  void release() { b.arrive_and_wait(); }
  std::barrier<Stamp> b;
  timespec stamp{};
};

// The ceil(n / 2)-th smallest of a sorted, non-empty v.
double median_of_sorted(const std::vector<double>& v) {
  return v[(v.size() - 1) / 2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : median_of_sorted(v);
}

template <class Impl>
void BM_Release(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> medians, maxes, skews;
  for (auto _ : state) {
    Impl impl(n);
    std::vector<int64_t> returned(n);
    std::vector<timespec> got(n);
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        arrived.fetch_add(1);
        got[i] = impl.wait();
        returned[i] = mono_ns();
      });
    }
    while (arrived.load() < n) std::this_thread::yield();
    // Let every thread block in its wait before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t t0 = mono_ns();
    impl.release();
    for (auto& t : threads) t.join();

    std::vector<double> lat;
    lat.reserve(returned.size());
    for (int64_t r : returned) lat.push_back(static_cast<double>(r - t0) / 1e3);
    std::sort(lat.begin(), lat.end());
    medians.push_back(median_of_sorted(lat));
    maxes.push_back(lat.back());
    skews.push_back(lat.back() - lat.front());
    state.SetIterationTime(lat.back() / 1e6);
    for (const timespec& t : got) {
      if (t.tv_sec != got[0].tv_sec || t.tv_nsec != got[0].tv_nsec) {
        state.SkipWithError("threads got different instants");
      }
    }
  }
  state.counters["median_us"] = median(medians);
  state.counters["max_us"] = median(maxes);
  state.counters["skew_us"] = median(skews);
}

void Threads(benchmark::internal::Benchmark* b) {
  for (int n : {3, 8, 32, 128}) b->Arg(n);
  b->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Release<Periodic>)
    ->Name("Release/PeriodicBarrier")
    ->Apply(Threads);
BENCHMARK(BM_Release<PthreadBarrier>)
    ->Name("Release/pthread_barrier_t")
    ->Apply(Threads);
BENCHMARK(BM_Release<StdBarrier>)->Name("Release/std::barrier")->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
