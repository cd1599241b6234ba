// SPDX-License-Identifier: MIT
// Arithmetic on POSIX time values (struct timespec).
//
// A normalised timespec keeps tv_nsec within [0, NSEC_PER_SEC); the sign of
// the value is carried by tv_sec, so -1.5 s is {-2, 500000000}.
//
// The helpers have C linkage: they link under their plain names
// timespec_add_us, timespec_cmp and timespec_sub. They keep no state and take
// no lock; any number of threads may call them at once on distinct records.
#ifndef ROTAMO_TIME_UTILS_H
#define ROTAMO_TIME_UTILS_H

#include <time.h>

inline constexpr long NSEC_PER_USEC = 1000L;
inline constexpr long USEC_PER_SEC = 1000000L;
inline constexpr long NSEC_PER_SEC = 1000000000L;

extern "C" {

// Results: every helper that stores a timespec computes the exact instant
// first, from any tv_sec and any tv_nsec of its operands (tv_nsec need not be
// in range: {0, 2500000000} is 2.5 s), and stores that instant normalised.
// An instant beyond the range of time_t saturates at the latest
// ({TIME_MAX, NSEC_PER_SEC - 1}) or the earliest ({TIME_MIN, 0}) that a
// normalised timespec can hold.

// Adds `us` microseconds, any int amount, negative ones too, to *t in place.
void timespec_add_us(timespec* t, int us);

// Three-way comparison: 1 if *x is later than *y, -1 if earlier, 0 if equal.
// Compares tv_sec first and then tv_nsec, field by field, without
// normalising: pass normalised values for a comparison of instants.
int timespec_cmp(const timespec* x, const timespec* y);

// Stores *x - *y in *res, as stated under "Results" above, and returns 1.
// `res` may be the same record as `x` or `y`.
int timespec_sub(timespec* res, const timespec* x, const timespec* y);

}  // extern "C"

#endif  // ROTAMO_TIME_UTILS_H
