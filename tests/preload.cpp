// SPDX-License-Identifier: MIT
// A fixture preloaded into rotamo (LD_PRELOAD) by the end-to-end tests; it
// changes nothing unless its environment variables ask for it. It hooks the
// calls under every name a build gives them: printf and read also in their
// fortified forms (__printf_chk, __read_chk), which _FORTIFY_SOURCE selects.
//
// ROTAMO_PRELOAD_LOG=FILE: the log. The first call of each hook appends
// "hooked NAME" (printf, read, fflush, clock_nanosleep, clock_gettime,
// pthread_create), so that a test can tell that the fixture took effect.
// Every line that printf has put into the stream appends "printed".
// Every pthread_create appends a line
//   "create policy=P priority=N inherit=I" with what its attributes hold,
// and every created thread, as it starts, appends "thread tid=T id=N", where
// N is the first int its argument points to (the id of rotamo's records).
// Each job of such a thread appends "job id=N cpu_ns=C" as the thread goes
// to sleep: C is its processor time (CLOCK_THREAD_CPUTIME_ID) from the start
// of the job's printf to that sleep, i.e. the line and the busy work.
//
// ROTAMO_PRELOAD_SLOW_PRINT=1: printf writes each line to stdout in two
// halves under the stream's lock, and fflush(stdout) returns 12 ms after it
// has written out the buffer. The halves of thread 2 are 20 ms apart; thread
// 0 waits 15 ms before it takes the lock, then writes its halves 20 ms
// apart. So in a process that lets the threads print after its fflush, the
// exit's own flush takes the lock after thread 2 and before thread 0, which
// is still in the middle of its line when the process ends: the line is cut.
// A process that holds the lock from its fflush to its end cuts nothing.
//
// ROTAMO_PRELOAD_PRINT_PAUSE_MS=N: every line of thread 2 is written in two
// halves under the stream's lock, N ms apart; "mid-line" is logged between
// them.
//
// fflush(stdout) appends "flush" to the log once it has written out the
// buffer; ROTAMO_PRELOAD_FLUSH_PAUSE_MS=N makes it return N ms after that,
// whatever signals arrive meanwhile.
//
// ROTAMO_PRELOAD_SLEEP_ERRNO=N: clock_nanosleep fails at once with error N.
//
// ROTAMO_PRELOAD_READ_PAUSE_MS=N: every read of descriptor 0 appends "read"
// to the log and waits N ms before it reads, so that another reader can
// take the input meanwhile.
//
// ROTAMO_PRELOAD_START_PAUSE_MS=N: the main thread's reading of
// CLOCK_REALTIME (the barrier's release stamps the start instant with it)
// appends "start" to the log and returns N ms later, so that a signal can
// come while the main thread is between two waits for input.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void log_line(const char* line) {
  const char* path = std::getenv("ROTAMO_PRELOAD_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, std::strlen(line)) < 0) {
    // The test sees the line missing.
  }
  close(fd);
}

// Logs "hooked NAME" the first time the hook `once` belongs to is called.
void hooked(std::atomic<bool>* once, const char* name) {
  if (once->exchange(true)) return;
  char line[64];
  std::snprintf(line, sizeof line, "hooked %s\n", name);
  log_line(line);
}

