// SPDX-License-Identifier: MIT
#include "time_utils.h"

#include <cstdint>
#include <limits>

namespace {

constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();
constexpr time_t TIME_MIN = std::numeric_limits<time_t>::min();

// A normalised count of nanoseconds: 0 to NSEC_PER_SEC - 1, in one compare.
constexpr bool in_second(long ns) {
  return static_cast<unsigned long>(ns) <
         static_cast<unsigned long>(NSEC_PER_SEC);
}

// An exact instant, wider than any timespec and than the sum or difference of
// two, built from 64-bit parts alone on every target (32- or 64-bit time_t
// and long): sec_low + sec_wraps * 2^64 seconds, plus nsec nanoseconds.
struct ExactInstant {
  int64_t sec_low = 0;  // the seconds modulo 2^64, as a signed value
  int sec_wraps = 0;    // times the seconds have left the range of int64_t
  int64_t nsec = 0;     // |nsec| < 3 * NSEC_PER_SEC
};

// Moves x by `s` seconds, up if `up`, else down. The step is taken modulo
// 2^64 (well defined on unsigned values); a step that lands on the other
// side of the old value has wrapped.
void step_sec(ExactInstant* x, int64_t s, bool up) {
  const uint64_t old = static_cast<uint64_t>(x->sec_low);
  const uint64_t step = static_cast<uint64_t>(s);
  const int64_t low = static_cast<int64_t>(up ? old + step : old - step);
  const bool rises = s != 0 && up == (s > 0);
  const bool falls = s != 0 && up != (s > 0);
  if (rises && low < x->sec_low) ++x->sec_wraps;
  if (falls && low > x->sec_low) --x->sec_wraps;
  x->sec_low = low;
}

// Adds (up) or subtracts a count of nanoseconds, any long: its whole seconds
// go to the seconds, the rest (less than a second) to nsec.
void step_nsec(ExactInstant* x, long ns, bool up) {
  step_sec(x, ns / NSEC_PER_SEC, up);
  x->nsec += up ? ns % NSEC_PER_SEC : -(ns % NSEC_PER_SEC);
}

// Adds (up) or subtracts *t, any tv_sec and any tv_nsec.
void step_timespec(ExactInstant* x, const timespec* t, bool up) {
  step_sec(x, t->tv_sec, up);
  step_nsec(x, t->tv_nsec, up);
}

// The one place that normalises: stores the instant x in *ts, with tv_nsec in
// [0, NSEC_PER_SEC) and the sign carried by tv_sec. An instant beyond the
// range of time_t saturates at the latest ({TIME_MAX, NSEC_PER_SEC - 1}) or
// the earliest ({TIME_MIN, 0}).
void set_normalized(timespec* ts, ExactInstant x) {
  int64_t carry = x.nsec / NSEC_PER_SEC;
  int64_t rem = x.nsec % NSEC_PER_SEC;
  if (rem < 0) {
    rem += NSEC_PER_SEC;
    --carry;
  }
  step_sec(&x, carry, true);
  if (x.sec_wraps > 0 || (x.sec_wraps == 0 && x.sec_low > TIME_MAX)) {
    ts->tv_sec = TIME_MAX;
    ts->tv_nsec = NSEC_PER_SEC - 1;
  } else if (x.sec_wraps < 0 || x.sec_low < TIME_MIN) {
    ts->tv_sec = TIME_MIN;
    ts->tv_nsec = 0;
  } else {
    ts->tv_sec = static_cast<time_t>(x.sec_low);
    ts->tv_nsec = static_cast<long>(rem);
  }
}

// The helpers for any input, out of line so that the common case stays a
// leaf of a few instructions.
[[gnu::noinline]] void add_us_exact(timespec* t, int us) {
  ExactInstant x;
  step_timespec(&x, t, true);
  step_sec(&x, us / USEC_PER_SEC, true);
  x.nsec += static_cast<int64_t>(us % USEC_PER_SEC) * NSEC_PER_USEC;
  set_normalized(t, x);
}

[[gnu::noinline]] int sub_exact(timespec* res, const timespec* x,
                                const timespec* y) {
  ExactInstant d;
  step_timespec(&d, x, true);
  step_timespec(&d, y, false);
  set_normalized(res, d);
  return 1;
}

}  // namespace

extern "C" {

void timespec_add_us(timespec* t, int us) {
  // The common case, exact in the plain types: a normalised value, at most
  // a second to add (the sum stays below 2 * NSEC_PER_SEC, within a 32-bit
  // long), and room for the one carry.
  const long ns = t->tv_nsec;
  if (in_second(ns) && static_cast<unsigned>(us) <= USEC_PER_SEC &&
      t->tv_sec != TIME_MAX) {
    long sum = ns + us * NSEC_PER_USEC;
    if (sum >= NSEC_PER_SEC) {
      sum -= NSEC_PER_SEC;
      ++t->tv_sec;
    }
    t->tv_nsec = sum;
    return;
  }
  add_us_exact(t, us);  // a tail call: the common case needs no frame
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
  // The common case, exact in the plain types: normalised operands with
  // seconds of 0 or more (every instant since 1970), whose difference and
  // its one borrow cannot leave time_t.
  long nsec = x->tv_nsec;
  const long yn = y->tv_nsec;
  const time_t xs = x->tv_sec;
  const time_t ys = y->tv_sec;
  if (in_second(nsec) && in_second(yn) && (xs | ys) >= 0) {
    time_t sec = xs - ys;
    nsec -= yn;
    if (nsec < 0) {
      nsec += NSEC_PER_SEC;
      --sec;
    }
    res->tv_sec = sec;
    res->tv_nsec = nsec;
    return 1;
  }
  return sub_exact(res, x, y);
}

}  // extern "C"
