// SPDX-License-Identifier: MIT
/* The time helpers called from C under their plain names, declared here as
 * a C program of a user's own would declare them. Exits 0 if every result
 * is the one expected. */
#include <stdio.h>
#include <time.h>

void timespec_add_us(struct timespec* t, int us);
int timespec_cmp(const struct timespec* x, const struct timespec* y);
int timespec_sub(struct timespec* res, const struct timespec* x,
                 const struct timespec* y);

static int failures = 0;

static void expect(const char* what, const struct timespec* got, long long sec,
                   long nsec) {
  if (got->tv_sec != sec || got->tv_nsec != nsec) {
    printf("FAIL %s: {%lld, %ld}, want {%lld, %ld}\n", what,
           (long long)got->tv_sec, got->tv_nsec, sec, nsec);
    ++failures;
  }
}

int main(void) {
  struct timespec t = {0, 700000000};
  timespec_add_us(&t, 300000);
  expect("0.7 s + 300000 us", &t, 1, 0);

  struct timespec x = {1, 0}, y = {2, 500000000}, d;
  if (timespec_sub(&d, &x, &y) != 1) ++failures;
  expect("1 s - 2.5 s", &d, -2, 500000000);

  if (timespec_cmp(&x, &y) != -1 || timespec_cmp(&y, &x) != 1 ||
      timespec_cmp(&x, &x) != 0) {
    printf("FAIL timespec_cmp\n");
    ++failures;
  }
  if (failures == 0) printf("C callers: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
