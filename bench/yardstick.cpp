// SPDX-License-Identifier: MIT
// The least program with rotamo's jobs and shape, as a yardstick: the same
// three periods, busy work and output line, three threads and a main thread
// blocked in its read of standard input, and no barrier: on "s" the main
// thread reads the clock once and starts the threads from that instant. "q"
// or end of input ends it.
//
// yardstick --timer: each thread waits for its planned instant on a POSIX
// timer (CLOCK_REALTIME, absolute, a real-time signal of its own) instead of
// clock_nanosleep. It then calls an absolute clock_nanosleep for the instant
// that has just passed, which returns at once, so that the wake-up probe of
// bench/run measures both kinds of wait the same way.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Task {
  int id;
  int period_us;
  int loops;
  timespec start;
};

bool use_timer = false;

void burn(int loops) {
  uint32_t acc = 13;
  for (int i = 0; i < loops; ++i) {
    acc *= 17u;
    __asm__ volatile("" : "+r"(acc));
  }
}

void* run(void* arg) {
  const Task* task = static_cast<const Task*>(arg);
  timespec t = task->start;
  const int signo = SIGRTMIN + task->id;
  timer_t timer{};
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, signo);
  if (use_timer) {
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = signo;
    timer_create(CLOCK_REALTIME, &ev, &timer);
  }
  for (;;) {
    std::printf("TH %d activated at time %ld\n", task->id, t.tv_nsec / 1000);
    burn(task->loops);
    t.tv_nsec += static_cast<long>(task->period_us) * 1000;
    if (t.tv_nsec >= 1000000000L) {
      t.tv_nsec -= 1000000000L;
      ++t.tv_sec;
    }
    if (use_timer) {
      itimerspec when{};
      when.it_value = t;
      timer_settime(timer, TIMER_ABSTIME, &when, nullptr);
      while (sigwaitinfo(&wanted, nullptr) != signo) {
      }
    }
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr);
  }
}

Task tasks[3] = {
    {0, 300000, 300000, {}}, {1, 200000, 200000, {}}, {2, 100000, 100000, {}}};

}  // namespace

int main(int argc, char** argv) {
  use_timer = argc > 1 && std::strcmp(argv[1], "--timer") == 0;
  // The timers' signals wait, blocked in every thread, for sigwaitinfo.
  sigset_t rt;
  sigemptyset(&rt);
  for (int i = 0; i < 3; ++i) sigaddset(&rt, SIGRTMIN + i);
  pthread_sigmask(SIG_BLOCK, &rt, nullptr);
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  bool started = false;
  for (;;) {
    const int c = std::getchar();
    if (c == EOF || c == 'q') {
      flockfile(stdout);
      return 0;
    }
    if (c == 's' && !started) {
      started = true;
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      for (Task& task : tasks) {
        task.start = now;
        pthread_t th;
        pthread_create(&th, nullptr, run, &task);
      }
    }
  }
}
