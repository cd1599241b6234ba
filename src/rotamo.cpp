// SPDX-License-Identifier: MIT
// rotamo: three periodic POSIX threads started together at one barrier.
//
// Commands on standard input: "s" releases the threads, "q" ends the program.
// Every job writes "TH <id> activated at time <us>" to standard output, where
// <us> is the sub-second part, in microseconds, of the job's planned instant.
//
// No line is lost silently: on "q", at the end of input, on SIGINT, SIGTERM
// or SIGHUP, when the input terminal hangs up and when a sleep fails, the
// buffered lines are written out whole before the process ends; a failed
// write to standard output or a failed sleep is reported once on standard
// error and in the exit status.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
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

// Reports `what` with the reason `err` on standard error, the first time
// `once` is set; later reports of the same kind say nothing.
void report_once(std::atomic<bool>* once, const char* what, int err) {
  if (once->exchange(true)) return;
  char why[128];
  std::fprintf(stderr, "rotamo: %s: %s\n", what,
               strerror_r(err, why, sizeof why));
}

// Set by the first failed write to standard output, and by the first failed
// sleep; each is reported once and makes the exit status 1.
std::atomic<bool> write_failed{false};
std::atomic<bool> sleep_failed{false};

void report_write_error(int err) {
  report_once(&write_failed, "cannot write standard output", err);
}

// The terminating signals that rotamo takes over where it inherits them at
// their default action and unblocked, so that it can write out the buffered
// lines first.
constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

// The taken-over signals are blocked in every thread (the periodic threads
// inherit the mask) but in the main thread while it waits for input and
// while it writes out the lines at the end; so only the main thread runs
// on_signal, and only there.
sigset_t run_mask;   // the inherited mask, with the taken-over signals blocked
sigset_t wait_mask;  // the inherited mask as it was
sigset_t taken;      // the signals taken over

// Written by on_signal alone, read by the main thread.
volatile sig_atomic_t first_signal = 0;   // the first signal received
volatile sig_atomic_t latest_signal = 0;  // the latest
volatile sig_atomic_t signals_received = 0;

// While input_armed is set, on_signal leaves the wait for input by jumping to
// input_jump, wherever the wait is: in poll, in read, or between them. Both
// are async-signal-safe, so leaving them by the jump is sound; that they are
// cancellation points changes nothing, since the main thread is never
// cancelled.
sigjmp_buf input_jump;
volatile sig_atomic_t input_armed = 0;

void on_signal(int sig) {
  if (first_signal == 0) first_signal = sig;
  latest_signal = sig;
  signals_received = signals_received + 1;
  if (input_armed != 0) {
    input_armed = 0;
    siglongjmp(input_jump, 1);
  }
}

// Takes over the signals of kTerminating that are at their default action
// and not blocked, and blocks them in the calling thread, and so in every
// thread it creates. A signal the parent ignored or blocked keeps that state.
void take_over_terminating_signals() {
  sigemptyset(&taken);
  pthread_sigmask(SIG_BLOCK, nullptr, &wait_mask);
  for (const int sig : kTerminating) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        sigismember(&wait_mask, sig) == 0) {
      sigaddset(&taken, sig);
    }
  }
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  pthread_sigmask(SIG_BLOCK, nullptr, &run_mask);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigfillset(&sa.sa_mask);
  for (const int sig : kTerminating) {
    // No SA_RESTART: a write that a signal finds blocked fails with EINTR.
    if (sigismember(&taken, sig) == 1) sigaction(sig, &sa, nullptr);
  }
}

// Ends the process by `sig`. Only `sig` goes back to its default action and
// is unblocked, so no other signal pending by now can end it instead.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  for (;;) raise(sig);  // the default action ends the process
}

// Writes out what standard output holds, every line whole: the stream's lock
// waits for a line being printed and then keeps the threads from printing
// more. The lock is never released; the threads end with the process.
//
// The taken-over signals are received meanwhile. One that was pending before
// the write-out, or that arrives while it makes progress, is only noted. One
// that arrives while it is blocked (a write that has written nothing yet, or
// the lock held for a whole retry interval longer by a thread whose own
// write is blocked) ends the process at once by that signal. A failed write
// is reported once.
void write_out_lines() {
  pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);  // pending ones: now
  const sig_atomic_t before = signals_received;
  sig_atomic_t at_last_try = before;
  while (ftrylockfile(stdout) != 0) {
    const sig_atomic_t now = signals_received;
    if (now != before && now == at_last_try) end_by_signal(latest_signal);
    at_last_try = now;
    constexpr timespec kRetry{0, NSEC_PER_SEC / 1000};
    nanosleep(&kRetry, nullptr);
  }
  errno = 0;
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
  if (!written && err == EINTR && signals_received != before) {
    end_by_signal(latest_signal);
  }
  if (!written) report_write_error(err);
}

