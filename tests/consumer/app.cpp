// SPDX-License-Identifier: MIT
// Two threads start together from a PeriodicBarrier; both must be handed
// one instant. Exits 0 if they were.
#include <pacelle.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

PeriodicBarrier barrier(2);
timespec got[2];

void* worker(void* arg) {
  barrier.wait(static_cast<timespec*>(arg));
  return nullptr;
}

}  // namespace

int main() {
  alarm(60);  // a watchdog: a broken barrier must not hang the check
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    if (pthread_create(&threads[i], nullptr, worker, &got[i]) != 0) return 2;
  }
  barrier.start();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  const bool same =
      got[0].tv_sec == got[1].tv_sec && got[0].tv_nsec == got[1].tv_nsec;
  std::printf("thread 0 at %lld.%09ld, thread 1 at %lld.%09ld: %s\n",
              static_cast<long long>(got[0].tv_sec), got[0].tv_nsec,
              static_cast<long long>(got[1].tv_sec), got[1].tv_nsec,
              same ? "one instant" : "DIFFERENT");
  return same && got[0].tv_sec != 0 ? 0 : 1;
}
