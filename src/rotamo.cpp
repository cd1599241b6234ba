// SPDX-License-Identifier: MIT
// rotamo: three periodic POSIX threads started together at one barrier.
//
// Commands on standard input: "s" releases the threads, "q" ends the program.
// Every job writes "TH <id> activated at time <us>" to standard output, where
// <us> is the sub-second part, in microseconds, of the job's planned instant.
//
// No line is lost silently. The run ends on "q", at the end of input, on
// SIGINT, SIGTERM or SIGHUP, when the input terminal hangs up and when a
// sleep fails. From that moment the threads start no new line; the lines
// printed before it are written out whole, however slowly the output takes
// them, and then the process ends: by the first signal received, if any,
// else with status 0 (1 after a failed write or sleep). A signal that comes
// once the end has begun (the first after "q", or a second one) ends the
// process by that signal if the write-out then makes no progress for 1 s.
// Every message goes to standard error from the main thread, with the
// signals unblocked: a signal gives up a message that cannot be written.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pacelle.h"
#include "time_utils.h"

struct ThreadParams {
  int id;           // thread index, printed in every activation line
  int period_us;    // added to the planned instant after every job
  int waste_loops;  // busy work per job, handed to waste()
};

// The start barrier of the three periodic threads; it lives until the
// process ends.
PeriodicBarrier pb(3);

void waste(int loops);
void* thread_code(void* arg);

namespace {

constexpr int kThreads = 3;
constexpr int kBasePriority = 10;  // thread i stores priority 10 + i

// The task set: the shorter the period, the higher the stored priority.
constexpr ThreadParams kTaskTable[kThreads] = {
    {0, 300000, 300000},
    {1, 200000, 200000},
    {2, 100000, 100000},
};

// Read by the threads at every job until the process has ended, which is
// after main has returned: hence static storage, not main's frame.
ThreadParams params[kThreads];

// --- what the periodic threads tell the main thread -----------------------

// A failure that a periodic thread meets: the first failed write to
// standard output, or the first failed sleep. A thread records its error
// number and wakes the main thread, which says it once and makes the exit
// status 1; the main thread sets `seen` once it has taken it, and until then
// the thread wakes it again, so that a wake-up that came just before the
// main thread began to wait is not lost.
struct Failure {
  const char* what;               // the message, before the reason
  std::atomic<int> err{0};        // 0: none yet
  std::atomic<bool> seen{false};  // taken by the main thread
  bool said = false;              // the main thread's own
};
Failure write_failure{"cannot write standard output"};
Failure sleep_failure{"cannot sleep until the next job"};

// Set by the main thread once the run's end has begun: from then on no
// thread starts a line.
std::atomic<bool> stop_printing{false};

pthread_t main_thread;

// Sent by a periodic thread to the main thread alone. Its default action is
// to ignore it, and one from elsewhere is ignored still.
constexpr int kWakeSignal = SIGURG;

void wake_main() { pthread_kill(main_thread, kWakeSignal); }

// A thread that prints no more: its signals are blocked, so pause never
// returns; it ends with the process.
[[noreturn]] void park() {
  for (;;) pause();
}

// --- signals --------------------------------------------------------------

// The terminating signals that rotamo takes over where it inherits them at
// their default action and unblocked, so that it can write out the lines
// first.
constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

// The taken-over signals and the wake signal are blocked in every thread
// (the periodic threads inherit the mask) but in the main thread while it
// waits for input, writes a message and once the end has begun; so only the
// main thread runs the handlers, and only there.
sigset_t run_mask;   // the inherited mask, with those signals blocked
sigset_t wait_mask;  // the inherited mask, with the wake signal unblocked
sigset_t taken;      // the signals taken over

// What the main thread is doing, for the handlers.
enum Phase : sig_atomic_t {
  kBusy,     // signals blocked
  kInput,    // waiting for input: a taken-over signal jumps to input_jump
  kMessage,  // writing a message: a taken-over signal jumps to message_jump
  kEnding,   // writing out the lines
  kDone,     // about to end: a taken-over signal ends the process by it
};

// Written by the main thread with the signals blocked, and by the handlers,
// which run in the main thread alone and one at a time.
volatile sig_atomic_t phase = kBusy;
volatile sig_atomic_t first_signal = 0;  // the first signal received
volatile sig_atomic_t ending = 0;        // the run's end has begun
// The first signal received once the end had begun: it ends the process if
// the write-out makes no progress for a grace period after it.
volatile sig_atomic_t grace_signal = 0;
volatile sig_atomic_t progressed = 0;  // a write went out since the last look
timespec grace_deadline;               // CLOCK_MONOTONIC; the handlers' own

constexpr int kGraceUs = 1000000;  // 1 s
timer_t grace_timer;               // delivers a taken-over signal, SI_TIMER

// Leaving poll, read or write by the jump is sound: they are
// async-signal-safe, and the main thread is never cancelled.
sigjmp_buf input_jump;
sigjmp_buf message_jump;

// Ends the process by `sig`. Only `sig` goes back to its default action and
// is unblocked, so no other signal pending by now can end it instead. Where
// the default action does not end the process (the kernel drops it for the
// init process of a PID namespace), the process exits with the status that
// a shell shows for that signal, 128 + its number. Async-signal-safe.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // cppcheck-suppress unreachableCode
  _exit(128 + sig);
}

