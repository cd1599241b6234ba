// SPDX-License-Identifier: MIT
// Runs a task set with the shape of rotamo's threads, for bench/schedule:
// one thread a task, all parked at one barrier and released together with
// one start instant; job k of a task is planned at start + k·T and reached
// by an absolute sleep on CLOCK_REALTIME, a late job runs at once (none is
// skipped), and each job's busy work is exactly C µs of the thread's own CPU
// time.
//
//   taskrun [--policy rm|dm|one-priority|edf|edf-dynamic] [--priority P]
//           [--seconds S] [--control-cpus LIST [--control-cpuset TASKS]]
//           C,T[,D] ...
//
// C, T and the relative deadline D in µs (0 <= C, 0 < D <= T, D = T unless
// given, each at most an hour, at most 16 tasks; bench/schedule checks the
// same limits where it parses its options). P is 10 unless given.
//   rm (the default): SCHED_FIFO P + n − 1 − rank, the rank 0 for the
//     shortest period (ties: the task given first);
//   dm: likewise, the rank 0 for the shortest deadline;
//   one-priority: all at SCHED_FIFO P, FIFO among equals;
//   edf: earliest deadline first. Each task asks for SCHED_DEADLINE itself,
//     runtime C + C/50 + 100 µs (at most D), deadline D, period T; where
//     the kernel refuses any of them, all run as with edf-dynamic;
//   edf-dynamic: earliest deadline first by SCHED_FIFO priorities P to
//     P + n − 1, ranked by the absolute deadline (planned instant + D) of
//     each task's pending job (edf_rank.h) at every release and every job's
//     end, by a thread at P + n that sleeps until the next of either.
// The main thread runs at the SCHED_FIFO priority just above all of these:
// it waits for "s" (release), then for "q" or the end of input, and ends
// the process; at S + 1 seconds after the release it ends it whatever the
// load (a set that loads the CPU past 1 cannot hold it). It also ends with
// the process that started it.
//
// With --control-cpus, once it has released the tasks from their CPU (so
// that a recording of that CPU holds the wake-ups), the main thread (and
// the ranking thread) moves to those CPUs, off the tasks' own, and says so:
// "control cpus LIST", or "control shares the tasks' CPU: WHY". Where the
// process is in a cpuset of the tasks' CPU alone (cgroup v1), --control-cpuset
// names the `tasks` file of a cpuset that has those CPUs: each of the two
// threads moves itself there first (a v1 cpuset takes one thread at a time).
//
// Before it waits for "s" it prints one line a task, "task I tid N priority
// P" (0 under SCHED_DEADLINE; the first rank under edf-dynamic), and for
// edf one line "edf deadline" or "edf dynamic: WHY" on standard output,
// then "Press 's' to start and 'q' to finish" on standard error. A usage error
// is one line and status 2; a task that cannot be created under its policy
// (no CAP_SYS_NICE, say) one line and status 1.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "edf_rank.h"

namespace {

constexpr int kMaxTasks = 16;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerS = 1000000000;

enum class Policy { kRm, kDm, kOnePriority, kEdf, kEdfDynamic };

struct Task {
  int64_t c_ns = 0;
  int64_t t_ns = 0;
  int64_t d_ns = 0;  // the relative deadline, at most t_ns
  pthread_t thread{};
  // The jobs it has finished, for the ranking thread: the pending job's
  // deadline is start + done·T + D.
  std::atomic<int64_t> done{0};
  int index = 0;
  int priority = 0;
  pid_t tid = 0;           // written by the task before the barrier
  int deadline_errno = 0;  // likewise: why SCHED_DEADLINE was refused
};

Task tasks[kMaxTasks];
int task_count = 0;
Policy policy = Policy::kRm;
pthread_barrier_t parked;  // every task and the main thread
timespec start{};          // written before the release, read after it

// The SCHED_DEADLINE runtime of a task: C with a margin for the kernel's own
// time, at most its deadline (the kernel admits runtime <= deadline only).
int64_t runtime_of(const Task& task) {
  const int64_t r = task.c_ns + task.c_ns / 50 + 100 * kNsPerUs;
  return r < task.d_ns ? r : task.d_ns;
}

// sched_setattr(2), which the C library does not wrap everywhere.
struct Attr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

int set_attr(pid_t tid, uint32_t kind, uint32_t priority, uint64_t runtime,
             uint64_t deadline, uint64_t period) {
  Attr attr{};
  attr.size = sizeof attr;
  attr.policy = kind;
  attr.priority = priority;
  attr.runtime = runtime;
  attr.deadline = deadline;
  attr.period = period;
  return static_cast<int>(syscall(SYS_sched_setattr, tid, &attr, 0u));
}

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

void job_ended();  // under edf-dynamic, a job's end re-ranks the tasks

void* run(void* arg) {
  Task* task = static_cast<Task*>(arg);
  task->tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (policy == Policy::kEdf &&
      set_attr(0, SCHED_DEADLINE, 0, static_cast<uint64_t>(runtime_of(*task)),
               static_cast<uint64_t>(task->d_ns),
               static_cast<uint64_t>(task->t_ns)) != 0) {
    task->deadline_errno = errno;
  }
  pthread_barrier_wait(&parked);  // the tids are printed
  pthread_barrier_wait(&parked);  // the release: start is set
  int64_t planned = ns_of(start);
  for (;;) {
    burn(task->c_ns);
    task->done.fetch_add(1);
    if (policy == Policy::kEdfDynamic) job_ended();
    planned += task->t_ns;
    const timespec at = timespec_of(planned);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) ==
           EINTR) {
    }
  }
  return nullptr;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr,
      "taskrun: %s (usage: taskrun [--policy "
      "rm|dm|one-priority|edf|edf-dynamic] [--priority P] [--seconds S] "
      "[--control-cpus LIST [--control-cpuset TASKS]] C,T[,D] ...)\n",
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