// Writes out the lines at the end of the run and ends the process by the
// first signal received, if any has been by then; otherwise returns the exit
// status for main: 1 after a failed write or sleep, else 0.
int finish() {
  write_out_lines();
  if (first_signal != 0) end_by_signal(first_signal);
  return write_failed.load() || sleep_failed.load() ? 1 : 0;
}

// A byte written here wakes the main thread: a periodic thread's sleep has
// failed. Both ends are above 2 and close on exec.
int wake_fds[2] = {-1, -1};

bool open_wake_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    wake_fds[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fds[i]);
  }
  return wake_fds[0] >= 0 && wake_fds[1] >= 0;
}

// Said by a periodic thread whose sleep failed: it never prints again, and
// the main thread ends the process.
void report_sleep_error(int err) {
  report_once(&sleep_failed, "cannot sleep until the next job", err);
  const char byte = 1;
  if (write(wake_fds[1], &byte, 1) < 0) {
    // Full: the main thread is woken already.
  }
}

enum class Input { kByte, kEnd, kSignal, kHangUp, kSleepFailed };

// True where standard input is a terminal that has hung up: it reads as
// end of file (or EIO) and no longer answers as a terminal.
bool hung_up(bool was_terminal, ssize_t n, int err) {
  if (!was_terminal) return false;
  if (n < 0) return err == EIO;
  termios tio;
  return tcgetattr(STDIN_FILENO, &tio) != 0;
}

// Waits for the next byte of standard input, a taken-over signal, or a
// failed sleep. Reads the descriptor itself, one byte at a time, so that
// nothing waits in a buffer that the wait cannot see. A descriptor that is
// not ready (a non-blocking one) is waited for; end of input and read errors
// end input. The signals are unblocked only here, and a signal ends the wait
// wherever it is, even in a read that another reader of the same input has
// left with nothing to read.
Input next_input(bool terminal, unsigned char* byte) {
  if (sigsetjmp(input_jump, 1) != 0) return Input::kSignal;  // mask restored
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
    input_armed = 1;
    pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
    const int ready = poll(fds, 2, -1);
    ssize_t n = -1;
    errno = 0;
    if (ready > 0 && fds[1].revents == 0) n = read(STDIN_FILENO, byte, 1);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
    input_armed = 0;
    if (ready < 0) {
      if (err == EINTR) continue;
      return Input::kEnd;
    }
    if (fds[1].revents != 0) return Input::kSleepFailed;
    if (n == 1) return Input::kByte;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
      continue;
    }
    if (sigismember(&taken, SIGHUP) == 1 && hung_up(terminal, n, err)) {
      return Input::kHangUp;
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
// next until the thread has caught up, and no job is skipped.
void* thread_code(void* arg) {
  const ThreadParams* p = static_cast<const ThreadParams*>(arg);
  timespec t;
  pb.wait(&t);
  for (;;) {
    if (std::printf("TH %d activated at time %ld\n", p->id,
                    static_cast<long>(t.tv_nsec / NSEC_PER_USEC)) < 0) {
      report_write_error(errno);
    }
    waste(p->waste_loops);
    timespec_add_us(&t, p->period_us);
    // An interrupted sleep would run the next job early: sleep again. A
    // failed one is said, and the thread prints no job before its instant:
    // it never prints again (its signals are blocked, so pause never
    // returns), and the main thread ends the process.
    int rc;
    while ((rc = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr)) ==
           EINTR) {
    }
    if (rc != 0) {
      report_sleep_error(rc);
      for (;;) pause();
    }
  }
}

int main() {
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  take_over_terminating_signals();
  if (!open_wake_pipe()) {
    char why[128];
    std::fprintf(stderr, "rotamo: cannot create a pipe: %s\n",
                 strerror_r(errno, why, sizeof why));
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
      // The threads created so far are running: use the reentrant form.
      char why[128];
      std::fprintf(stderr, "rotamo: cannot create thread %d: %s\n", i,
                   strerror_r(rc, why, sizeof why));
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
      case Input::kSignal:
      case Input::kSleepFailed:
        return finish();
    }
  }
}