// The grace period: due `kGraceUs` after `now`, the timer armed for then.
void arm_grace(timespec now) {
  grace_deadline = now;
  timespec_add_us(&grace_deadline, kGraceUs);
  itimerspec due{};
  due.it_value = grace_deadline;
  timer_settime(grace_timer, TIMER_ABSTIME, &due, nullptr);
}

// Ends the process by the grace signal once a whole grace period has gone
// by without progress of the write-out; progress starts a new period. Every
// handler call looks, so a timer expiry merged into a pending signal of the
// same number is not missed.
void check_grace() {
  if (grace_signal == 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (progressed != 0) {
    progressed = 0;
    arm_grace(now);
  } else if (timespec_cmp(&now, &grace_deadline) >= 0) {
    end_by_signal(grace_signal);
  }
}

void on_signal(int sig, siginfo_t* info, void* /*context*/) {
  if (info != nullptr && info->si_code == SI_TIMER) {
    check_grace();
    return;
  }
  if (first_signal == 0) first_signal = sig;
  if (ending != 0 && grace_signal == 0) {
    grace_signal = sig;
    progressed = 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    arm_grace(now);
  }
  check_grace();
  switch (phase) {
    case kInput:
      phase = kBusy;
      siglongjmp(input_jump, 1);
    case kMessage:
      phase = kBusy;
      siglongjmp(message_jump, 1);
    case kDone:
      end_by_signal(first_signal);
    default:
      return;  // the write-out goes on; a blocked write fails with EINTR
  }
}

// A wake from a periodic thread only interrupts what the main thread waits
// in (no SA_RESTART); the main thread then looks at what was recorded.
void on_wake(int /*sig*/, siginfo_t* /*info*/, void* /*context*/) {}

// Takes over the signals of kTerminating that are at their default action
// and not blocked, and blocks them and the wake signal in the calling
// thread, and so in every thread it creates. A signal the parent ignored or
// blocked keeps that state.
void take_over_signals() {
  sigset_t inherited;
  sigemptyset(&taken);
  pthread_sigmask(SIG_BLOCK, nullptr, &inherited);
  for (const int sig : kTerminating) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        sigismember(&inherited, sig) == 0) {
      sigaddset(&taken, sig);
    }
  }
  run_mask = inherited;
  wait_mask = inherited;
  sigdelset(&wait_mask, kWakeSignal);
  sigaddset(&run_mask, kWakeSignal);
  for (const int sig : kTerminating) {
    if (sigismember(&taken, sig) == 1) sigaddset(&run_mask, sig);
  }
  pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait a signal finds fails
  sigfillset(&sa.sa_mask);
  sa.sa_sigaction = on_signal;
  for (const int sig : kTerminating) {
    if (sigismember(&taken, sig) == 1) sigaction(sig, &sa, nullptr);
  }
  sa.sa_sigaction = on_wake;
  sigaction(kWakeSignal, &sa, nullptr);
}

