// SPDX-License-Identifier: MIT
// Runs a task set with the shape of rotamo's threads, for bench/schedule:
// one thread a task, all parked at one barrier and released together with
// one start instant; job k of a task is planned at start + k·T and reached
// by an absolute sleep on CLOCK_REALTIME, a late job runs at once (none is
// skipped), and each job's busy work is exactly C µs of the thread's own CPU
// time.
//
//   taskrun [--policy rm|one-priority] [--priority P] [--seconds S] C,T ...
//
// C and T in µs (0 <= C, 0 < T, at most 16 tasks). Every task runs under
// SCHED_FIFO: with rm (the default) at P + n − 1 − rank, the rank 0 for the
// shortest period (ties: the task given first); with one-priority all at P
// (FIFO among equals). P is 10 unless given. The main thread runs at the
// priority just above every task's: it waits for "s" (release), then for "q" or
// the end of input, and ends the process; at S + 1 seconds after the
// release it ends it whatever the load (a set that loads the CPU past 1
// cannot hold it). It also ends with the process that started it.
//
// Before it waits for "s" it prints one line a task, "task I tid N", on
// standard output, then "Press 's' to start and 'q' to finish" on standard
// error. A usage error is one line and status 2; a task that cannot be
// created under its policy (no CAP_SYS_NICE, say) one line and status 1.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxTasks = 16;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerS = 1000000000;

struct Task {
  int index = 0;
  int64_t c_ns = 0;
  int64_t t_ns = 0;
  int priority = 0;
  pid_t tid = 0;  // written by the task before the barrier
};

Task tasks[kMaxTasks];
int task_count = 0;
pthread_barrier_t parked;  // every task and the main thread
timespec start{};          // written before the release, read after it

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kNsPerS + t.tv_nsec;
}

timespec timespec_of(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerS);
  t.tv_nsec = static_cast<long>(ns % kNsPerS);
  return t;
}

int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return ns_of(t);
}

// Busy work until the calling thread has run `ns` more on a CPU.
void burn(int64_t ns) {
  const int64_t until = now_ns(CLOCK_THREAD_CPUTIME_ID) + ns;
  while (now_ns(CLOCK_THREAD_CPUTIME_ID) < until) {
  }
}

void* run(void* arg) {
  Task* task = static_cast<Task*>(arg);
  task->tid = static_cast<pid_t>(syscall(SYS_gettid));
  pthread_barrier_wait(&parked);  // the tids are printed
  pthread_barrier_wait(&parked);  // the release: start is set
  int64_t planned = ns_of(start);
  for (;;) {
    burn(task->c_ns);
    planned += task->t_ns;
    const timespec at = timespec_of(planned);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) ==
           EINTR) {
    }
  }
  return nullptr;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "taskrun: %s (usage: taskrun [--policy rm|one-priority] "
               "[--priority P] [--seconds S] C,T ...)\n",
               why);
  std::exit(2);
}

bool parse_int(const char* text, int64_t least, int64_t most, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < least || v > most) {
    return false;
  }
  *out = v;
  return true;
}

bool parse_task(const char* text, Task* task) {
  char c_part[32] = {};
  const char* comma = std::strchr(text, ',');
  if (comma == nullptr || comma - text >= static_cast<long>(sizeof c_part)) {
    return false;
  }
  std::memcpy(c_part, text, static_cast<size_t>(comma - text));
  int64_t c = 0, t = 0;
  // At most an hour: the sums below stay far from overflow.
  constexpr int64_t kMostUs = 3600LL * 1000000;
  if (!parse_int(c_part, 0, kMostUs, &c) ||
      !parse_int(comma + 1, 1, kMostUs, &t)) {
    return false;
  }
  task->c_ns = c * kNsPerUs;
  task->t_ns = t * kNsPerUs;
  return true;
}

// The rank of task i under rate-monotonic priorities: how many tasks have a
// shorter period, or the same one and were given first.
int rank_of(int i) {
  int rank = 0;
  for (int j = 0; j < task_count; ++j) {
    if (tasks[j].t_ns < tasks[i].t_ns ||
        (tasks[j].t_ns == tasks[i].t_ns && j < i)) {
      ++rank;
    }
  }
  return rank;
}

// Waits for "q", the end of input or `deadline` (CLOCK_MONOTONIC ns),
// whichever comes first; with `want_s`, returns at "s" instead.
void wait_for_input(bool want_s, int64_t deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ns(CLOCK_MONOTONIC);
      if (left <= 0) return;
      timeout = static_cast<int>(left / 1000000 + 1);
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == 'q') std::_Exit(0);
    if (want_s && c == 's') return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bool one_priority = false;
  int64_t base = 10, seconds = -1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--policy") == 0 && i + 1 < argc) {
      const char* p = argv[++i];
      if (std::strcmp(p, "one-priority") == 0) {
        one_priority = true;
      } else if (std::strcmp(p, "rm") != 0) {
        usage("--policy is rm or one-priority");
      }
    } else if (std::strcmp(a, "--priority") == 0 && i + 1 < argc) {
      if (!parse_int(argv[++i], 1, 98 - kMaxTasks, &base)) {
        usage("--priority is 1 to 82");
      }
    } else if (std::strcmp(a, "--seconds") == 0 && i + 1 < argc) {
      if (!parse_int(argv[++i], 1, 86400, &seconds)) {
        usage("--seconds is 1 to 86400");
      }
    } else if (task_count == kMaxTasks) {
      usage("at most 16 tasks");
    } else if (!parse_task(a, &tasks[task_count])) {
      usage("a task is C,T in µs, C >= 0 and T > 0");
    } else {
      tasks[task_count].index = task_count;
      ++task_count;
    }
  }
  if (task_count == 0) usage("no task");

  sched_param top{};
  top.sched_priority = static_cast<int>(base) + (one_priority ? 1 : task_count);
  if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &top);
      rc != 0) {
    std::fprintf(stderr, "taskrun: cannot run under SCHED_FIFO %d: %s\n",
                 top.sched_priority, std::strerror(rc));
    return 1;
  }
  pthread_barrier_init(&parked, nullptr, static_cast<unsigned>(task_count) + 1);
  for (int i = 0; i < task_count; ++i) {
    Task& task = tasks[i];
    task.priority = static_cast<int>(base) +
                    (one_priority ? 0 : task_count - 1 - rank_of(i));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = task.priority;
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run, &task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      std::fprintf(stderr, "taskrun: cannot create task %d under SCHED_FIFO %d: %s\n",
                   i, task.priority, std::strerror(rc));
      return 1;
    }
  }
  pthread_barrier_wait(&parked);
  for (int i = 0; i < task_count; ++i) {
    std::printf("task %d tid %d priority %d\n", i, static_cast<int>(tasks[i].tid),
                tasks[i].priority);
  }
  std::fflush(stdout);
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  wait_for_input(true, -1);
  clock_gettime(CLOCK_REALTIME, &start);
  const int64_t released = now_ns(CLOCK_MONOTONIC);
  pthread_barrier_wait(&parked);
  // Above every task: woken by "q", the end of input or the deadline
  // whatever they do.
  wait_for_input(false, seconds < 0 ? -1 : released + (seconds + 1) * kNsPerS);
  std::_Exit(0);
}
