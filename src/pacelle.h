// SPDX-License-Identifier: MIT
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
//  - Cancellation (deferred; asynchronous cancellation is not supported).
//    wait() and start() block in condition waits, which are cancellation
//    points, and the barrier stays sound when a thread is cancelled there:
//     - A wait() cancelled before its release is withdrawn: it no longer
//       counts towards `threads`, no start() touches its memory afterwards,
//       and the mutex is released. So start() waits for `threads` wait()
//       calls that are still waiting or were released.
//     - A wait() cancelled after a start() has released it but before it
//       returns may end either way; either way the barrier stays sound.
//     - A start() cancelled while it waits for the count leaves the barrier
//       as it was before the call: no thread released, the mutex free, and a
//       later start() works.
//    The module is compiled without exceptions: its cleanups are the C
//    library's setjmp-based ones, which run even where a C library's
//    unwinder fails (glibc 2.36 on 32-bit ARM loses cleanups run by
//    unwinding when the cancellation lands in its syscall wrapper's first
//    instructions). A cancellation still unwinds through both calls to the
//    caller's frames, so neither is noexcept.
//
// There is no destructor that tears the barrier down: an instance is meant to
// live, with any threads still waiting on it, until the process ends.
//
// After fork() the barrier is not usable in the child: only the forking
// thread exists there, and the mutex and the waiters' state are the parent's.
//
// The object module pacelle.o holds the code of this class and no data of its
// own; instances are defined by the code that uses them. It needs the C
// library's threads alone, not the C++ runtime.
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

  // Called by the controlling thread; see the contract above. Not noexcept:
  // cancellation unwinds through it.
  void start();

  // Called once by each participating thread; see the contract above. Not
  // noexcept: cancellation unwinds through it.
  void wait(timespec* t);

 private:
  friend struct PeriodicBarrierPeer;  // white-box access for the unit tests

  // One blocked wait() call, on its own stack. start() hands it the instant
  // and marks it released; only then may the waiting thread return.
  struct Waiter {
    timespec start_time;       // guarded by guard
    bool released;             // guarded by guard
    bool counted;              // added one to n_arrived; set before listing
    PeriodicBarrier* barrier;  // the barrier it waits at
    Waiter* next;              // guarded by guard
  };

  // Cancellation cleanup of wait() (arg: its Waiter) and of start() (arg:
  // the barrier); each runs with guard held and releases it.
  static void withdraw(void* arg);
  static void unlock(void* arg);

  timespec start_time;  // guarded by guard; instant of the latest start()
  int n_threads;        // guarded by guard
  int n_arrived;        // guarded by guard; never reset, and lowered only by
                        // a withdrawn wait()
  Waiter* waiting;      // guarded by guard; wait() calls not yet released
  pthread_mutex_t guard;
  pthread_cond_t release_cond;  // broadcast by start()
  pthread_cond_t arrival_cond;  // signalled when n_arrived reaches n_threads
};

#endif  // ROTAMO_PACELLE_H
