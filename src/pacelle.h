// PeriodicBarrier: a one-shot start barrier for a fixed set of periodic
// threads.
//
// Each participating thread calls wait() once and blocks. A controlling
// thread calls start(), which blocks until `threads` calls of wait() have been
// counted, then releases every thread waiting at that moment and hands each of
// them one common start instant, read from CLOCK_REALTIME at the release. The
// released threads use it as the origin of their periodic schedules.
//
// Contract:
//  - wait(t) blocks until a start() releases the calling thread, then writes
//    that start()'s instant to *t and returns. It never returns without a
//    release; wake-ups that no start() caused send the thread back to
//    waiting. *t is written once, on return; its old contents are not read.
//  - start() blocks until at least `threads` calls of wait() have been
//    counted (never, for a count of zero or less), then releases every thread
//    that is waiting, stamps the start instant and returns. It does not wait
//    for the released threads to resume: every thread released by one start()
//    receives that call's instant, even when further start() calls follow
//    before it has run again.
//  - The barrier is not re-armed: the count of arrivals is never reset, so
//    every start() after the first returns without blocking and releases
//    whichever threads have called wait() since the previous start(); they
//    receive the new instant.
//  - start() is called by one controlling thread at a time; any number of
//    threads may call wait(). The constructor must have returned before any
//    thread calls start() or wait().
//
// There is no destructor that tears the barrier down: an instance is meant to
// live, with any threads still waiting on it, until the process ends.
//
// Example:
//
//   PeriodicBarrier pb(3);  // three periodic threads
//
//   void* body(void*) {     // each of the three threads
//     timespec t;
//     pb.wait(&t);          // t: the common start instant
//     for (;;) { ...job...; advance t by the period; sleep until t; }
//   }
//
//   pb.start();             // controlling thread: release all three at once
#ifndef ROTAMO_PACELLE_H
#define ROTAMO_PACELLE_H

#include <pthread.h>
#include <time.h>

class PeriodicBarrier {
 public:
  // `threads`: the number of wait() calls that the first start() waits for.
  explicit PeriodicBarrier(int threads) noexcept;

  PeriodicBarrier(const PeriodicBarrier&) = delete;
  PeriodicBarrier& operator=(const PeriodicBarrier&) = delete;

  // Called by the controlling thread; see the contract above.
  void start();

  // Called once by each participating thread; see the contract above.
  void wait(timespec* t);

 private:
  friend struct PeriodicBarrierPeer;  // white-box access for the unit tests

  // One blocked wait() call, on its own stack. start() hands it the instant
  // and marks it released; only then may the waiting thread return.
  struct Waiter {
    timespec start_time;  // guarded by guard
    bool released;        // guarded by guard
    Waiter* next;         // guarded by guard
  };

  timespec start_time;  // guarded by guard; instant of the latest start()
  int n_threads;        // guarded by guard
  int n_arrived;        // guarded by guard; never reset
  Waiter* waiting;      // guarded by guard; wait() calls not yet released
  pthread_mutex_t guard;
  pthread_cond_t release_cond;  // broadcast by start()
  pthread_cond_t arrival_cond;  // signalled when n_arrived reaches n_threads
};

#endif  // ROTAMO_PACELLE_H