long env_ms(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

thread_local int thread_id = -1;  // of rotamo's record, in created threads

bool slow_print() {
  return std::getenv("ROTAMO_PRELOAD_SLOW_PRINT") != nullptr;
}

// Sleeps `ms` in full, whatever signals arrive meanwhile.
void pause_ms(long ms) {
  timespec left{ms / 1000, ms % 1000 * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* trampoline(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  thread_id = *static_cast<const int*>(start.arg);
  char line[96];
  std::snprintf(line, sizeof line, "thread tid=%ld id=%d\n",
                static_cast<long>(syscall(SYS_gettid)),
                *static_cast<const int*>(start.arg));
  log_line(line);
  return start.routine(start.arg);
}

// The calling thread's processor time, ns.
long long thread_cpu_ns() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec;
}

thread_local long long line_began_cpu_ns = -1;  // at the job's printf

// printf and __printf_chk alike: the line is formatted here and written to
// stdout under the stream's lock, in halves where a switch asks for it.
int print_line(const char* format, va_list ap) {
  static std::atomic<bool> once{false};
  hooked(&once, "printf");
  if (thread_id >= 0) line_began_cpu_ns = thread_cpu_ns();
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, ap);
  if (n < 0) return n;
  const size_t len = static_cast<size_t>(n) < sizeof line
                         ? static_cast<size_t>(n)
                         : sizeof line - 1;
  long halves_apart_ms = -1;  // -1: the line at once
  if (slow_print() && (thread_id == 0 || thread_id == 2)) halves_apart_ms = 20;
  const long print_pause = env_ms("ROTAMO_PRELOAD_PRINT_PAUSE_MS");
  if (print_pause > 0 && thread_id == 2) halves_apart_ms = print_pause;
  if (slow_print() && thread_id == 0) pause_ms(15);
  flockfile(stdout);
  size_t done =
      std::fwrite(line, 1, halves_apart_ms >= 0 ? len / 2 : len, stdout);
  if (halves_apart_ms >= 0) {
    if (print_pause > 0) log_line("mid-line\n");
    pause_ms(halves_apart_ms);
    done += std::fwrite(line + len / 2, 1, len - len / 2, stdout);
  }
  const bool failed = std::ferror(stdout) != 0 || done != len;
  if (!failed) log_line("printed\n");
  funlockfile(stdout);
  return failed ? -1 : n;
}

ssize_t read_input(int fd, void* buf, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  if (fd == 0) {
    static std::atomic<bool> once{false};
    hooked(&once, "read");
    if (const long ms = env_ms("ROTAMO_PRELOAD_READ_PAUSE_MS"); ms > 0) {
      log_line("read\n");
      pause_ms(ms);
    }
  }
  return real(fd, buf, count);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static std::atomic<bool> once{false};
  hooked(&once, "pthread_create");
  if (arg == nullptr) return real(thread, attr, routine, arg);
  int policy = -1, inherit = -1;
  sched_param param{};
  param.sched_priority = -1;
  if (attr != nullptr) {
    pthread_attr_getschedpolicy(attr, &policy);
    pthread_attr_getschedparam(attr, &param);
    pthread_attr_getinheritsched(attr, &inherit);
  }
  char line[96];
  std::snprintf(line, sizeof line, "create policy=%d priority=%d inherit=%d\n",
                policy, param.sched_priority, inherit);
  log_line(line);
  // The fixture's one allocation: the trampoline's argument, freed there.
  auto* start = new (std::nothrow) Start{routine, arg};
  if (start == nullptr) return EAGAIN;
  return real(thread, attr, trampoline, start);
}

extern "C" int printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = print_line(format, ap);
  va_end(ap);
  return n;
}

// The fortified printf that _FORTIFY_SOURCE puts in the program's place: its
// name is the C library's, hence reserved.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __printf_chk(int /*flag*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = print_line(format, ap);
  va_end(ap);
  return n;
}

extern "C" int fflush(FILE* stream) {
  using Flush = int (*)(FILE*);
  static const auto real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "fflush"));
  const int result = real(stream);
  if (stream != stdout) return result;
  const int err = errno;
  static std::atomic<bool> once{false};
  hooked(&once, "fflush");
  log_line("flush\n");
  if (slow_print()) pause_ms(12);
  if (const long ms = env_ms("ROTAMO_PRELOAD_FLUSH_PAUSE_MS"); ms > 0) {
    pause_ms(ms);
  }
  errno = err;
  return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags,
                               const timespec* request, timespec* remain) {
  using Sleep = int (*)(clockid_t, int, const timespec*, timespec*);
  static const auto real =
      reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  static std::atomic<bool> once{false};
  hooked(&once, "clock_nanosleep");
  if (line_began_cpu_ns >= 0 && std::getenv("ROTAMO_PRELOAD_LOG") != nullptr) {
    char job[96];
    std::snprintf(job, sizeof job, "job id=%d cpu_ns=%lld\n", thread_id,
                  thread_cpu_ns() - line_began_cpu_ns);
    line_began_cpu_ns = -1;
    log_line(job);
  }
  if (const char* err = std::getenv("ROTAMO_PRELOAD_SLEEP_ERRNO")) {
    return static_cast<int>(std::strtol(err, nullptr, 10));
  }
  return real(clock, flags, request, remain);
}

extern "C" int clock_gettime(clockid_t clock, timespec* t) {
  using Get = int (*)(clockid_t, timespec*);
  static const auto real =
      reinterpret_cast<Get>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, t);
  if (clock == CLOCK_REALTIME && thread_id < 0) {
    if (const long ms = env_ms("ROTAMO_PRELOAD_START_PAUSE_MS"); ms > 0) {
      static std::atomic<bool> once{false};
      hooked(&once, "clock_gettime");
      log_line("start\n");
      pause_ms(ms);
    }
  }
  return result;
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  return read_input(fd, buf, count);
}

// The fortified read, likewise.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ssize_t __read_chk(int fd, void* buf, size_t count,
                              size_t /*buflen*/) {
  return read_input(fd, buf, count);
}
