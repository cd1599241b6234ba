// SPDX-License-Identifier: MIT
#include "edf_rank.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<int> ranked(const std::vector<int64_t>& due, int base = 10) {
  std::vector<int> priority(due.size());
  edf_priorities(due.data(), static_cast<int>(due.size()), base,
                 priority.data());
  return priority;
}

TEST(EdfRank, TheEarliestDeadlineRanksHighest) {
  struct Case {
    std::vector<int64_t> due;
    std::vector<int> priority;
  } cases[] = {
      {{50, 70}, {11, 10}},   // released together: the shorter first
      {{100, 70}, {10, 11}},  // task 0's job done: task 1's is earlier
      {{70, 70}, {11, 10}},   // one instant: the task given first
      {{140, 140, 70}, {11, 10, 12}},
      {{-5, 3, 0}, {12, 10, 11}},  // any clock, negatives too
      {{7}, {10}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranked(c.due), c.priority);
}

// One CPU, preemptive, each job released at k·T and due at (k + 1)·T; the
// job that runs in each µs is the released one of the highest priority:
// ranked by edf_priorities at every job's end, or fixed by period (rm).
// Returns the jobs that finished after their deadline over `horizon`.
int misses(const std::vector<int64_t>& c, const std::vector<int64_t>& t,
           bool edf, int64_t horizon) {
  const int n = static_cast<int>(c.size());
  std::vector<int64_t> left(n, 0), due(n);
  for (int i = 0; i < n; ++i) due[i] = t[i];
  std::vector<int> priority(n);
  const auto rerank = [&] {
    if (edf) {
      edf_priorities(due.data(), n, 10, priority.data());
    } else {
      for (int i = 0; i < n; ++i) {
        priority[i] = 0;
        for (int j = 0; j < n; ++j)
          priority[i] += (t[j] > t[i] || (t[j] == t[i] && j > i)) ? 1 : 0;
      }
    }
  };
  rerank();
  int missed = 0;
  for (int64_t now = 0; now < horizon; ++now) {
    for (int i = 0; i < n; ++i) {
      if (now % t[i] == 0) {
        if (left[i] > 0) ++missed;  // the previous job is still running
        left[i] = c[i];
      }
    }
    int run = -1;
    for (int i = 0; i < n; ++i) {
      if (left[i] > 0 && (run < 0 || priority[i] > priority[run])) run = i;
    }
    if (run < 0) continue;
    if (--left[run] == 0) {
      due[run] += t[run];  // the next job's deadline
      rerank();
    }
  }
  return missed;
}

constexpr int64_t kHorizon = 1750;  // five hyperperiods of the sets below, ms

TEST(EdfRank, SchedulesWhatRateMonotonicPrioritiesCannot) {
  // C/T = 20/50 and 40/70 ms, U = 0.971.
  const std::vector<int64_t> c{20, 40}, t{50, 70};
  EXPECT_EQ(misses(c, t, true, kHorizon), 0);
  EXPECT_GT(misses(c, t, false, kHorizon), 0);
  // Fully loaded (U = 1): still none missed under EDF.
  EXPECT_EQ(misses({25, 35}, {50, 70}, true, kHorizon), 0);
}

}  // namespace
