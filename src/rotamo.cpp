// rotamo: three periodic POSIX threads started together at one barrier.
//
// Commands on standard input: "s" releases the threads, "q" ends the program.
// Every job writes "TH <id> activated at time <us>" to standard output, where
// <us> is the sub-second part, in microseconds, of the job's planned instant.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pacelle.h"
#include "time_utils.h"

struct ThreadParams {
  int id;           // thread index, printed in every activation line
  int period_us;    // added to the planned instant after every job
  int waste_loops;  // busy work per job, handed to waste()
};

// The start barrier of the three periodic threads; it lives until the
// process ends.
PeriodicBarrier pb(3);

void waste(int loops);
void* thread_code(void* arg);

namespace {

constexpr int kThreads = 3;
constexpr int kBasePriority = 10;  // thread i stores priority 10 + i

// The task set: the shorter the period, the higher the stored priority.
constexpr ThreadParams kTaskTable[kThreads] = {
    {0, 300000, 300000},
    {1, 200000, 200000},
    {2, 100000, 100000},
};

// Read by the threads at every job until the process has ended, which is
// after main has returned: hence static storage, not main's frame.
ThreadParams params[kThreads];

}  // namespace

// Burns processor time in proportion to `loops`; a count of zero or less does
// nothing. The empty asm takes the accumulator as an operand on every round,
// so no optimisation level can fold or drop the multiplications.
void waste(int loops) {
  uint32_t acc = 13;
  for (int i = 0; i < loops; ++i) {
    acc *= 17u;
    __asm__ volatile("" : "+r"(acc));
  }
}

// Start routine of every periodic thread: `arg` is its ThreadParams. Waits at
// pb for the common start instant, then runs one job per period: job k is
// planned at start + k * period_us and reached by an absolute sleep. The plan
// only ever advances by the period, so a late job is followed at once by the
// next until the thread has caught up, and no job is skipped.
void* thread_code(void* arg) {
  const ThreadParams* p = static_cast<const ThreadParams*>(arg);
  timespec t;
  pb.wait(&t);
  for (;;) {
    std::printf("TH %d activated at time %ld\n", p->id,
                static_cast<long>(t.tv_nsec / NSEC_PER_USEC));
    waste(p->waste_loops);
    timespec_add_us(&t, p->period_us);
    // An interrupted sleep would run the next job early: sleep again.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) ==
           EINTR) {
    }
  }
}

int main() {
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param param{};
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    params[i] = kTaskTable[i];
    // Stored only: the inherit-scheduler setting stays at its default, so
    // each thread inherits the policy and priority of the process.
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    param.sched_priority = kBasePriority + i;
    pthread_attr_setschedparam(&attr, &param);
    const int rc = pthread_create(&threads[i], &attr, thread_code, &params[i]);
    if (rc != 0) {
      // The threads created so far are running: use the reentrant form.
      char why[128];
      std::fprintf(stderr, "rotamo: cannot create thread %d: %s\n", i,
                   strerror_r(rc, why, sizeof why));
      return 1;
    }
  }
  pthread_attr_destroy(&attr);

  for (;;) {
    const int c = std::getchar();
    if (c == EOF || c == 'q') {
      // Holding the stream's lock keeps every printing thread out of stdout
      // while the process exit writes out what is buffered, so no line is
      // cut. The exit's flush does not take the lock; the threads end with
      // the process.
      flockfile(stdout);
      return 0;
    }
    if (c == 's') pb.start();
  }
}