// --- messages -------------------------------------------------------------

// Set once a signal has made a message give up: standard error takes no
// more, and no later message waits for it.
bool stderr_given_up = false;

// Writes "rotamo: <what>: <reason for err>\n" to standard error with write
// alone, from the main thread, with the signals unblocked. A taken-over
// signal gives the message up, wherever its write is, and is left for the
// caller to act on.
void say(const char* what, int err) {
  if (stderr_given_up) return;
  char why[128];
  char text[256];
  const int n = std::snprintf(text, sizeof text, "rotamo: %s: %s\n", what,
                              strerror_r(err, why, sizeof why));
  if (n <= 0) return;
  const size_t len = static_cast<size_t>(n) < sizeof text
                         ? static_cast<size_t>(n)
                         : sizeof text - 1;
  const sig_atomic_t was = phase;
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (sigsetjmp(message_jump, 1) != 0) {  // the mask is restored
    stderr_given_up = true;
    phase = was;
    return;
  }
  phase = kMessage;
  pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
  for (size_t done = 0; done < len;) {
    const ssize_t w = write(STDERR_FILENO, text + done, len - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;  // a wake
    } else {
      break;  // standard error cannot be written: nothing to say it on
    }
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  phase = was;
}

// Says a recorded failure, once.
void say_once(Failure* f) {
  const int err = f->err.load();
  if (err == 0 || f->said) return;
  f->said = true;
  f->seen.store(true);
  say(f->what, err);
}

// Records the first failure of its kind.
void note(Failure* f, int err) {
  int none = 0;
  f->err.compare_exchange_strong(none, err != 0 ? err : EIO);
}

// --- descriptors ------------------------------------------------------------

// Acquired at start-up, above descriptor 2 and closed on exec: a copy of
// standard output (-1 where descriptor 1 is not open), and a socket pair
// into which the stream's buffer is flushed at the end, at once and whole,
// so that the main thread writes the lines out itself and sees each one go.
int stdout_copy = -1;
int capture_in = -1;   // descriptor 1 while the buffer is flushed
int capture_out = -1;  // read back from here

// Moves *fd above 2 (where it is not already), close-on-exec, and
// non-blocking if asked; says which call failed.
bool settle(int* fd, bool nonblocking) {
  if (*fd <= STDERR_FILENO) {
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    close(*fd);
    *fd = moved;
    if (moved < 0) {
      say("cannot move a descriptor above 2", err);
      return false;
    }
  } else {
    fcntl(*fd, F_SETFD, FD_CLOEXEC);
  }
  if (nonblocking) fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);
  return true;
}

