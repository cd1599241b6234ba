#include "time_utils.h"

#include <cstdint>
#include <limits>

namespace {

constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();
constexpr time_t TIME_MIN = std::numeric_limits<time_t>::min();

void set_saturated(timespec* ts, bool later) {
  ts->tv_sec = later ? TIME_MAX : TIME_MIN;
  ts->tv_nsec = later ? NSEC_PER_SEC - 1 : 0;
}

// The one place that normalises: stores sec seconds plus nsec nanoseconds in
// *ts with tv_nsec in [0, NSEC_PER_SEC), borrowing or carrying as many whole
// seconds as nsec holds. Saturates where the seconds leave time_t.
void set_normalized(timespec* ts, time_t sec, int64_t nsec) {
  int64_t carry = nsec / NSEC_PER_SEC;
  int64_t rem = nsec % NSEC_PER_SEC;
  if (rem < 0) {
    rem += NSEC_PER_SEC;
    --carry;
  }
  time_t s;
  if (__builtin_add_overflow(sec, carry, &s)) {
    set_saturated(ts, carry > 0);
    return;
  }
  ts->tv_sec = s;
  ts->tv_nsec = static_cast<long>(rem);
}

timespec normalized(const timespec* t) {
  timespec n;
  set_normalized(&n, t->tv_sec, t->tv_nsec);
  return n;
}

}  // namespace

extern "C" {

void timespec_add_us(timespec* t, int us) {
  const timespec n = normalized(t);
  // |us| * NSEC_PER_USEC < 2.2e12: far inside 64 bits, as is the sum.
  set_normalized(t, n.tv_sec,
                 static_cast<int64_t>(n.tv_nsec) +
                     static_cast<int64_t>(us) * NSEC_PER_USEC);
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
  const timespec a = normalized(x);
  const timespec b = normalized(y);
  const int64_t nsec = static_cast<int64_t>(a.tv_nsec) - b.tv_nsec;
  time_t sec;
  if (!__builtin_sub_overflow(a.tv_sec, b.tv_sec, &sec)) {
    set_normalized(res, sec, nsec);
  } else if (a.tv_sec > b.tv_sec && nsec < 0 && sec == TIME_MIN) {
    // One past TIME_MAX seconds, less the borrow: exactly TIME_MAX.
    res->tv_sec = TIME_MAX;
    res->tv_nsec = static_cast<long>(nsec + NSEC_PER_SEC);
  } else {
    set_saturated(res, a.tv_sec > b.tv_sec);
  }
  return 1;
}

}  // extern "C"
