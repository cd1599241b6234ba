// SPDX-License-Identifier: MIT
// Wake-up latency from inside, built from the project's PeriodicBarrier and
// time helpers: rotamo's three periods (300, 200, 100 ms), released from one
// barrier; after every absolute sleep each thread reads CLOCK_REALTIME and
// records actual minus planned. No busy work and no output during the run,
// as in cyclictest.
//
// Usage: wakeup SECONDS. Prints "skew <ns>" (spread of the three first
// activations), then one "<thread> <latency ns>" line per wake-up.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pacelle.h"
#include "time_utils.h"

namespace {

constexpr int kThreads = 3;
constexpr int kPeriodUs[kThreads] = {300000, 200000, 100000};

PeriodicBarrier barrier(kThreads);
int64_t run_ns = 0;

struct Thread {
  int id = 0;
  int64_t first_ns = 0;  // first activation, read after the release
  std::vector<int64_t> lat_ns;
};

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * NSEC_PER_SEC + t.tv_nsec;
}

void* body(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  timespec t;
  barrier.wait(&t);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  self->first_ns = ns_of(now);
  const int64_t end = ns_of(t) + run_ns;
  for (;;) {
    timespec_add_us(&t, kPeriodUs[self->id]);
    if (ns_of(t) > end) break;
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr);
    clock_gettime(CLOCK_REALTIME, &now);
    self->lat_ns.push_back(ns_of(now) - ns_of(t));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 5.0;
  run_ns = static_cast<int64_t>(seconds * 1e9);
  Thread threads[kThreads];
  pthread_t handles[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i].id = i;
    threads[i].lat_ns.reserve(
        static_cast<size_t>(seconds * 1e6 / kPeriodUs[i]) + 16);
    pthread_create(&handles[i], nullptr, body, &threads[i]);
  }
  barrier.start();
  for (pthread_t h : handles) pthread_join(h, nullptr);

  int64_t lo = threads[0].first_ns, hi = lo;
  for (const Thread& th : threads) {
    lo = std::min(lo, th.first_ns);
    hi = std::max(hi, th.first_ns);
  }
  std::printf("skew %lld\n", static_cast<long long>(hi - lo));
  for (const Thread& th : threads) {
    for (int64_t l : th.lat_ns) {
      std::printf("%d %lld\n", th.id, static_cast<long long>(l));
    }
  }
  return 0;
}