bool acquire_descriptors() {
  stdout_copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (stdout_copy < 0 && errno != EBADF) {
    say("cannot duplicate standard output", errno);
    return false;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    say("cannot create a socket pair", errno);
    return false;
  }
  capture_in = fds[0];
  capture_out = fds[1];
  if (!settle(&capture_in, true) || !settle(&capture_out, true)) return false;
  // Room for any stream buffer (the C library's is at most BUFSIZ).
  const int room = 1 << 18;
  setsockopt(capture_in, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return true;
}

// The grace timer delivers the first taken-over signal; none is needed
// where no signal is taken over.
bool acquire_timer() {
  for (const int sig : kTerminating) {
    if (sigismember(&taken, sig) != 1) continue;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = sig;
    if (timer_create(CLOCK_MONOTONIC, &ev, &grace_timer) != 0) {
      say("cannot create a timer", errno);
      return false;
    }
    return true;
  }
  return true;
}

// --- the end ----------------------------------------------------------------

// Replaces descriptor 1 by `fd`; descriptors never fail to be replaced but
// for a passing EINTR or EBUSY.
void put_on_stdout(int fd) {
  while (dup2(fd, STDOUT_FILENO) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
}

// Writes `len` bytes to standard output a line at a time, so that every
// line that goes out counts as progress; waits for a non-blocking one.
// False after a failed write, which is recorded.
bool write_lines(const char* p, size_t len) {
  while (len > 0) {
    const void* nl = std::memchr(p, '\n', len);
    const size_t line =
        nl == nullptr
            ? len
            : static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
    const ssize_t w = write(STDOUT_FILENO, p, line);
    if (w > 0) {
      progressed = 1;
      p += w;
      len -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else {
      note(&write_failure, w < 0 ? errno : EIO);
      return false;
    }
  }
  return true;
}

// Writes out what standard output holds, every line whole. The stream's
// lock waits for a line being printed; the threads start no new one, so the
// main thread's turn comes with the last line in progress. The lock is never
// released: the threads end with the process.
void write_out_lines() {
  flockfile(stdout);
  if (stdout_copy < 0) {  // no descriptor 1: the flush fails at once
    if (std::fflush(stdout) != 0) note(&write_failure, errno);
    return;
  }
  put_on_stdout(capture_in);
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  put_on_stdout(stdout_copy);
  if (!flushed) note(&write_failure, err);
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(capture_out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // all read
    if (!write_lines(chunk, static_cast<size_t>(n))) return;
  }
}

// Ends the run: the threads start no new line, a failed sleep is said, the
// lines are written out, a failed write is said, and the process ends by the
// first signal received, if any has been by then; otherwise returns the exit
// status for main: 1 after a failed write or sleep, else 0. Called with the
// signals blocked; from here on they are received.
int finish() {
  stop_printing.store(true);
  ending = 1;
  phase = kEnding;
  pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
  say_once(&sleep_failure);
  write_out_lines();
  say_once(&sleep_failure);  // one that failed while the lines were written out
  say_once(&write_failure);
  const int status =
      write_failure.err.load() != 0 || sleep_failure.err.load() != 0 ? 1 : 0;
  phase = kDone;
  if (first_signal != 0) end_by_signal(first_signal);
  return status;
}

// --- input ----------------------------------------------------------------

enum class Input { kByte, kEnd, kHangUp, kEvent };

// A terminal in non-canonical mode with VMIN 0: a read that returns nothing
// has timed out (VTIME), it is not the end of input.
bool read_timed_out() {
  termios tio;
  return tcgetattr(STDIN_FILENO, &tio) == 0 && (tio.c_lflag & ICANON) == 0 &&
         tio.c_cc[VMIN] == 0;
}

// The input terminal has hung up: it no longer answers as a terminal, or a
// read failed with EIO while this process is in its foreground (the EIO of
// job control goes to a background process alone, which stays end of input).
bool hung_up(ssize_t n) {
  termios tio;
  if (tcgetattr(STDIN_FILENO, &tio) != 0) return true;
  if (n == 0) return false;
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

// Waits for the next byte of standard input, a taken-over signal, or an
// event of a periodic thread. Reads the descriptor itself, one byte at a
// time and without waiting for readiness first, so that a byte is taken as
// soon as a read can have it, whatever a terminal's VMIN; a descriptor that
// is not ready (a non-blocking one, a terminal's VTIME) is waited for with
// poll. The signals are unblocked only here, and a signal ends the wait
// wherever it is, even in a read that another reader of the same input has
// left with nothing to read.
Input next_input(bool terminal, unsigned char* byte) {
  if (sigsetjmp(input_jump, 1) != 0) return Input::kEvent;  // mask restored
  bool poll_first = false;
  for (;;) {
    phase = kInput;
    pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
    const bool event = first_signal != 0 || sleep_failure.err.load() != 0 ||
                       (write_failure.err.load() != 0 && !write_failure.said);
    ssize_t n = -1;
    int err = EINTR;
    if (!event) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (!poll_first || poll(&in, 1, -1) >= 0) {
        errno = 0;
        n = read(STDIN_FILENO, byte, 1);
        err = errno;
      }
    }
    pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
    phase = kBusy;
    if (event) return Input::kEvent;
    poll_first = false;
    if (n == 1) return Input::kByte;
    if (n < 0 && err == EINTR) continue;  // a wake, or poll's
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      poll_first = true;
      continue;
    }
    if (terminal && (n == 0 || err == EIO)) {
      if (hung_up(n)) {
        return sigismember(&taken, SIGHUP) == 1 ? Input::kHangUp : Input::kEnd;
      }
      if (n == 0 && read_timed_out()) {
        poll_first = true;
        continue;
      }
    }
    return Input::kEnd;
  }
}

}  // namespace

// Burns processor time in proportion to `loops`; a count of zero or less does
// nothing. The empty asm takes the accumulator as an operand on every round,
// so no optimisation level can fold or drop the multiplications.
void waste(int loops) {
  uint32_t acc = 13;
  for (int i = 0; i < loops; ++i) {
    acc *= 17u;
    __asm__ volatile("" : "+r"(acc));
  }
}

// Start routine of every periodic thread: `arg` is its ThreadParams. Waits at
// pb for the common start instant, then runs one job per period: job k is
// planned at start + k * period_us and reached by an absolute sleep. The plan
// only ever advances by the period, so a late job is followed at once by the
// next until the thread has caught up, and no job is skipped. Once the run's
// end has begun the thread starts no line and parks.
void* thread_code(void* arg) {
  const ThreadParams* p = static_cast<const ThreadParams*>(arg);
  timespec t;
  pb.wait(&t);
  for (;;) {
    if (stop_printing.load()) park();
    if (std::printf("TH %d activated at time %ld\n", p->id,
                    static_cast<long>(t.tv_nsec / NSEC_PER_USEC)) < 0) {
      note(&write_failure, errno);
    }
    if (write_failure.err.load() != 0 && !write_failure.seen.load())
      wake_main();
    waste(p->waste_loops);
    timespec_add_us(&t, p->period_us);
    // An interrupted sleep would run the next job early: sleep again. A
    // failed one is told to the main thread, which ends the run, and the
    // thread prints no job before its instant: it never prints again.
    int rc;
    while ((rc = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr)) ==
           EINTR) {
    }
    if (rc != 0) {
      note(&sleep_failure, rc);
      while (!sleep_failure.seen.load()) {
        wake_main();
        poll(nullptr, 0, 10);
      }
      park();
    }
  }
}

