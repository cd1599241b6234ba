// SPDX-License-Identifier: MIT
#include "pacelle.h"

#include <climits>

PeriodicBarrier::PeriodicBarrier(int threads) noexcept
    : start_time{}, n_threads(threads), n_arrived(0), waiting(nullptr) {
  pthread_mutex_init(&guard, nullptr);
  pthread_cond_init(&release_cond, nullptr);
  pthread_cond_init(&arrival_cond, nullptr);
}

// Cleanup of a wait() cancelled in its condition wait, which has taken guard
// again by then. Unless a start() has released it already, the call is
// withdrawn: its node leaves the list, so that no start() writes into the
// dead stack, and its arrival no longer counts.
void PeriodicBarrier::withdraw(void* arg) {
  Waiter* self = static_cast<Waiter*>(arg);
  PeriodicBarrier* b = self->barrier;
  if (!self->released) {
    for (Waiter** link = &b->waiting; *link != nullptr; link = &(*link)->next) {
      if (*link == self) {
        *link = self->next;
        break;
      }
    }
    if (self->counted) --b->n_arrived;
  }
  pthread_mutex_unlock(&b->guard);
}

void PeriodicBarrier::wait(timespec* t) {
  pthread_mutex_lock(&guard);
  // The count saturates rather than overflow; at INT_MAX it is past any
  // n_threads that could still be waited for.
  const bool counted = n_arrived < INT_MAX;
  if (counted) ++n_arrived;
  if (n_arrived == n_threads) pthread_cond_signal(&arrival_cond);

  // The node lives on this stack until start() has taken it off the list,
  // or withdraw() has, if the thread is cancelled first.
  Waiter self{{}, false, counted, this, waiting};
  // cppcheck-suppress danglingLifetime
  waiting = &self;
  // guard is held from the count until the wait, so start() finds every
  // counted thread either on this list or already released.
  pthread_cleanup_push(withdraw, &self);
  while (!self.released) pthread_cond_wait(&release_cond, &guard);
  pthread_cleanup_pop(0);
  *t = self.start_time;
  pthread_mutex_unlock(&guard);
}

// Cleanup of a start() cancelled while it waits for the count: nothing has
// changed yet but the mutex, which the condition wait has taken again.
void PeriodicBarrier::unlock(void* arg) {
  pthread_mutex_unlock(&static_cast<PeriodicBarrier*>(arg)->guard);
}

void PeriodicBarrier::start() {
  pthread_mutex_lock(&guard);
  pthread_cleanup_push(unlock, this);
  while (n_arrived < n_threads) pthread_cond_wait(&arrival_cond, &guard);
  pthread_cleanup_pop(0);
  pthread_cond_broadcast(&release_cond);
  // The released threads cannot resume before guard is unlocked below, so
  // the instant is stamped into each of them before any of them runs.
  clock_gettime(CLOCK_REALTIME, &start_time);
  for (Waiter* w = waiting; w != nullptr; w = w->next) {
    w->start_time = start_time;
    w->released = true;
  }
  waiting = nullptr;
  pthread_mutex_unlock(&guard);
}
