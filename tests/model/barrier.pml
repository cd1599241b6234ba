/* SPDX-License-Identifier: MIT */
/* A model of PeriodicBarrier's protocol (src/pacelle.cpp), for spin.
 *
 * W threads call wait() once each; one controlling thread calls start() S
 * times, then once more after every wait() has been counted, so that no
 * thread is left waiting. The mutex and both condition variables are
 * modelled with wake-ups that no signal caused (up to SPURIOUS of them in a
 * run). Checked over every interleaving:
 *   - no wait() returns before a start(), and each gets the instant of the
 *     first start() after it was counted (the one that released it);
 *   - no start() returns before n_arrived >= n_threads;
 *   - no deadlock: every process ends (spin's invalid end states).
 * Each step of Waiter and start_once carries, as a comment, the statement
 * of src/pacelle.cpp that it models, in the order of the code.
 * With -DCANCEL=1, one wait() may be cancelled in its condition wait,
 * blocked or just woken (the cancellation takes the mutex again, then runs
 * the cleanup, withdraw()), until the controlling thread's last start();
 * a thread cancelled before its release calls wait() again as a fresh
 * thread with a node at the same place. Checked besides: start() never
 * hands an instant to a node whose thread is dead, and n_arrived always
 * counts exactly the wait() calls that are waiting or were released.
 * Build with -DW=.. -DN=.. -DS=..; -DMUTANT=1 checks a wait() that copies
 * the barrier's start_time, -DMUTANT=2 one that waits with `if`, not
 * `while`, -DMUTANT=3 a start() that waits for the count with `if`,
 * -DMUTANT=4 a withdraw() that leaves the node on the list, -DMUTANT=5 one
 * that leaves the count: all must fail.
 */
#ifndef W
#define W 3
#endif
#ifndef N
#define N 3
#endif
#ifndef S
#define S 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 2
#endif
#ifndef MUTANT
#define MUTANT 0
#endif
#ifndef CANCEL
#define CANCEL 0
#endif

#define STARTER W
#define FREE 255

/* pthread_mutex_t guard and the two pthread_cond_t */
byte guard = FREE;               /* owner, or FREE */
bool on_release[W];              /* blocked on release_cond */
bool on_arrival;                 /* the starter, blocked on arrival_cond */
bool woken[W + 1];
byte spurious = SPURIOUS;

/* PeriodicBarrier's fields; an instant is the number of its start() */
int n_arrived = 0;
byte start_time = 0;
bool listed[W];                  /* Waiter node on the `waiting` list */
bool released[W];                /* Waiter::released */
byte node_time[W];               /* Waiter::start_time */

byte cancels = CANCEL;           /* cancellations still to come */

/* observation only */
bool dead[W];                    /* cancelled, not (yet) waiting again */
byte live_counted = 0;           /* counted wait() calls not withdrawn */
bool pending = 0;                /* a cancellation whose cleanup is to run */
byte starts = 0;                 /* start() calls that have stamped */
byte counted_after[W];           /* starts done when thread i was counted */

inline lock(me) { atomic { guard == FREE -> guard = me } }
inline unlock(me) { assert(guard == me); guard = FREE }

/* pthread_cond_wait: unlock and block atomically; wake on a signal or
 * spuriously; then take the mutex again. A cancellation, blocked or just
 * woken, also returns with the mutex taken, and then runs the cleanup. */
inline wait_release(me) {
  atomic { on_release[me] = 1; woken[me] = 0; unlock(me) };
  if
  :: woken[me]
  :: atomic { spurious > 0 && on_release[me] -> spurious--; on_release[me] = 0 }
  :: atomic { cancels > 0 && on_release[me] -> cancels--; on_release[me] = 0;
              cancelled = 1; pending = 1 }
  fi;
  lock(me);
  if
  :: atomic { cancels > 0 && !cancelled -> cancels--; cancelled = 1; pending = 1 }
  :: skip
  fi
}
inline wait_arrival() {
  atomic { on_arrival = 1; woken[STARTER] = 0; unlock(STARTER) };
  if
  :: woken[STARTER]
  :: atomic { spurious > 0 && on_arrival -> spurious--; on_arrival = 0 }
  fi;
  lock(STARTER)
}
inline signal_arrival() {
  atomic { if :: on_arrival -> on_arrival = 0; woken[STARTER] = 1 :: else fi }
}
inline broadcast_release() {
  atomic {
    j = 0;
    do
    :: j < W -> if :: on_release[j] -> on_release[j] = 0; woken[j] = 1 :: else fi; j++
    :: else -> break
    od
  }
}

/* PeriodicBarrier::wait */
proctype Waiter(byte me) {
  byte got;
  bool cancelled = 0;
again:
  lock(me);
  n_arrived++;                                       /* ++n_arrived */
  if :: n_arrived == N -> signal_arrival() :: else fi;
  released[me] = 0;                                  /* Waiter self{...} */
  listed[me] = 1; dead[me] = 0;                      /* waiting = &self */
  counted_after[me] = starts; live_counted++;
#if MUTANT == 2
  if :: !released[me] -> wait_release(me) :: else fi;
#else
  do                                                 /* while (!released) */
  :: released[me] -> break
  :: else -> wait_release(me);
     if :: cancelled -> break :: else fi
  od;
#endif
  if
  :: cancelled ->                                    /* withdraw() */
     if
     :: !released[me] ->                             /* if (!released) */
#if MUTANT != 4
        listed[me] = 0;                              /* *link = self->next */
#endif
#if MUTANT != 5
        n_arrived--;                                 /* --n_arrived */
#endif
        live_counted--; dead[me] = 1; cancelled = 0; pending = 0;
        unlock(me);
        goto again                                   /* a fresh thread */
     :: else -> pending = 0; unlock(me)              /* released, then cancelled */
     fi
  :: else ->
#if MUTANT == 1
     got = start_time;                               /* *t = start_time */
#else
     got = node_time[me];                            /* *t = self.start_time */
#endif
     assert(got != 0);                   /* never without a start() */
     assert(got == counted_after[me] + 1);  /* the start() that released it */
     unlock(me)
  fi
}

/* PeriodicBarrier::start */
inline start_once() {
  lock(STARTER);
#if MUTANT == 3
  if :: n_arrived < N -> wait_arrival() :: else fi;
#else
  do                                                 /* while (n_arrived < n_threads) */
  :: n_arrived >= N -> break
  :: else -> wait_arrival()
  od;
#endif
  assert(n_arrived >= N);
  assert(n_arrived == live_counted);
  broadcast_release();
  starts++; start_time = starts;                     /* clock_gettime */
  j = 0;
  do                                                 /* hand out, unlist */
  :: j < W ->
     if :: listed[j] -> assert(!dead[j]);
                        node_time[j] = start_time; released[j] = 1; listed[j] = 0
        :: else fi;
     j++
  :: else -> break
  od;
  unlock(STARTER)
}

proctype Starter() {
  byte k = 0;
  byte j;
  do
  :: k < S -> start_once(); k++
  :: else -> break
  od;
  cancels = 0;         /* no cancellation from here on */
  /* the last start(), once every wait() is counted */
  live_counted == W && !pending;
  start_once()
}

init {
  atomic {
    byte i = 0;
    do
    :: i < W -> run Waiter(i); i++
    :: else -> break
    od;
    run Starter()
  }
}