int main() {
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  main_thread = pthread_self();
  take_over_signals();
  if (!acquire_descriptors() || !acquire_timer()) {
    if (first_signal != 0) end_by_signal(first_signal);
    return 1;
  }
  const bool terminal = isatty(STDIN_FILENO) == 1;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param param{};
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    params[i] = kTaskTable[i];
    // Stored only: the inherit-scheduler setting stays at its default, so
    // each thread inherits the policy and priority of the process.
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    param.sched_priority = kBasePriority + i;
    pthread_attr_setschedparam(&attr, &param);
    const int rc = pthread_create(&threads[i], &attr, thread_code, &params[i]);
    if (rc != 0) {
      char what[32];
      std::snprintf(what, sizeof what, "cannot create thread %d", i);
      say(what, rc);
      if (first_signal != 0) end_by_signal(first_signal);
      return 1;
    }
  }
  pthread_attr_destroy(&attr);

  for (;;) {
    unsigned char c = 0;
    switch (next_input(terminal, &c)) {
      case Input::kByte:
        if (c == 'q') return finish();
        if (c == 's') pb.start();
        break;
      case Input::kHangUp:
        // As if SIGHUP had come first: the terminal's own may follow.
        if (first_signal == 0) first_signal = SIGHUP;
        return finish();
      case Input::kEnd:  // as "q"
        return finish();
      case Input::kEvent:
        if (first_signal != 0 || sleep_failure.err.load() != 0) return finish();
        say_once(&write_failure);
        if (first_signal != 0) return finish();  // it gave the message up
        break;
    }
  }
}
