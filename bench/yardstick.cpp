// The least program with rotamo's jobs, as a yardstick: the same three
// periods, busy work and output line, an absolute sleep on CLOCK_REALTIME,
// and no barrier: on "s" the main thread reads the clock once and starts the
// threads from that instant. "q" or end of input ends it.
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Task {
  int id;
  int period_us;
  int loops;
  timespec start;
};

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
  for (;;) {
    std::printf("TH %d activated at time %ld\n", task->id, t.tv_nsec / 1000);
    burn(task->loops);
    t.tv_nsec += static_cast<long>(task->period_us) * 1000;
    if (t.tv_nsec >= 1000000000L) {
      t.tv_nsec -= 1000000000L;
      ++t.tv_sec;
    }
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr);
  }
}

Task tasks[3] = {
    {0, 300000, 300000, {}}, {1, 200000, 200000, {}}, {2, 100000, 100000, {}}};

}  // namespace

int main() {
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
