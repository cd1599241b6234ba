// SPDX-License-Identifier: MIT
#include "time_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>

namespace {

constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
constexpr time_t kTimeMin = std::numeric_limits<time_t>::min();

timespec ts(time_t sec, long nsec) {
  timespec t{};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

// The normalised {sec, nsec}, or the latest timespec where sec is beyond
// time_t (as where time_t has 32 bits).
timespec seconds_and(int64_t sec, long nsec) {
  if (sec > kTimeMax) return ts(kTimeMax, 999999999);
  return ts(static_cast<time_t>(sec), nsec);
}

constexpr int64_t kNsec64 = 1000000000;

bool same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// gtest prints this in failure messages.
std::ostream& operator<<(std::ostream& os, const timespec& t) {
  return os << "{" << t.tv_sec << " s, " << t.tv_nsec << " ns}";
}

namespace {

struct AddCase {
  timespec in;
  int us;
  timespec want;
};

TEST(TimespecAddUs, AdvancesExactlyAndNormalises) {
  const AddCase cases[] = {
      // Inside the range of normalised inputs and 0..1000000 us.
      {ts(0, 700000000), 300000, ts(1, 0)},  // lands on a second
      {ts(5, 999999999), 1, ts(6, 999)},
      {ts(7, 123456789), 0, ts(7, 123456789)},        // zero: unchanged
      {ts(3, 999999999), 1000000, ts(4, 999999999)},  // a full second
      {ts(10, 0), 100000, ts(10, 100000000)},
      {ts(10, 900000000), 300000, ts(11, 200000000)},
      // The last carry that fits, and the first amount past a second.
      {ts(kTimeMax - 1, 999999999), 1, ts(kTimeMax, 999)},
      {ts(3, 999999999), 1000001, ts(5, 999)},
      // Beyond it: exact with a full carry or borrow.
      {ts(1, 0), 2500000, ts(3, 500000000)},
      {ts(1, 0), 2147484, ts(3, 147484000)},  // 32-bit product would overflow
      {ts(0, 0), INT_MAX, ts(2147, 483647000)},
      {ts(0, 0), INT_MIN, ts(-2148, 516352000)},
      {ts(2, 100000000), -1, ts(2, 99999000)},
      {ts(2, 0), -1, ts(1, 999999000)},         // borrow
      {ts(2, 0), -2500000, ts(-1, 500000000)},  // negative result
      {ts(-1, 500000000), 500000, ts(0, 0)},
      // Nanoseconds out of range count as what they are: the exact sum is
      // normalised, or saturated only where it leaves time_t.
      {ts(0, 2000000000L), 0, ts(2, 0)},
      {ts(0, 1000000000L), 1000000, ts(2, 0)},  // one past the last in range
      {ts(0, -1), 0, ts(-1, 999999999)},
      {ts(kTimeMax, 1500000000L), -1000000, ts(kTimeMax, 500000000)},
      {ts(kTimeMin, -1), 1, ts(kTimeMin, 999)},
      {ts(kTimeMax, 1500000000L), 0, ts(kTimeMax, 999999999)},  // saturates
      // LONG_MIN ns is -9223372036.85 s where long has 64 bits (saturates),
      // -2.147483648 s where it has 32 (plus 2147.483647 s: 2145.336163352).
      {ts(kTimeMin, LONG_MIN), INT_MAX,
       sizeof(long) == 8 ? ts(kTimeMin, 0) : ts(kTimeMin + 2145, 336163352)},
      {ts(0, LONG_MIN), 0,
       seconds_and(LONG_MIN / NSEC_PER_SEC - 1,
                   LONG_MIN % NSEC_PER_SEC + NSEC_PER_SEC)},
  };
  for (const AddCase& c : cases) {
    timespec t = c.in;
    timespec_add_us(&t, c.us);
    EXPECT_TRUE(same(t, c.want))
        << c.in << " + " << c.us << " us gave " << t << ", want " << c.want;
  }
}

TEST(TimespecAddUs, RepeatedPeriodsDoNotDrift) {
  // A thousand periods of 300000 us from an odd origin land exactly on
  // origin + 300 s.
  timespec t = ts(1700000000, 987654321);
  for (int k = 0; k < 1000; ++k) {
    const time_t before = t.tv_sec;
    timespec_add_us(&t, 300000);
    ASSERT_LE(t.tv_sec - before, 1);  // at most one carry per period
  }
  EXPECT_TRUE(same(t, ts(1700000300, 987654321))) << t;
}

TEST(TimespecAddUs, SaturatesAtTheLimitsOfTimeT) {
  timespec t = ts(kTimeMax, 999999999);
  timespec_add_us(&t, 1);
  EXPECT_TRUE(same(t, ts(kTimeMax, 999999999))) << t;
  t = ts(kTimeMin, 0);
  timespec_add_us(&t, -1);
  EXPECT_TRUE(same(t, ts(kTimeMin, 0))) << t;
  t = ts(kTimeMax, 0);
  timespec_add_us(&t, 999999);  // still representable
  EXPECT_TRUE(same(t, ts(kTimeMax, 999999000))) << t;
}

struct SubCase {
  timespec x;
  timespec y;
  timespec want;
};

TEST(TimespecSub, GivesTheNormalisedDifference) {
  const SubCase cases[] = {
      {ts(3, 200000000), ts(1, 500000000), ts(1, 700000000)},
      {ts(1, 0), ts(2, 500000000), ts(-2, 500000000)},  // -1.5 s
      {ts(4, 250000000), ts(4, 250000000), ts(0, 0)},
      {ts(-5, 0), ts(3, 0), ts(-8, 0)},
      {ts(0, 0), ts(0, 999999999), ts(-1, 1)},
      {ts(2, 0), ts(1, 999999999), ts(0, 1)},
      {ts(1700000000, 5), ts(-1700000000, 6),
       seconds_and(3399999999, 999999999)},
      // Out-of-range nanoseconds: the exact difference, normalised.
      {ts(1, 1500000000), ts(2, 0), ts(0, 500000000)},
      {ts(kTimeMax, 2000000000L), ts(kTimeMax, 1000000000L), ts(1, 0)},
      {ts(kTimeMax, -1), ts(1, -2), ts(kTimeMax - 1, 1)},
      {ts(kTimeMax, -1), ts(-1, -2), ts(kTimeMax, 999999999)},  // saturates
      {ts(0, LONG_MAX), ts(0, LONG_MIN),  // 2^64 - 1 ns, or 2^32 - 1 ns
       sizeof(long) == 8 ? seconds_and(18446744073, 709551615)
                         : seconds_and(4, 294967295)},
      // Differences beyond time_t saturate.
      {ts(kTimeMax, 0), ts(-1, 0), ts(kTimeMax, 999999999)},
      {ts(kTimeMin, 0), ts(1, 0), ts(kTimeMin, 0)},
      {ts(kTimeMin, 0), ts(0, 1), ts(kTimeMin, 0)},
      // Where the common case hands over: seconds below 0, and the
      // differences and borrows at the ends of time_t.
      {ts(0, 0), ts(kTimeMax, 1), ts(kTimeMin, 999999999)},
      {ts(-1, 0), ts(0, 1), ts(-2, 999999999)},
      {ts(kTimeMax - 1, 0), ts(-1, 0), ts(kTimeMax, 0)},
      {ts(kTimeMin + 1, 0), ts(0, 1), ts(kTimeMin, 999999999)},
      {ts(-1, 0), ts(kTimeMax, 0), ts(kTimeMin, 0)},
  };
  for (const SubCase& c : cases) {
    timespec res = ts(99, 99);
    EXPECT_EQ(timespec_sub(&res, &c.x, &c.y), 1);
    EXPECT_TRUE(same(res, c.want))
        << c.x << " - " << c.y << " gave " << res << ", want " << c.want;
  }
}

TEST(TimespecSub, ResultMayBeEitherOperand) {
  for (const SubCase& c :
       {SubCase{ts(0, 0), ts(0, 999999999), ts(-1, 1)},
        SubCase{ts(3, 200000000), ts(1, 500000000), ts(1, 700000000)}}) {
    timespec x = c.x;
    EXPECT_EQ(timespec_sub(&x, &x, &c.y), 1);
    EXPECT_TRUE(same(x, c.want)) << "res == x: " << x;
    timespec y = c.y;
    EXPECT_EQ(timespec_sub(&y, &c.x, &y), 1);
    EXPECT_TRUE(same(y, c.want)) << "res == y: " << y;
  }
  timespec z = ts(8, 123);
  timespec_sub(&z, &z, &z);
  EXPECT_TRUE(same(z, ts(0, 0))) << z;
}

struct CmpCase {
  timespec x;
  timespec y;
  int want;
};

TEST(TimespecCmp, OrdersFieldByField) {
  const CmpCase cases[] = {
      {ts(1, 5), ts(1, 5), 0},
      {ts(1, 999999999), ts(2, 0), -1},
      {ts(2, 0), ts(1, 999999999), 1},
      {ts(7, 10), ts(7, 20), -1},  // equal seconds: nanoseconds decide
      {ts(7, 20), ts(7, 10), 1},
      {ts(-1, 0), ts(1, 0), -1},
      {ts(-1, 999999999), ts(0, 0), -1},
      // Not normalised first: 1 s + 1.5 s worth of ns still counts as 1 s.
      {ts(1, 1500000000), ts(2, 0), -1},
      {ts(kTimeMin, 0), ts(kTimeMax, 999999999), -1},
  };
  for (const CmpCase& c : cases) {
    EXPECT_EQ(timespec_cmp(&c.x, &c.y), c.want) << c.x << " vs " << c.y;
    EXPECT_EQ(timespec_cmp(&c.y, &c.x), -c.want) << c.y << " vs " << c.x;
  }
}

// Differential checks against exact arithmetic on a 128-bit two's
// complement integer built here from two 64-bit halves, so that the checks
// run alike on targets with and without a 128-bit type. It computes the
// exact value in a way of its own: products and quotients by 32-bit limbs.
struct Wide {
  uint64_t hi = 0, lo = 0;

  static Wide of(int64_t v) {
    return {v < 0 ? ~uint64_t{0} : 0, static_cast<uint64_t>(v)};
  }
  bool negative() const { return (hi >> 63) != 0; }
  friend Wide operator+(Wide a, Wide b) {
    Wide r{a.hi + b.hi, a.lo + b.lo};
    r.hi += r.lo < a.lo ? 1 : 0;
    return r;
  }
  friend Wide operator-(Wide a) {
    Wide r{~a.hi, ~a.lo + 1};
    r.hi += r.lo == 0 ? 1 : 0;
    return r;
  }
  friend Wide operator-(Wide a, Wide b) { return a + -b; }
  // Values here stay far below 2^127, so the difference never overflows.
  friend bool operator<(Wide a, Wide b) { return (a - b).negative(); }
  friend bool operator>(Wide a, Wide b) { return b < a; }
  int sign() const { return negative() ? -1 : (hi | lo) != 0 ? 1 : 0; }
};

constexpr uint64_t kNsec = 1000000000;  // the test's own, not the unit's

// v * 10^9, exactly, for any 64-bit v.
Wide times_1e9(int64_t v) {
  const uint64_t m =
      v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const uint64_t low = (m & 0xffffffff) * kNsec;  // each below 2^62
  const uint64_t high = (m >> 32) * kNsec;
  const Wide r = Wide{high >> 32, high << 32} + Wide{0, low};
  return v < 0 ? -r : r;
}

Wide exact_ns(const timespec& t) {
  return times_1e9(t.tv_sec) + Wide::of(t.tv_nsec);
}

// The normalised timespec of an exact value, saturated at time_t's limits.
timespec expected(Wide ns) {
  const Wide lo = times_1e9(kTimeMin);
  const Wide hi = times_1e9(kTimeMax) + Wide::of(kNsec - 1);
  if (ns < lo) ns = lo;
  if (ns > hi) ns = hi;
  // |ns| divided by 10^9 limb by limb, from the top 32 bits down.
  const Wide mag = ns.negative() ? -ns : ns;
  const uint64_t limbs[4] = {mag.hi >> 32, mag.hi & 0xffffffff, mag.lo >> 32,
                             mag.lo & 0xffffffff};
  uint64_t quotient = 0;  // fits: |ns| / 10^9 is within time_t here
  uint64_t rem = 0;
  for (const uint64_t limb : limbs) {
    const uint64_t cur = rem << 32 | limb;  // rem < 2^30
    quotient = quotient << 32 | cur / kNsec;
    rem = cur % kNsec;
  }
  // Below zero: the floor, by unsigned arithmetic (the magnitude may be
  // 2^63 seconds), then the two's complement of the seconds.
  if (ns.negative()) {
    if (rem != 0) {
      rem = kNsec - rem;
      ++quotient;
    }
    quotient = 0 - quotient;
  }
  const auto sec = static_cast<int64_t>(quotient);
  const auto nsec = static_cast<int64_t>(rem);
  return ts(static_cast<time_t>(sec), static_cast<long>(nsec));
}

class Inputs {
 public:
  Inputs() : rng_(0x5eedULL) {}

  // Seconds near zero, far from it, and near both limits of time_t.
  time_t seconds() {
    switch (pick(0, 3)) {
      case 0:
        return pick(-5, 5);
      case 1:
        return static_cast<time_t>(rng_());
      case 2:
        return kTimeMax - pick(0, 3000);
      default:
        return kTimeMin + pick(0, 3000);
    }
  }
  long nanoseconds() { return pick(0, NSEC_PER_SEC - 1); }
  timespec normalised() { return ts(seconds(), nanoseconds()); }
  // Any tv_nsec: in range, a few seconds out of it, or anywhere in long.
  timespec any() {
    switch (pick(0, 3)) {
      case 0:
        return normalised();
      case 1:
        return ts(seconds(), static_cast<long>(pick(
                                 std::max<int64_t>(LONG_MIN, -5 * kNsec64),
                                 std::min<int64_t>(LONG_MAX, 5 * kNsec64))));
      case 2:
        return ts(seconds(), static_cast<long>(rng_()));
      default:
        return ts(seconds(), pick(0, 1) != 0 ? LONG_MAX - pick(0, 10)
                                             : LONG_MIN + pick(0, 10));
    }
  }
  // The whole int range, with its edges and small amounts weighted up.
  int amount() {
    switch (pick(0, 3)) {
      case 0:
        return static_cast<int>(pick(INT_MIN, INT_MAX));
      case 1:
        return static_cast<int>(pick(-2000000, 2000000));
      case 2:
        return static_cast<int>(pick(0, 1) != 0 ? INT_MAX - pick(0, 10)
                                                : INT_MIN + pick(0, 10));
      default:
        return static_cast<int>(pick(0, 1000000));
    }
  }

 private:
  int64_t pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  std::mt19937_64 rng_;
};

bool is_normalised(const timespec& t) {
  return t.tv_nsec >= 0 && t.tv_nsec < NSEC_PER_SEC;
}

constexpr int kInputs = 1000000;

// timespec_add_us(t0, us) against exact arithmetic.
testing::AssertionResult adds_exactly(const timespec& t0, int us) {
  timespec t = t0;
  timespec_add_us(&t, us);
  const timespec want =
      expected(exact_ns(t0) + Wide::of(int64_t{us} * NSEC_PER_USEC));
  if (is_normalised(t) && same(t, want)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << t0 << " + " << us << " us gave " << t << ", want " << want;
}

// timespec_sub(x, y) against exact arithmetic, into a record of its own.
testing::AssertionResult subtracts_exactly(const timespec& x,
                                           const timespec& y) {
  const timespec want = expected(exact_ns(x) - exact_ns(y));
  timespec res;
  if (timespec_sub(&res, &x, &y) != 1) {
    return testing::AssertionFailure() << "timespec_sub did not return 1";
  }
  if (same(res, want)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << x << " - " << y << " gave " << res << ", want " << want;
}

TEST(TimespecDifferential, AddUsMatchesExactArithmetic) {
  Inputs in;
  for (int i = 0; i < kInputs; ++i) {
    const timespec t0 = in.normalised();
    ASSERT_TRUE(adds_exactly(t0, in.amount()));
  }
}

// Operands whose tv_nsec is anywhere in long: the exact result, normalised
// or saturated.
TEST(TimespecDifferential, AnyNanosecondsGiveTheExactInstant) {
  Inputs in;
  for (int i = 0; i < kInputs; ++i) {
    const timespec t0 = in.any();
    ASSERT_TRUE(adds_exactly(t0, in.amount()));
    const timespec x = in.any();
    timespec y = in.any();
    if (i % 2 != 0) y.tv_sec = x.tv_sec;
    ASSERT_TRUE(subtracts_exactly(x, y));
  }
}

TEST(TimespecDifferential, SubAndCmpMatchExactArithmetic) {
  Inputs in;
  for (int i = 0; i < kInputs; ++i) {
    const timespec x = in.normalised();
    // Half of the pairs are close together, so that cmp sees equal seconds.
    timespec y = in.normalised();
    if (i % 2 != 0) y.tv_sec = x.tv_sec;
    if (i % 7 == 0) y = x;
    const Wide diff = exact_ns(x) - exact_ns(y);
    const timespec want = expected(diff);

    ASSERT_TRUE(subtracts_exactly(x, y));
    timespec rx = x;  // result into the first operand
    timespec_sub(&rx, &rx, &y);
    ASSERT_TRUE(same(rx, want)) << "res == x: " << x << " - " << y;
    timespec ry = y;  // result into the second operand
    timespec_sub(&ry, &x, &ry);
    ASSERT_TRUE(same(ry, want)) << "res == y: " << x << " - " << y;

    ASSERT_EQ(timespec_cmp(&x, &y), diff.sign()) << x << " vs " << y;
  }
}

}  // namespace