// C,T or C,T,D; false where it is neither.
bool parse_task(const char* text, Task* task) {
  char parts[3][32] = {};
  int last = 0;  // the index of the last part
  for (const char* p = text;; ++last) {
    const char* comma = std::strchr(p, ',');
    const size_t length =
        comma == nullptr ? std::strlen(p) : static_cast<size_t>(comma - p);
    if (last == 3 || length >= sizeof parts[0]) return false;
    std::memcpy(parts[last], p, length);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  int64_t c = 0, t = 0, d = 0;
  // At most an hour: the sums below stay far from overflow.
  constexpr int64_t kMostUs = 3600LL * 1000000;
  if (last < 1 || !parse_int(parts[0], 0, kMostUs, &c) ||
      !parse_int(parts[1], 1, kMostUs, &t)) {
    return false;
  }
  if (last == 2 && !parse_int(parts[2], 1, t, &d)) return false;
  task->c_ns = c * kNsPerUs;
  task->t_ns = t * kNsPerUs;
  task->d_ns = (last == 2 ? d : t) * kNsPerUs;
  return true;
}

// The rank of task i under rate-monotonic (deadline-monotonic) priorities:
// how many tasks have a shorter period (deadline), or the same one and were
// given first.
int rank_of(int i) {
  const auto key = [](const Task& task) {
    return policy == Policy::kDm ? task.d_ns : task.t_ns;
  };
  int rank = 0;
  for (int j = 0; j < task_count; ++j) {
    if (key(tasks[j]) < key(tasks[i]) ||
        (key(tasks[j]) == key(tasks[i]) && j < i)) {
      ++rank;
    }
  }
  return rank;
}

// The priorities of edf-dynamic, set where they change.
void rank(int base) {
  const int64_t origin = ns_of(start);
  int64_t due[kMaxTasks];
  int priority[kMaxTasks];
  for (int i = 0; i < task_count; ++i) {
    due[i] = origin + tasks[i].done.load() * tasks[i].t_ns + tasks[i].d_ns;
  }
  edf_priorities(due, task_count, base, priority);
  for (int i = 0; i < task_count; ++i) {
    if (priority[i] == tasks[i].priority) continue;
    tasks[i].priority = priority[i];
    sched_param param{};
    param.sched_priority = priority[i];
    pthread_setschedparam(tasks[i].thread, SCHED_FIFO, &param);
  }
}

int ranking_base = 0;

// The CPUs of the main and the ranking thread (--control-cpus), as given;
// written before any thread exists.
cpu_set_t control;
const char* control_list = nullptr;
const char* control_cpuset = nullptr;  // a v1 cpuset's tasks file, or none

// Moves the calling thread to the control CPUs (into the control cpuset
// first, where one is given); 0, or the errno of what failed.
int leave_tasks_cpu() {
  if (control_cpuset != nullptr) {
    const int fd = open(control_cpuset, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const bool moved = write(fd, "0", 1) == 1;  // "0": the calling thread
    const int error = errno;
    close(fd);
    if (!moved) return error;
  }
  return sched_setaffinity(0, sizeof control, &control) == 0 ? 0 : errno;
}

// A task's job end wakes the ranking thread: the task's pending job is then
// its next, due a period later, so the ranks may change before any release.
// The mutex inherits priority, so a task that signals is never held up
// behind a lower one that holds it.
pthread_mutex_t ranking_lock;
pthread_cond_t ranking_wake;  // on CLOCK_REALTIME, the plan's clock
int64_t job_ends = 0;         // guarded by ranking_lock

void job_ended() {
  pthread_mutex_lock(&ranking_lock);
  ++job_ends;
  pthread_cond_signal(&ranking_wake);
  pthread_mutex_unlock(&ranking_lock);
}

// Sleeps until the next release of any task or the next end of a job, and
// ranks the tasks there: the pending job with the earliest deadline ranks
// highest at every instant that can change which one that is.
void* ranker(void*) {
  if (control_list != nullptr) leave_tasks_cpu();  // as the main thread
  int64_t next[kMaxTasks] = {};
  for (int i = 0; i < task_count; ++i) next[i] = ns_of(start) + tasks[i].t_ns;
  int64_t seen = 0;
  for (;;) {
    int64_t soonest = INT64_MAX;
    for (int i = 0; i < task_count; ++i)
      soonest = next[i] < soonest ? next[i] : soonest;
    const timespec at = timespec_of(soonest);
    pthread_mutex_lock(&ranking_lock);
    while (job_ends == seen &&
           pthread_cond_timedwait(&ranking_wake, &ranking_lock, &at) == 0) {
    }
    seen = job_ends;
    pthread_mutex_unlock(&ranking_lock);
    const int64_t now = now_ns(CLOCK_REALTIME);
    for (int i = 0; i < task_count; ++i) {
      while (next[i] <= now) next[i] += tasks[i].t_ns;
    }
    rank(ranking_base);
  }
  return nullptr;
}

// Ranks the tasks by the deadlines of their jobs at the start instant and
// starts the ranking thread above them; false where it cannot be created.
bool start_ranking(int base) {
  ranking_base = base;
  pthread_mutexattr_t lock_attr;
  pthread_mutexattr_init(&lock_attr);
  pthread_mutexattr_setprotocol(&lock_attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&ranking_lock, &lock_attr);
  pthread_mutexattr_destroy(&lock_attr);
  pthread_cond_init(&ranking_wake, nullptr);
  rank(base);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = base + task_count;
  pthread_attr_setschedparam(&attr, &param);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ranker, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "taskrun: cannot create the ranking thread: %s\n",
                 std::strerror(rc));
  }
  return rc == 0;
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

// A CPU list such as "0-3,5" into `set`; false where it is not one.
bool parse_cpus(const char* text, cpu_set_t* set) {
  CPU_ZERO(set);
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    const long first = std::strtol(p, &end, 10);
    long last = first;
    if (errno != 0 || end == p || first < 0 || first >= CPU_SETSIZE)
      return false;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (errno != 0 || end == p + 1 || last < first || last >= CPU_SETSIZE)
        return false;
      p = end;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return CPU_COUNT(set) > 0;
}

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int64_t base = 10, seconds = -1;

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--policy") == 0 && i + 1 < argc) {
      const char* p = argv[++i];
      if (std::strcmp(p, "one-priority") == 0) {
        policy = Policy::kOnePriority;
      } else if (std::strcmp(p, "dm") == 0) {
        policy = Policy::kDm;
      } else if (std::strcmp(p, "edf") == 0) {
        policy = Policy::kEdf;
      } else if (std::strcmp(p, "edf-dynamic") == 0) {
        policy = Policy::kEdfDynamic;
      } else if (std::strcmp(p, "rm") != 0) {
        usage("--policy is rm, dm, one-priority, edf or edf-dynamic");
      }
    } else if (std::strcmp(a, "--priority") == 0 && i + 1 < argc) {
      if (!parse_int(argv[++i], 1, 98 - kMaxTasks, &base)) {
        usage("--priority is 1 to 82");
      }
    } else if (std::strcmp(a, "--control-cpus") == 0 && i + 1 < argc) {
      control_list = argv[++i];
      if (!parse_cpus(control_list, &control)) {
        usage("--control-cpus is a CPU list such as 0-3,5");
      }
    } else if (std::strcmp(a, "--control-cpuset") == 0 && i + 1 < argc) {
      control_cpuset = argv[++i];
    } else if (std::strcmp(a, "--seconds") == 0 && i + 1 < argc) {
      if (!parse_int(argv[++i], 1, 86400, &seconds)) {
        usage("--seconds is 1 to 86400");
      }
    } else if (task_count == kMaxTasks) {
      usage("at most 16 tasks");
    } else if (!parse_task(a, &tasks[task_count])) {
      usage(
          "a task is C,T[,D] in µs, 0 <= C <= 3600000000, 0 < T <= 3600000000 "
          "and 0 < D <= T");
    } else {
      tasks[task_count].index = task_count;
      ++task_count;
    }
  }
  if (task_count == 0) usage("no task");
  if (control_cpuset != nullptr && control_list == nullptr) {
    usage("--control-cpuset goes with --control-cpus");
  }

  const bool one_priority = policy == Policy::kOnePriority;
  const bool edf = policy == Policy::kEdf || policy == Policy::kEdfDynamic;
  // rm: base .. base + n − 1; edf-dynamic likewise, and its ranking thread
  // at base + n.
  sched_param top{};
  top.sched_priority =
      static_cast<int>(base) + (one_priority ? 1 : task_count + (edf ? 1 : 0));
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
    const int rc = pthread_create(&task.thread, &attr, run, &task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      std::fprintf(stderr,
                   "taskrun: cannot create task %d under SCHED_FIFO %d: %s\n",
                   i, task.priority, std::strerror(rc));
      return 1;
    }
  }
  pthread_barrier_wait(&parked);
  char why[200] = "";
  if (policy == Policy::kEdf) {
    for (int i = 0; i < task_count && why[0] == '\0'; ++i) {
      if (tasks[i].deadline_errno != 0) {
        std::snprintf(
            why, sizeof why,
            "the kernel refused SCHED_DEADLINE for task %d (runtime %" PRId64
            " µs, deadline %" PRId64 " µs, period %" PRId64 " µs): %s",
            i, runtime_of(tasks[i]) / kNsPerUs, tasks[i].d_ns / kNsPerUs,
            tasks[i].t_ns / kNsPerUs, std::strerror(tasks[i].deadline_errno));
      }
    }
    if (why[0] != '\0') {
      // Back to SCHED_FIFO, all of them, ranked as below.
      for (int i = 0; i < task_count; ++i) {
        if (tasks[i].deadline_errno == 0) {
          set_attr(tasks[i].tid, SCHED_FIFO,
                   static_cast<uint32_t>(tasks[i].priority), 0, 0, 0);
        }
      }
      policy = Policy::kEdfDynamic;
    }
  }
  for (int i = 0; i < task_count; ++i) {
    const bool deadline = policy == Policy::kEdf;
    std::printf("task %d tid %d priority %d\n", i,
                static_cast<int>(tasks[i].tid),
                deadline ? 0 : tasks[i].priority);
  }
  if (policy == Policy::kEdf) std::puts("edf deadline");
  if (policy == Policy::kEdfDynamic) {
    std::printf("edf dynamic: %s\n", why[0] != '\0' ? why : "as asked");
  }
  std::fflush(stdout);
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  wait_for_input(true, -1);
  clock_gettime(CLOCK_REALTIME, &start);
  if (policy == Policy::kEdfDynamic && !start_ranking(static_cast<int>(base)))
    return 1;
  const int64_t released = now_ns(CLOCK_MONOTONIC);
  pthread_barrier_wait(&parked);
  // Released from the tasks' CPU, so that a recording of that CPU holds the
  // wake-ups; then the main thread (and the ranking thread, see ranker)
  // leaves it for the control CPUs, where the process's cpuset allows them.
  if (control_list != nullptr) {
    const int error = leave_tasks_cpu();
    if (error == 0) {
      std::printf("control cpus %s\n", control_list);
    } else if (error == EINVAL && control_cpuset == nullptr) {
      // a cpuset of the tasks' CPU alone
      std::printf(
          "control shares the tasks' CPU: its cpuset has none of CPUs %s\n",
          control_list);
    } else {
      std::printf("control shares the tasks' CPU: %s\n", std::strerror(error));
    }
    std::fflush(stdout);
  }
  // Above every task: woken by "q", the end of input or the deadline
  // whatever they do.
  wait_for_input(false, seconds < 0 ? -1 : released + (seconds + 1) * kNsPerS);
  std::_Exit(0);
}
