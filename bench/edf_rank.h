// SPDX-License-Identifier: MIT
// Earliest deadline first by fixed priorities, for bench/taskrun: the
// SCHED_FIFO priorities that rank tasks by the absolute deadline of each
// one's pending job, the earliest the highest.
#ifndef ROTAMO_BENCH_EDF_RANK_H_
#define ROTAMO_BENCH_EDF_RANK_H_

#include <cstdint>

// Fills priority[i] for the n tasks whose pending jobs are due at
// deadline[i] (any one clock, ns): base + n − 1 for the earliest deadline,
// base for the latest; of two tasks due at one instant the one given first
// ranks higher. Every priority differs.
inline void edf_priorities(const int64_t* deadline, int n, int base,
                           int* priority) {
  for (int i = 0; i < n; ++i) {
    int below = 0;  // the tasks that rank below task i
    for (int j = 0; j < n; ++j) {
      if (deadline[j] > deadline[i] || (deadline[j] == deadline[i] && j > i)) {
        ++below;
      }
    }
    priority[i] = base + below;
  }
}

#endif  // ROTAMO_BENCH_EDF_RANK_H_
