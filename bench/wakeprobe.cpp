// SPDX-License-Identifier: MIT
// Wake-up probe, preloaded into a program (LD_PRELOAD) by bench/run: every
// absolute clock_nanosleep on CLOCK_REALTIME is followed by a read of that
// clock, and the lateness (actual minus requested wake-up) is kept. At exit
// the samples go to the file named by ROTAMO_WAKE_LOG, one line each:
// "<tid> <requested ns> <late ns>". The program itself is not rebuilt, so
// the figure is that of the very binary under test.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Sample {
  long tid;
  int64_t requested_ns;
  int64_t late_ns;
};

constexpr size_t kMax = 1 << 18;
Sample samples[kMax];
std::atomic<size_t> count{0};

int64_t ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

__attribute__((destructor)) void dump() {
  const char* path = std::getenv("ROTAMO_WAKE_LOG");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  const size_t n = std::min(count.load(), kMax);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(f, "%ld %lld %lld\n", samples[i].tid,
                 static_cast<long long>(samples[i].requested_ns),
                 static_cast<long long>(samples[i].late_ns));
  }
  std::fclose(f);
}

}  // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags,
                               const timespec* request, timespec* remain) {
  using Sleep = int (*)(clockid_t, int, const timespec*, timespec*);
  static const auto real =
      reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  const int rc = real(clock, flags, request, remain);
  if (rc == 0 && clock == CLOCK_REALTIME && (flags & TIMER_ABSTIME) != 0) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const size_t i = count.fetch_add(1);
    if (i < kMax) {
      samples[i] = {static_cast<long>(syscall(SYS_gettid)), ns(*request),
                    ns(now) - ns(*request)};
    }
  }
  return rc;
}
