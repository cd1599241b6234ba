#include "time_utils.h"

#include <limits>

namespace {

constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();
constexpr time_t TIME_MIN = std::numeric_limits<time_t>::min();

// A count of nanoseconds wide enough for any timespec, and for the sum or
// difference of two: |tv_sec| * NSEC_PER_SEC + |tv_nsec| < 2^93.
__extension__ typedef __int128 nsec128;

nsec128 exact_ns(const timespec* t) {
  return static_cast<nsec128>(t->tv_sec) * NSEC_PER_SEC + t->tv_nsec;
}

// The one place that normalises: stores the instant `ns` nanoseconds from
// the epoch in *ts, with tv_nsec in [0, NSEC_PER_SEC) and the sign carried
// by tv_sec. An instant beyond the range of time_t saturates at the latest
// ({TIME_MAX, NSEC_PER_SEC - 1}) or the earliest ({TIME_MIN, 0}).
void set_normalized(timespec* ts, nsec128 ns) {
  constexpr nsec128 kLatest =
      static_cast<nsec128>(TIME_MAX) * NSEC_PER_SEC + (NSEC_PER_SEC - 1);
  constexpr nsec128 kEarliest = static_cast<nsec128>(TIME_MIN) * NSEC_PER_SEC;
  if (ns > kLatest) ns = kLatest;
  if (ns < kEarliest) ns = kEarliest;
  nsec128 sec = ns / NSEC_PER_SEC;
  nsec128 rem = ns % NSEC_PER_SEC;
  if (rem < 0) {
    rem += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(rem);
}

}  // namespace

extern "C" {

void timespec_add_us(timespec* t, int us) {
  set_normalized(t, exact_ns(t) + static_cast<nsec128>(us) * NSEC_PER_USEC);
}

int timespec_cmp(const timespec* x, const timespec* y) {
  if (x->tv_sec > y->tv_sec) return 1;
  if (x->tv_sec < y->tv_sec) return -1;
  if (x->tv_nsec > y->tv_nsec) return 1;
  if (x->tv_nsec == y->tv_nsec) return 0;
  return -1;
}

int timespec_sub(timespec* res, const timespec* x, const timespec* y) {
  // Both operands are read in full before *res is written, so res may alias.
  set_normalized(res, exact_ns(x) - exact_ns(y));
  return 1;
}

}  // extern "C"
