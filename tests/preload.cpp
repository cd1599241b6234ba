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
// ROTAMO_PRELOAD_SLEEP_ERRNO=N: clock_nanosleep fails at once with error N;
// with ROTAMO_PRELOAD_SLEEP_FAILS_IN=ID, in the thread of that id alone.
//
// ROTAMO_PRELOAD_READ_PAUSE_MS=N: every read of descriptor 0 appends "read"
// to the log and waits N ms before it reads, so that another reader can
// take the input meanwhile.
//
// ROTAMO_PRELOAD_PRINT_ERRNOS=A,B: every printf of thread 2 fails and writes
// nothing, the first with error A and every later one with error B ("print
// failed errno=E" logged); one thread, so that they are recorded in turn.
//
// ROTAMO_PRELOAD_PRINT_COPIES=N: printf puts its line into the stream N
// times (a long run's output in a short one).
//
// ROTAMO_PRELOAD_STDOUT_BUFFER=N: stdout gets a buffer of N bytes, fully
// buffered, before main, as stdbuf -o N does ("buffer N" logged).
//
// Every pthread_kill with SIGURG (a thread waking the main thread) logs
// "wake"; ROTAMO_PRELOAD_DROP_WAKES=N: the first N of them send nothing
// ("dropped wake" logged each time).
//
// ROTAMO_PRELOAD_READ_ERRNO=N: every read of descriptor 0 fails with error N.
//
// A write of the program's own to descriptor 1 that does not end a line logs
// "cut write".
//
// ROTAMO_PRELOAD_SIGNAL_AT_READ=K,SIG: the K-th read of descriptor 0 first
// sends SIG to the process and logs "signalled", then reads: the signal
// comes after every look the program takes before it reads.
//
// ROTAMO_PRELOAD_DENY=NAME[,NAME...]: these calls fail with EPERM, as under a
// sandbox that forbids them: fcntl, setitimer, timer_create, mkstemp ("denied
// NAME" logged at the first); and open (and open64) fails with EACCES, as for a
// terminal that is not the user's.
//
// ROTAMO_PRELOAD_START_PAUSE_MS=N: the main thread's reading of
// CLOCK_REALTIME (the barrier's release stamps the start instant with it)
// appends "start" to the log and returns N ms later, so that a signal can
// come while the main thread is between two waits for input.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  // The system calls themselves: the hooks of open and write are not for
  // the log.
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path,
              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  if (syscall(SYS_write, fd, line, std::strlen(line)) < 0) {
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

// The n-th (from 0) of the numbers in the comma-separated variable `name`,
// or the last one where there are fewer; 0 where it is not set.
long env_list(const char* name, int n) {
  const char* value = std::getenv(name);
  long v = 0;
  for (int i = 0; value != nullptr && *value != '\0'; ++i) {
    char* end = nullptr;
    v = std::strtol(value, &end, 10);
    if (i == n || *end != ',') break;
    value = end + 1;
  }
  return v;
}

// Whether ROTAMO_PRELOAD_DENY names `call`; logs "denied CALL" once.
bool denied(const char* call, std::atomic<bool>* once) {
  const char* list = std::getenv("ROTAMO_PRELOAD_DENY");
  if (list == nullptr) return false;
  const size_t len = std::strlen(call);
  for (const char* p = std::strstr(list, call); p != nullptr;
       p = std::strstr(p + 1, call)) {
    const bool starts = p == list || p[-1] == ',';
    const bool ends = p[len] == '\0' || p[len] == ',';
    if (starts && ends) {
      if (!once->exchange(true)) {
        char line[64];
        std::snprintf(line, sizeof line, "denied %s\n", call);
        log_line(line);
      }
      return true;
    }
  }
  return false;
}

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
  if (std::getenv("ROTAMO_PRELOAD_PRINT_ERRNOS") != nullptr && thread_id == 2) {
    static std::atomic<int> failures{0};
    const int err = static_cast<int>(
        env_list("ROTAMO_PRELOAD_PRINT_ERRNOS", failures++ == 0 ? 0 : 1));
    char logged[64];
    std::snprintf(logged, sizeof logged, "print failed errno=%d\n", err);
    log_line(logged);
    errno = err;
    return -1;
  }
  const long copies = std::max(1L, env_ms("ROTAMO_PRELOAD_PRINT_COPIES"));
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
  for (long i = 1; i < copies; ++i) std::fwrite(line, 1, len, stdout);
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
    static std::atomic<long> reads{0};
    const long k = ++reads;
    if (k == env_list("ROTAMO_PRELOAD_SIGNAL_AT_READ", 0)) {
      log_line("signalled\n");
      kill(getpid(),
           static_cast<int>(env_list("ROTAMO_PRELOAD_SIGNAL_AT_READ", 1)));
    }
    if (const long err = env_ms("ROTAMO_PRELOAD_READ_ERRNO"); err > 0) {
      errno = static_cast<int>(err);
      return -1;
    }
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
  const char* only = std::getenv("ROTAMO_PRELOAD_SLEEP_FAILS_IN");
  const char* err = std::getenv("ROTAMO_PRELOAD_SLEEP_ERRNO");
  if (err != nullptr &&
      (only == nullptr || std::strtol(only, nullptr, 10) == thread_id)) {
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

// stdout's buffer, as stdbuf sets it: before main, allocated once.
[[gnu::constructor]] void stdout_buffer() {
  const long size = env_ms("ROTAMO_PRELOAD_STDOUT_BUFFER");
  if (size <= 0) return;
  static char* buffer = new (std::nothrow) char[static_cast<size_t>(size)];
  if (buffer == nullptr ||
      setvbuf(stdout, buffer, _IOFBF, static_cast<size_t>(size)) != 0) {
    return;
  }
  char line[64];
  std::snprintf(line, sizeof line, "buffer %ld\n", size);
  log_line(line);
}

extern "C" int pthread_kill(pthread_t thread, int sig) {
  using Kill = int (*)(pthread_t, int);
  static const auto real =
      reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "pthread_kill"));
  static std::atomic<bool> once{false};
  hooked(&once, "pthread_kill");
  static std::atomic<long> wakes{0};
  if (sig == SIGURG) log_line("wake\n");
  if (sig == SIGURG && wakes++ < env_ms("ROTAMO_PRELOAD_DROP_WAKES")) {
    log_line("dropped wake\n");
    return 0;
  }
  return real(thread, sig);
}

