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

// Adds `us` microseconds to *t in place. Any int amount is allowed, negative
// ones too; the result is exact and normalised. An input whose tv_nsec is out
// of range is normalised as part of the sum. A result beyond the range of
// time_t saturates at the latest or earliest representable instant.
void timespec_add_us(timespec* t, int us);

// Three-way comparison: 1 if *x is later than *y, -1 if earlier, 0 if equal.
// Compares tv_sec first and then tv_nsec, field by field, without
// normalising: pass normalised values for a comparison of instants.
int timespec_cmp(const timespec* x, const timespec* y);

// Stores *x - *y, normalised, in *res and returns 1. `res` may be the same
// record as `x` or `y`. Operands out of range are normalised first; a
// difference beyond the range of time_t saturates as timespec_add_us does.
int timespec_sub(timespec* res, const timespec* x, const timespec* y);

}  // extern "C"

#endif  // ROTAMO_TIME_UTILS_H
