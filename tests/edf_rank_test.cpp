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

// When the EDF ranking is made again: taskrun's edf-dynamic ranks at every
// release and every job's end; at releases alone it lets a task that has
// just ended a job keep its rank for its next, later one.
enum class Rerank { kReleasesAndJobEnds, kReleasesOnly };

// One CPU, preemptive, each job released at k·T and due at (k + 1)·T; the
// job that runs in each µs is the released one of the highest priority:
// ranked by edf_priorities (at the instants `when` says), or fixed by
// period (rm). Returns the jobs that finished after their deadline over
// `horizon`; `out_of_order`, where given, counts the µs in which a pending
// job due earlier than the running one waited.
int misses(const std::vector<int64_t>& c, const std::vector<int64_t>& t,
           bool edf, int64_t horizon, Rerank when = Rerank::kReleasesAndJobEnds,
           int64_t* out_of_order = nullptr) {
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
  // Jobs of a task still to run, the oldest first: a late task is behind.
  std::vector<int64_t> backlog(n, 0);
  for (int64_t now = 0; now < horizon; ++now) {
    bool released = false;
    for (int i = 0; i < n; ++i) {
      if (now % t[i] == 0 && now > 0) {
        if (backlog[i] > 0) ++missed;  // the previous job is still running
        ++backlog[i];
        released = true;
      }
    }
    if (now == 0) {
      for (int i = 0; i < n; ++i) backlog[i] = 1, left[i] = c[i];
    }
    if (released && edf) rerank();
    int run = -1;
    for (int i = 0; i < n; ++i) {
      if (backlog[i] > 0 && (run < 0 || priority[i] > priority[run])) run = i;
    }
    if (run < 0) continue;
    if (out_of_order != nullptr) {
      for (int i = 0; i < n; ++i) {
        if (i != run && backlog[i] > 0 && due[i] < due[run]) ++*out_of_order;
      }
    }
    if (--left[run] == 0) {
      due[run] += t[run];  // the next job's deadline
      left[run] = c[run];
      --backlog[run];
      if (!edf || when == Rerank::kReleasesAndJobEnds) rerank();
    }
  }
  return missed;
}

constexpr int64_t kHorizon = 1750;  // five hyperperiods of the sets below, ms

TEST(EdfRank, AJobsEndRanksAgainSoThatTheEarliestDeadlineRuns) {
  // C/T = 1/3 and 3/4 ms, U = 1.083: the tasks fall behind, and a task that
  // ends a job may have its next one pending already. Ranked at releases
  // alone it keeps the rank of the deadline it has just met and runs that
  // next job before the other task's, due earlier; ranked at every job's
  // end as well, no pending job ever waits behind one due later.
  const std::vector<int64_t> c{1, 3}, t{3, 4};
  int64_t wrong_order = 0;
  misses(c, t, true, 500, Rerank::kReleasesOnly, &wrong_order);
  EXPECT_GT(wrong_order, 0);
  wrong_order = 0;
  misses(c, t, true, 500, Rerank::kReleasesAndJobEnds, &wrong_order);
  EXPECT_EQ(wrong_order, 0);
}

TEST(EdfRank, SchedulesWhatRateMonotonicPrioritiesCannot) {
  // C/T = 20/50 and 40/70 ms, U = 0.971.
  const std::vector<int64_t> c{20, 40}, t{50, 70};
  EXPECT_EQ(misses(c, t, true, kHorizon), 0);
  EXPECT_GT(misses(c, t, false, kHorizon), 0);
  // Fully loaded (U = 1): still none missed under EDF.
  EXPECT_EQ(misses({25, 35}, {50, 70}, true, kHorizon), 0);
}

}  // namespace
