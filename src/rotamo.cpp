// rotamo: three periodic POSIX threads started together at one barrier.
//
// Commands on standard input: "s" releases the threads, "q" ends the program.
// Every job writes "TH <id> activated at time <us>" to standard output, where
// <us> is the sub-second part, in microseconds, of the job's planned instant.
//
// No line is lost silently: on "q", at the end of input and on SIGINT,
// SIGTERM or SIGHUP the buffered lines are written out whole before the
// process ends, and a failed write to standard output is reported on
// standard error and in the exit status.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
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

// Set by the first failed write to standard output, which is reported once.
std::atomic<bool> write_failed{false};

void report_write_error(int err) {
  if (write_failed.exchange(true)) return;
  char why[128];
  std::fprintf(stderr, "rotamo: cannot write standard output: %s\n",
               strerror_r(err, why, sizeof why));
}

// The terminating signals that rotamo takes over where it inherits them at
// their default action, so that it can write out the buffered lines first.
constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

// The signal caught, or 0. The taken-over signals are blocked in every
// thread but while the main thread waits for input, so only the main thread
// runs the handler and reads this.
volatile sig_atomic_t caught_signal = 0;

void note_signal(int sig) { caught_signal = sig; }

// Takes over the signals of kTerminating that are at their default action
// and blocks them in the calling thread, and so in every thread it creates.
// Returns in *taken the signals taken over, in *wait_mask the mask to wait
// for input with: the caller's mask as it was, with them unblocked.
void take_over_terminating_signals(sigset_t* taken, sigset_t* wait_mask) {
  sigemptyset(taken);
  for (const int sig : kTerminating) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      sigaddset(taken, sig);
    }
  }
  pthread_sigmask(SIG_BLOCK, taken, wait_mask);
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigfillset(&sa.sa_mask);
  for (const int sig : kTerminating) {
    if (sigismember(taken, sig) == 1) {
      sigdelset(wait_mask, sig);
      sigaction(sig, &sa, nullptr);  // no SA_RESTART: the wait is interrupted
    }
  }
}

// Writes out what standard output holds, every line whole: the stream's lock
// waits for a line being printed and then keeps the threads from printing
// more. It is never released; the threads end with the process. Returns
// false if a write to standard output has failed.
bool write_out_lines() {
  flockfile(stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// Ends the process by `sig`, after the lines printed so far are written out.
// The signals go back to their default actions and are unblocked first, so
// that a second one ends the process at once if the writing blocks.
[[noreturn]] void end_by_signal(int sig, const sigset_t* taken) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (const int s : kTerminating) {
    if (sigismember(taken, s) == 1) sigaction(s, &sa, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, taken, nullptr);
  write_out_lines();
  for (;;) raise(sig);  // the default action ends the process
}

enum class Input { kByte, kEnd, kSignal };

// Waits for the next byte of standard input, or for a taken-over signal.
// Reads the descriptor itself, one byte at a time, so that nothing waits in
// a buffer that the wait cannot see. A descriptor that is not ready (a
// non-blocking one) is waited for; end of input and read errors end input.
Input next_input(const sigset_t* wait_mask, unsigned char* byte) {
  for (;;) {
    if (caught_signal != 0) return Input::kSignal;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    // Unblocks the signals only while it waits: one that comes just before
    // is delivered as the wait begins, and interrupts it.
    if (pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr,
                wait_mask) < 0) {
      if (errno == EINTR) continue;
      return Input::kEnd;  // e.g. no descriptor 0
    }
    const ssize_t n = read(STDIN_FILENO, byte, 1);
    if (n == 1) return Input::kByte;
    if (n == 0) return Input::kEnd;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Input::kEnd;
    }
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
    // An interrupted sleep would run the next job early: sleep again.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) ==
           EINTR) {
    }
  }
}

int main() {
  std::fputs("Press 's' to start and 'q' to finish\n", stderr);
  sigset_t taken;
  sigset_t wait_mask;
  take_over_terminating_signals(&taken, &wait_mask);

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
    const Input in = next_input(&wait_mask, &c);
    if (in == Input::kSignal) end_by_signal(caught_signal, &taken);
    if (in == Input::kEnd || c == 'q') {
      if (!write_out_lines()) report_write_error(errno);
      return write_failed.load() ? 1 : 0;
    }
    if (c == 's') pb.start();
  }
}
