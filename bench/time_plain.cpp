// SPDX-License-Identifier: MIT
// The plain normalising add and subtract that bench/time_bench measures the
// time helpers against: no range checks, no saturation.
#include <time.h>

#include "time_utils.h"

void plain_add_us(timespec* t, int us) {
  t->tv_nsec += us * NSEC_PER_USEC;
  if (t->tv_nsec >= NSEC_PER_SEC) {
    t->tv_nsec -= NSEC_PER_SEC;
    ++t->tv_sec;
  }
}

int plain_sub(timespec* res, const timespec* x, const timespec* y) {
  res->tv_sec = x->tv_sec - y->tv_sec;
  res->tv_nsec = x->tv_nsec - y->tv_nsec;
  if (res->tv_nsec < 0) {
    res->tv_nsec += NSEC_PER_SEC;
    --res->tv_sec;
  }
  return 1;
}
