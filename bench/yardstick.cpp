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
//
// yardstick --stored-priorities: each thread is created with the policy and
// priority that rotamo only stores, in effect: PTHREAD_EXPLICIT_SCHED,
// SCHED_FIFO, priority 10 + its index (so the shorter the period, the higher
// the priority). It needs root or CAP_SYS_NICE; without it the yardstick
// says so and exits with status 1. The threads are then created first and
// released together from a pthread barrier once the start instant is read:
// the kernel wakes waiters of higher priority first, so that even the first
// jobs, at the start instant, run in priority order.
#include <pthread.h>
#include <sched.h>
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
bool stored_priorities = false;
pthread_barrier_t release;  // with the stored priorities: the three and main

void burn(int loops) {
  uint32_t acc = 13;
  for (int i = 0; i < loops; ++i) {
    acc *= 17u;
    __asm__ volatile("" : "+r"(acc));
  }
}

void* run(void* arg) {
  const Task* task = static_cast<const Task*>(arg);
  if (stored_priorities) pthread_barrier_wait(&release);  // start is set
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

// Thread attributes: the defaults, or the stored priority of `task` in effect.
void attributes_of(const Task& task, pthread_attr_t* attr) {
  pthread_attr_init(attr);
  if (!stored_priorities) return;
  pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = 10 + task.id;
  pthread_attr_setschedparam(attr, &param);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    use_timer |= std::strcmp(argv[i], "--timer") == 0;
    stored_priorities |= std::strcmp(argv[i], "--stored-priorities") == 0;
  }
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
      if (stored_priorities) pthread_barrier_init(&release, nullptr, 4);
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      for (Task& task : tasks) {
        task.start = now;
        pthread_attr_t attr;
        attributes_of(task, &attr);
        pthread_t th;
        const int rc = pthread_create(&th, &attr, run, &task);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
          std::fprintf(stderr, "yardstick: cannot create thread %d: %s\n",
                       task.id, std::strerror(rc));
          return 1;
        }
      }
      if (stored_priorities) {
        // The threads are at the barrier, long since created: the instant
        // read now is their start, and the barrier releases them at once.
        const timespec settle{0, 10000000};
        nanosleep(&settle, nullptr);
        clock_gettime(CLOCK_REALTIME, &now);
        for (Task& task : tasks) task.start = now;
        pthread_barrier_wait(&release);
      }
    }
  }
}
