#include "time_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
constexpr time_t kTimeMin = std::numeric_limits<time_t>::min();

timespec ts(time_t sec, long nsec) {
  timespec t{};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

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
      // Beyond it: exact with a full carry or borrow.
      {ts(1, 0), 2500000, ts(3, 500000000)},
      {ts(1, 0), 2147484, ts(3, 147484000)},  // 32-bit product would overflow
      {ts(0, 0), INT_MAX, ts(2147, 483647000)},
      {ts(0, 0), INT_MIN, ts(-2148, 516352000)},
      {ts(2, 100000000), -1, ts(2, 99999000)},
      {ts(2, 0), -1, ts(1, 999999000)},         // borrow
      {ts(2, 0), -2500000, ts(-1, 500000000)},  // negative result
      {ts(-1, 500000000), 500000, ts(0, 0)},
      // Inputs whose nanoseconds are out of range are normalised too.
      {ts(0, 2500000000L), 0, ts(2, 500000000)},
      {ts(0, -1), 0, ts(-1, 999999999)},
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
      {ts(1700000000, 5), ts(-1700000000, 6), ts(3399999999, 999999999)},
      // Out-of-range nanoseconds are normalised before subtracting.
      {ts(1, 1500000000), ts(2, 0), ts(0, 500000000)},
      // Differences beyond time_t saturate.
      {ts(kTimeMax, 0), ts(-1, 0), ts(kTimeMax, 999999999)},
      {ts(kTimeMin, 0), ts(1, 0), ts(kTimeMin, 0)},
      {ts(kTimeMin, 0), ts(0, 1), ts(kTimeMin, 0)},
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

}  // namespace
