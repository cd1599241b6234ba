#include "pacelle.h"

#include <climits>

PeriodicBarrier::PeriodicBarrier(int threads) noexcept
    : start_time{}, n_threads(threads), n_arrived(0), waiting(nullptr) {
  pthread_mutex_init(&guard, nullptr);
  pthread_cond_init(&release_cond, nullptr);
  pthread_cond_init(&arrival_cond, nullptr);
}

void PeriodicBarrier::wait(timespec* t) {
  pthread_mutex_lock(&guard);
  // The count saturates rather than overflow; at INT_MAX it is past any
  // n_threads that could still be waited for.
  if (n_arrived < INT_MAX) ++n_arrived;
  if (n_arrived == n_threads) pthread_cond_signal(&arrival_cond);

  // The node lives on this stack until start() has taken it off the list:
  // the loop below does not return before it is released.
  Waiter self{{}, false, waiting};
  // cppcheck-suppress danglingLifetime
  waiting = &self;
  // guard is held from the count until the wait, so start() finds every
  // counted thread either on this list or already released.
  while (!self.released) pthread_cond_wait(&release_cond, &guard);
  *t = self.start_time;
  pthread_mutex_unlock(&guard);
}

void PeriodicBarrier::start() {
  pthread_mutex_lock(&guard);
  while (n_arrived < n_threads) pthread_cond_wait(&arrival_cond, &guard);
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