namespace {

int fcntl_call(const char* name, int fd, int cmd, long arg) {
  using Fcntl = int (*)(int, int, ...);
  static std::atomic<bool> once{false};
  if (denied("fcntl", &once)) {
    errno = EPERM;
    return -1;
  }
  const auto real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
  return real(fd, cmd, arg);
}

}  // namespace

// Where the headers redirect fcntl (large files, 64-bit time on 32-bit
// targets), this definition takes the name the program calls.
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return fcntl_call("fcntl", fd, cmd, arg);
}

extern "C" int setitimer(int which, const itimerval* value, itimerval* old) {
  using Set = int (*)(int, const itimerval*, itimerval*);
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
  constexpr const char* kName = "__setitimer64";  // the 64-bit time form
#else
  constexpr const char* kName = "setitimer";
#endif
  static const auto real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, kName));
  static std::atomic<bool> once{false};
  if (denied("setitimer", &once)) {
    errno = EPERM;
    return -1;
  }
  return real(which, value, old);
}

extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* id) {
  using Create = int (*)(clockid_t, sigevent*, timer_t*);
  static const auto real =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "timer_create"));
  static std::atomic<bool> once{false};
  if (denied("timer_create", &once)) {
    errno = EPERM;
    return -1;
  }
  return real(clock, event, id);
}

namespace {

// Denies or calls the real `name` (open or open64); the mode is read from
// the arguments only where the flags ask for one.
int open_call(const char* name, const char* path, int flags, va_list ap) {
  using Open = int (*)(const char*, int, ...);
  const mode_t mode =
      (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
  static std::atomic<bool> once{false};
  if (denied("open", &once)) {
    errno = EACCES;
    return -1;
  }
  const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
  return real(path, flags, mode);
}

}  // namespace

// The program opens a terminal anew by name. Where the headers redirect open
// to open64 (large files), this definition takes that name, and the next is
// left out.
extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
#ifdef __USE_FILE_OFFSET64
  const int fd = open_call("open64", path, flags, ap);
#else
  const int fd = open_call("open", path, flags, ap);
#endif
  va_end(ap);
  return fd;
}

#ifndef __USE_FILE_OFFSET64
extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_call("open64", path, flags, ap);
  va_end(ap);
  return fd;
}
#endif

extern "C" int mkstemp(char* name) {
  using Make = int (*)(char*);
  static const auto real = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "mkstemp"));
  static std::atomic<bool> once{false};
  if (denied("mkstemp", &once)) {
    errno = EPERM;
    return -1;
  }
  return real(name);
}

// Every write of the program's own to descriptor 1 that does not end with a
// line's end logs "cut write" (the C library's writes, below printf and
// fflush, do not come here).
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  static std::atomic<bool> once{false};
  if (fd == 1) {
    hooked(&once, "write");
    if (count > 0 && static_cast<const char*>(buf)[count - 1] != '\n') {
      log_line("cut write\n");
    }
  }
  return real(fd, buf, count);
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
