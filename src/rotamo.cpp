// SPDX-License-Identifier: MIT
// rotamo: three periodic POSIX threads started together at one barrier. "s"
// on standard input releases them, "q" ends the program. Every job writes
// "TH <id> activated at time <us>" to standard output, <us> being the
// sub-second part, in microseconds, of the job's planned instant. The end of
// a run, which loses no line silently, follows main; its contract heads it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// The three threads' start barrier; it lives until the process ends.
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

// --- the end of a run: its entry points, defined below main ---------------
// Start-up, before any other thread: the banner, the signals, the end's needs.
void prepare();
// Thread `thread` could not be created (`err`): said, and the run ends.
int creation_failed(int thread, int err);
enum class Command { kStart, kQuit };
// The next "s", or kQuit for "q", end of input, a hang-up, a signal or a
// failed sleep; says meanwhile what the threads met.
Command next_command();
// Writes out the lines printed, says what failed; main's status, or a signal.
int finish();
// The job's line on standard output's stream, or once the end has begun, park.
void put_line(int id, const timespec& planned);
// The absolute sleep (CLOCK_REALTIME); after a failed one, the end and park.
void sleep_until(const timespec& next);

}  // namespace

// Burns processor time in proportion to `loops` (none for zero or less); the
// empty asm uses the accumulator every round, so no optimisation drops it.
void waste(int loops) {
  uint32_t acc = 13;
  for (int i = 0; i < loops; ++i) {
    acc *= 17u;
    __asm__ volatile("" : "+r"(acc));
  }
}

// Start routine of every periodic thread (`arg`: its ThreadParams): from pb's
// start instant on, job k is planned at start + k * period_us and reached by
// an absolute sleep. The plan only ever advances by the period, so a late job
// is followed at once by the next until caught up, and none is skipped.
void* thread_code(void* arg) {
  const ThreadParams* p = static_cast<const ThreadParams*>(arg);
  timespec t;
  pb.wait(&t);
  for (;;) {
    put_line(p->id, t);
    waste(p->waste_loops);
    timespec_add_us(&t, p->period_us);
    sleep_until(t);
  }
}

int main() {
  prepare();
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
    if (rc != 0) return creation_failed(i, rc);
  }
  pthread_attr_destroy(&attr);
  while (next_command() == Command::kStart) pb.start();
  return finish();
}

namespace {

// --- the end of a run --------------------------------------------------------
//
// No line is lost silently. The run ends on "q", at the end of input, on
// SIGINT, SIGTERM or SIGHUP, when the input terminal hangs up and when a
// sleep fails. From that moment the threads start no new line; the lines
// printed before it are written out whole, however slowly the output takes
// them, then what failed is said, and the process ends: by the first signal
// received, if any, else with status 0 (1 after a failed write, sleep or
// thread creation, or lines the end's own file could not keep).
//
// The grace rule: a signal that comes once the end has begun (the first
// after "q", or a second one) ends the process by that signal as soon as 1 s
// has passed since the later of that signal and the last line that went out.
// Messages go to standard error from the main thread and never hold up the
// commands; once the end has begun, a message that standard error takes no
// byte of for 1 s is given up, with every later one. A failed write to
// standard error changes nothing: it never ends the process. Once a signal
// has been received, a write-out that meets a reader that has gone ends the
// process by that signal.

// --- written once, by the main thread at start-up before any other thread
// exists; read by every thread and by the handlers --------------------------

pthread_t main_thread;
bool input_terminal = false;  // standard input is a terminal

// Sent by a periodic thread to the main thread alone, and by the main
// thread's tick. Its default action is to ignore it, and one from elsewhere
// is ignored still.
constexpr int kWakeSignal = SIGURG;

// The main thread's tick: a POSIX timer on CLOCK_MONOTONIC that signals
// kWakeSignal, so that an interval timer the process inherited (alarm,
// setitimer) keeps running with its own signal and action.
constexpr int kTickUs = 10000;              // 10 ms
constexpr int64_t kGraceNs = NSEC_PER_SEC;  // 1 s
bool have_timer = false;
timer_t tick_timer;

// Where no POSIX timer can be had (no signal may be queued), the tick is the
// process's interval timer with SIGALRM, which the kernel sends with si_code
// SI_KERNEL: no other process can send that. It is taken only where no
// interval timer was inherited and SIGALRM is not blocked; one from
// elsewhere then acts as it would have: it ends the process where it was
// inherited at its default action, and is ignored otherwise.
bool alarm_tick = false;
bool alarm_default = false;
bool sigpipe_default = false;  // SIGPIPE inherited at its default, unblocked

// The taken-over signals and the wake (which the tick sends too) are blocked
// in every thread (the periodic threads inherit the mask) but in the main
// thread while it waits and writes; so only the main thread runs the handlers.
// SIGPIPE is blocked in every thread: a write that meets a reader that has gone
// fails with EPIPE, and the main thread decides what SIGPIPE would have done.
sigset_t run_mask;   // the inherited mask, with those signals blocked
sigset_t wait_mask;  // the inherited mask, with the wake not
sigset_t taken;      // the signals taken over

// Standard output is a terminal left non-blocking that cannot be opened
// anew faithfully: each line is written by its thread, waiting for room.
bool stdout_waits = false;

// Acquired at start-up, above descriptor 2 and closed on exec: a copy of
// standard output (-1 where descriptor 1 is not open), and an unlinked file
// into which the stream's buffer is flushed at the end, at once and whole
// whatever its size, so that the main thread writes the lines out itself and
// sees each one go. Without either, the end flushes the stream straight to
// standard output.
int stdout_copy = -1;
int capture = -1;

// --- the end's stage, signals and progress: the stage and the signals are
// written by the main thread and its handlers (which run in it alone, one at
// a time); the failures and the progress also by the periodic threads ------

// Where the run is. The threads read it before each line, the handlers at
// every signal; it changes in enter() alone.
enum Stage : int {
  kRunning,  // signals blocked, or received and left to the main thread
  kAtInput,  // waiting for input: a taken-over signal jumps out
  kEnding,   // writing out the lines and the messages
  kDone,     // about to end: a taken-over signal ends the process by it
};
std::atomic<int> stage{kRunning};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers change it");

void enter(Stage s) { stage.store(s); }
bool ending() { return stage.load() >= kEnding; }

volatile sig_atomic_t first_signal = 0;  // the first signal received
// The first signal received once the end had begun: it ends the process by
// the grace rule.
volatile sig_atomic_t grace_signal = 0;

// Leaving poll or read by the jump is sound: they are async-signal-safe,
// and the main thread is never cancelled.
sigjmp_buf input_jump;

// CLOCK_MONOTONIC, ns, of the last progress of the end: the grace signal's
// arrival, or a line that went out.
std::atomic<int64_t> last_progress_ns{0};
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "the signal handlers read it");

// A failure that a periodic thread meets: the first failed write to
// standard output, or the first failed sleep. The thread records it and
// wakes the main thread, which says it and makes the exit status 1. The
// main thread records its own of the end likewise.
struct Failure {
  const char* what;                // the message, before the reason
  std::atomic<int> err{0};         // the first error recorded; 0: none
  std::atomic<bool> taken{false};  // the main thread has it to say
};
Failure write_failure{"cannot write standard output"};
Failure sleep_failure{"cannot sleep until the next job"};
// The end's own file in /tmp could not take the stream's buffer (grown past
// what was reserved at start-up): the lines past what it took are lost.
Failure keep_failure{"cannot keep the last lines in rotamo's file in /tmp"};

// --- the messages: the main thread's alone, never its handlers' ------------

// The messages waiting for standard error, oldest first, each
// "rotamo: <what>: <reason>[; <then>]\n", or `what` alone where it has no
// reason (the banner). A failure's reason is read when its message is begun.
struct Message {
  const char* what;
  int err;  // the reason, unless `failure` gives it; 0: none
  const Failure* failure;
  const char* then;  // what follows from it, or nullptr
};
constexpr int kMessages = 7;
Message queue[kMessages];
int queued = 0;
char text[320];        // the oldest message, once begun
size_t text_len = 0;   // 0: none begun
size_t text_done = 0;  // bytes of it written
// Set once a message has been given up: standard error takes no more, and
// no later message waits for it.
bool stderr_given_up = false;

// --- what the periodic threads tell the main thread -----------------------

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * NSEC_PER_SEC + now.tv_nsec;
}

// Records the first failure of its kind (a thread's or the main thread's).
void note(Failure* f, int err) {
  int none = 0;
  f->err.compare_exchange_strong(none, err != 0 ? err : EIO);
}

// A periodic thread has put out a line, or printed it: once the end has
// begun, that is progress of the write-out.
void line_done() {
  if (ending()) last_progress_ns.store(monotonic_ns());
}

// Wakes the main thread for a failure it has not taken yet; with `until`,
// again and again until it has, which it does once the end has begun.
void wake_for(Failure* f, bool until) {
  if (f->err.load() == 0) return;
  // A wake that came just before the main thread began to wait is not
  // seen: the thread wakes it again until it has taken the failure.
  while (!f->taken.load()) {
    pthread_kill(main_thread, kWakeSignal);
    if (!until) return;
    poll(nullptr, 0, 10);
  }
}

// A thread that prints no more parks here; it ends with the process.
[[noreturn]] void park() {
  for (;;) pause();  // its signals are blocked: pause never returns
}

// --- signals --------------------------------------------------------------

// The terminating signals that rotamo takes over where it inherits them at
// their default action and unblocked, so that it can write out the lines
// first.
constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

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

// The grace rule, at every tick and every signal.
void check_grace() {
  if (grace_signal != 0 &&
      monotonic_ns() - last_progress_ns.load() >= kGraceNs) {
    end_by_signal(grace_signal);
  }
}

void on_signal(int sig, siginfo_t* /*info*/, void* /*context*/) {
  if (first_signal == 0) first_signal = sig;
  if (ending() && grace_signal == 0) {
    grace_signal = sig;
    last_progress_ns.store(monotonic_ns());
    if (!have_timer) end_by_signal(sig);  // no grace can be timed
  }
  check_grace();
  if (stage.load() == kAtInput) {
    enter(kRunning);
    siglongjmp(input_jump, 1);
  }
  if (stage.load() == kDone) end_by_signal(first_signal);
  // Otherwise the write-out goes on; a blocked write fails with EINTR.
}

// A wake from a periodic thread, or a tick, only interrupts what the main
// thread waits in (no SA_RESTART); the main thread then looks at what was
// recorded. A tick also looks at the grace rule.
void on_wake(int /*sig*/, siginfo_t* /*info*/, void* /*context*/) {
  check_grace();
}

void on_alarm(int sig, siginfo_t* info, void* /*context*/) {
  if (info == nullptr || info->si_code != SI_KERNEL) {
    if (alarm_default) end_by_signal(sig);
    return;
  }
  check_grace();
}

// The timer ticks every kTickUs while `on`, interrupting what the main
// thread waits in.
void tick(bool on) {
  if (!have_timer) return;
  if (alarm_tick) {
    itimerval v{};
    if (on) {
      v.it_value.tv_usec = kTickUs;
      v.it_interval.tv_usec = kTickUs;
    }
    setitimer(ITIMER_REAL, &v, nullptr);
    return;
  }
  itimerspec v{};
  if (on) {
    v.it_value.tv_nsec = kTickUs * NSEC_PER_USEC;
    v.it_interval.tv_nsec = kTickUs * NSEC_PER_USEC;
  }
  timer_settime(tick_timer, 0, &v, nullptr);
}

// Installs the handlers: without SA_RESTART, so that a wait that a signal
// finds fails, or with it, where a write that a signal interrupts must go
// on (the C library drops what it could not write).
void install_handlers(bool restart) {
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
  sigfillset(&sa.sa_mask);
  sa.sa_sigaction = on_signal;
  for (const int sig : kTerminating) {
    if (sigismember(&taken, sig) == 1) sigaction(sig, &sa, nullptr);
  }
  sa.sa_sigaction = on_wake;
  sigaction(kWakeSignal, &sa, nullptr);
  sa.sa_sigaction = on_alarm;
  if (alarm_tick) sigaction(SIGALRM, &sa, nullptr);
}

bool at_default_unblocked(int sig, const sigset_t& inherited) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
         sigismember(&inherited, sig) == 0;
}

// Takes over the signals of kTerminating that are at their default action
// and not blocked, and blocks them and the wake in the calling
// thread, and so in every thread it creates. A signal the parent ignored or
// blocked keeps that state.
void take_over_signals() {
  sigset_t inherited;
  sigemptyset(&taken);
  pthread_sigmask(SIG_BLOCK, nullptr, &inherited);
  for (const int sig : kTerminating) {
    if (at_default_unblocked(sig, inherited)) sigaddset(&taken, sig);
  }
  sigpipe_default = at_default_unblocked(SIGPIPE, inherited);
  run_mask = inherited;
  wait_mask = inherited;
  sigdelset(&wait_mask, kWakeSignal);
  sigaddset(&run_mask, kWakeSignal);
  sigaddset(&run_mask, SIGPIPE);
  sigaddset(&wait_mask, SIGPIPE);
  for (const int sig : kTerminating) {
    if (sigismember(&taken, sig) == 1) sigaddset(&run_mask, sig);
  }
  pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
  install_handlers(false);
}

// --- messages -------------------------------------------------------------

void enqueue(const Message& m) {
  if (stderr_given_up || queued == kMessages) return;
  queue[queued++] = m;
  if (!ending()) tick(true);
}

// Queues a recorded failure's message, once.
void take(Failure* f) {
  if (f->err.load() == 0 || f->taken.load()) return;
  f->taken.store(true);
  enqueue({f->what, 0, f, nullptr});
}

void begin_message() {
  const Message& m = queue[0];
  char why[128];
  const int err = m.failure != nullptr ? m.failure->err.load() : m.err;
  const int n = err == 0
                    ? std::snprintf(text, sizeof text, "%s", m.what)
                    : std::snprintf(text, sizeof text, "rotamo: %s: %s%s%s\n",
                                    m.what, strerror_r(err, why, sizeof why),
                                    m.then != nullptr ? "; " : "",
                                    m.then != nullptr ? m.then : "");
  // Every message fits: what and what follows are rotamo's own short texts
  // and the reason fits in `why`; the bound only keeps the write in `text`.
  text_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
  text_done = 0;
}

void drop_message() {
  for (int i = 1; i < queued; ++i) queue[i - 1] = queue[i];
  --queued;
  text_len = 0;
}

void give_up_messages() {
  stderr_given_up = true;
  queued = 0;
  text_len = 0;
}

// What one write of the messages did: wrote the last of them, wrote some,
// was interrupted, found standard error full (EAGAIN), or failed.
enum class Wrote { kAll, kSome, kInterrupted, kFull, kFailed };

// One write of the messages (one at least is queued) to standard error,
// with the signals received: a tick or a signal ends one that blocks. A write
// that fails but for EINTR and EAGAIN gives the messages up (SIGPIPE is blocked
// here).
Wrote write_messages() {
  if (text_len == 0) begin_message();
  if (!have_timer) {  // no tick would end a write that blocks
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1) return Wrote::kFull;
  }
  const bool running = stage.load() == kRunning;
  if (running) pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
  const ssize_t w =
      write(STDERR_FILENO, text + text_done, text_len - text_done);
  const int err = errno;
  if (running) pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
  if (w > 0) {
    text_done += static_cast<size_t>(w);
    if (text_done == text_len) drop_message();
    return queued == 0 ? Wrote::kAll : Wrote::kSome;
  }
  if (w < 0 && err == EINTR) return Wrote::kInterrupted;
  if (w < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Wrote::kFull;
  give_up_messages();  // SIGPIPE, blocked, stays pending for good
  return Wrote::kFailed;
}

// During the run: writes what standard error takes; a message that waits
// for it is tried again at the next tick or event.
void say_now() {
  while (write_messages() == Wrote::kSome) {
  }
  if (queued == 0) tick(false);
}

// At the end: writes every message, each given up (with all later ones)
// once standard error has taken no byte of it for 1 s.
void say_within_grace() {
  int64_t last = monotonic_ns();
  while (queued > 0) {
    const Wrote w = write_messages();
    const int64_t now = monotonic_ns();
    if (w == Wrote::kSome || w == Wrote::kAll) {
      last = now;
      continue;
    }
    if (w == Wrote::kFailed) return;
    if (now - last >= kGraceNs) {
      give_up_messages();
      return;
    }
    // Room is waited for within the grace. Without the timer this wait
    // alone bounds it; with it, a tick also ends a write that blocks.
    if (!have_timer || w == Wrote::kFull) {
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      const int64_t left_ms = (kGraceNs - (now - last)) / 1000000 + 1;
      poll(&out, 1, static_cast<int>(left_ms));
    }
  }
}

// --- the end's resources ----------------------------------------------------

constexpr const char* kPlainEnd =
    "the end of the run writes the lines straight out";

// Moves *fd above 2 (where it is not already), close-on-exec; the error
// number of the call that failed, or 0.
int settle(int* fd) {
  if (*fd > STDERR_FILENO) {
    return fcntl(*fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : errno;
  }
  const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  close(*fd);
  *fd = moved;
  return moved < 0 ? err : 0;
}

// Runs `f` with SIGXFSZ blocked in the calling thread, so that a write to
// the end's own file that meets a file-size limit fails with EFBIG instead of
// ending the process, as a write to a pipe never would; the SIGXFSZ that it
// raised is taken back, and one pending before stays.
template <typename F>
auto without_sigxfsz(F f) {
  sigset_t xfsz, old, pending;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &xfsz, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGXFSZ) == 1;
  const auto result = f();
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGXFSZ) == 1) {
    const timespec now{};
    sigtimedwait(&xfsz, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

int print_waiting(int id, long us) {
  char line[64];
  const int n =
      std::snprintf(line, sizeof line, "TH %d activated at time %ld\n", id, us);
  // The stream's lock keeps the lines whole as printf's does, and the end
  // waits for a line in progress.
  flockfile(stdout);
  int done = 0;
  int err = 0;
  while (done < n && err == 0) {
    const ssize_t w =
        write(STDOUT_FILENO, line + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else if (w >= 0 || errno != EINTR) {
      err = w < 0 ? errno : EIO;
    }
  }
  funlockfile(stdout);
  errno = err;
  return err == 0 ? n : -1;
}

// Opens the terminal of descriptor 1 anew, blocking, in its place; false
// where that cannot be done faithfully: a pty's master side (its name is the
// multiplexer, whose opening makes a new terminal), a terminal with no name
// here (another devpts), one this user may not open, or a name that now
// leads to another device.
bool reopen_terminal() {
  char name[256];
  if (ptsname_r(STDOUT_FILENO, name, sizeof name) == 0) return false;
  if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return false;
  const int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat was {
  }, now{};
  if (fstat(STDOUT_FILENO, &was) != 0 || fstat(fd, &now) != 0 ||
      !S_ISCHR(now.st_mode) || now.st_rdev != was.st_rdev ||
      (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0)) {
    close(fd);
    return false;
  }
  if (fd != STDOUT_FILENO) close(fd);
  return true;
}

// A terminal left non-blocking (by a program that crashed) would make the
// C library drop the lines that it cannot take at once: descriptor 1 is
// opened anew on the same terminal, blocking, or else every line waits for
// room. Elsewhere (a pipe) the lines that are dropped are said as a failed
// write.
void stdout_blocking() {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0 || isatty(STDOUT_FILENO) != 1) {
    return;
  }
  stdout_waits = !reopen_terminal();
}

// The end's file holds this much from the start, so that a full /tmp or a
// file-size limit is met at start-up, while the plain end can still be
// taken, and not when the stream's buffer is written into it. The stream's
// own buffer is at most BUFSIZ, or a page of a pipe, unless the user has
// enlarged it (stdbuf -o).
constexpr off_t kReserved = 65536;

void acquire_end() {
  stdout_copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (stdout_copy < 0 && errno != EBADF) {
    enqueue({"cannot duplicate standard output", errno, nullptr, kPlainEnd});
    return;
  }
  if (stdout_copy < 0) return;  // no descriptor 1: nothing to write out
  static char name[] = "/tmp/rotamo-XXXXXX";
  capture = mkstemp(name);
  if (capture < 0) {
    enqueue({"cannot create a file in /tmp", errno, nullptr, kPlainEnd});
    return;
  }
  unlink(name);
  int err = settle(&capture);
  static char what[64];
  if (err != 0) {
    std::snprintf(what, sizeof what, "cannot move a descriptor above 2");
  } else {
    err = without_sigxfsz([] {
      int rc;
      while ((rc = posix_fallocate(capture, 0, kReserved)) == EINTR) {
      }
      return rc;
    });
    std::snprintf(what, sizeof what, "cannot reserve %ld bytes in %s",
                  static_cast<long>(kReserved), name);
  }
  if (err != 0) {
    enqueue({what, err, nullptr, kPlainEnd});
    if (capture >= 0) close(capture);
    capture = -1;
  }
}

void acquire_timer() {
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = kWakeSignal;
  if (timer_create(CLOCK_MONOTONIC, &ev, &tick_timer) == 0) {
    have_timer = true;
    return;
  }
  const int err = errno;
  itimerval inherited{};
  const itimerval off{};
  if (getitimer(ITIMER_REAL, &inherited) == 0 &&
      inherited.it_value.tv_sec == 0 && inherited.it_value.tv_usec == 0 &&
      sigismember(&run_mask, SIGALRM) == 0 &&
      setitimer(ITIMER_REAL, &off, nullptr) == 0) {
    alarm_tick = true;
    have_timer = true;
    alarm_default = at_default_unblocked(SIGALRM, run_mask);
    sigaddset(&run_mask, SIGALRM);
    pthread_sigmask(SIG_SETMASK, &run_mask, nullptr);
    install_handlers(false);
    return;
  }
  enqueue({"cannot create a timer", err, nullptr,
           "a signal after the end has begun ends the process at once"});
}

void prepare() {
  main_thread = pthread_self();
  input_terminal = isatty(STDIN_FILENO) == 1;
  take_over_signals();
  enqueue({"Press 's' to start and 'q' to finish\n", 0, nullptr, nullptr});
  stdout_blocking();
  acquire_timer();
  acquire_end();
  tick(true);  // the messages that standard error cannot take at once wait
  say_now();
}

// --- the end ----------------------------------------------------------------

// Replaces descriptor 1 by `fd`; descriptors never fail to be replaced but
// for a passing EINTR or EBUSY.
void put_on_stdout(int fd) {
  while (dup2(fd, STDOUT_FILENO) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
}

// A write of the end met a reader that has gone (SIGPIPE is blocked).
// Before any signal, SIGPIPE at its default ends the process
// as it would have; otherwise it is a failed write, said before the process
// ends, by the first signal if one has been received.
void broken_pipe() {
  if (first_signal == 0 && sigpipe_default) end_by_signal(SIGPIPE);
  note(&write_failure, EPIPE);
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
      last_progress_ns.store(monotonic_ns());
      p += w;
      len -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else if (w < 0 && errno == EPIPE) {
      broken_pipe();
      return false;
    } else {
      note(&write_failure, w < 0 ? errno : EIO);
      return false;
    }
  }
  return true;
}

// Where the whole lines of the first `end` bytes of the file `fd` end (a
// line is far shorter than the tail read here).
off_t whole_lines_end(int fd, off_t end) {
  char tail[4096];
  const off_t from = end > static_cast<off_t>(sizeof tail)
                         ? end - static_cast<off_t>(sizeof tail)
                         : 0;
  ssize_t n;
  while ((n = pread(fd, tail, static_cast<size_t>(end - from), from)) < 0 &&
         errno == EINTR) {
  }
  ssize_t last = n - 1;
  while (last >= 0 && tail[last] != '\n') --last;
  return from + last + 1;
}

// Writes the first `end` bytes of the file `fd` to standard output, each
// line in one write however the file is read.
void write_file_out(int fd, off_t end) {
  char chunk[8192];
  size_t held = 0;  // bytes at the start of chunk, read and not written
  off_t at = 0;     // the file's next byte to read
  while (at < end || held > 0) {
    if (at < end && held < sizeof chunk) {
      const size_t want =
          std::min(sizeof chunk - held, static_cast<size_t>(end - at));
      const ssize_t n = pread(fd, chunk + held, want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the file is shorter than was written into it
        note(&keep_failure, n < 0 ? errno : EIO);
        end = at;
      } else {
        at += n;
        held += static_cast<size_t>(n);
      }
    }
    // Whole lines, while more is to come; the rest at the file's end, or a
    // chunk with no line's end in it.
    size_t out = held;
    if (at < end) {
      while (out > 0 && chunk[out - 1] != '\n') --out;
      if (out == 0 && held < sizeof chunk) continue;
      if (out == 0) out = held;
    }
    if (!write_lines(chunk, out)) return;
    std::memmove(chunk, chunk + out, held - out);
    held -= out;
  }
}

// Writes out what standard output holds, every line whole. The stream's
// lock waits for a line being printed; the threads start no new one, so the
// main thread's turn comes with the last line in progress. The lock is never
// released: the threads end with the process.
void write_out_lines() {
  flockfile(stdout);
  if (stdout_copy < 0 || capture < 0) {
    // The plain end: the stream flushed straight to standard output, its
    // writes restarted after every handler. The grace then runs from its
    // signal alone.
    install_handlers(true);
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    install_handlers(false);
    if (!flushed && err == EPIPE) broken_pipe();
    if (!flushed) note(&write_failure, err);
    return;
  }
  put_on_stdout(capture);
  int err = 0;
  const bool flushed = without_sigxfsz([&err] {
    errno = 0;
    const bool ok = std::fflush(stdout) == 0;
    err = errno;
    return ok;
  });
  put_on_stdout(stdout_copy);
  off_t end = lseek(capture, 0, SEEK_CUR);
  if (end < 0) {
    note(&keep_failure, errno);
    return;
  }
  if (!flushed) {  // the file could not take it all: its whole lines go out
    note(&keep_failure, err);
    end = whole_lines_end(capture, end);
  }
  write_file_out(capture, end);
}

// The end, with `status` as main's exit status unless a failure makes it 1.
int end_run(int status) {
  enter(kEnding);
  tick(true);  // the grace rule is looked at on every tick
  pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
  take(&sleep_failure);  // its thread stops waking the main thread
  write_out_lines();
  take(&keep_failure);
  take(&write_failure);
  say_within_grace();
  if (write_failure.err.load() != 0 || sleep_failure.err.load() != 0 ||
      keep_failure.err.load() != 0) {
    status = 1;
  }
  enter(kDone);
  if (first_signal != 0) end_by_signal(first_signal);
  return status;
}

int finish() { return end_run(0); }

int creation_failed(int thread, int err) {
  static char what[32];
  std::snprintf(what, sizeof what, "cannot create thread %d", thread);
  enqueue({what, err, nullptr, nullptr});
  return end_run(1);
}

void hang_up() {
  if (first_signal == 0) first_signal = SIGHUP;  // the terminal's may follow
}

bool handle_event() {
  // A thread's line met a reader that has gone: SIGPIPE at its default
  // ends the process, as it would have there.
  if (write_failure.err.load() == EPIPE && first_signal == 0 &&
      sigpipe_default) {
    end_by_signal(SIGPIPE);
  }
  take(&write_failure);  // said before the next wait for input
  return first_signal != 0 || sleep_failure.err.load() != 0;
}

// --- input ----------------------------------------------------------------

// A terminal in non-canonical mode with VMIN 0: a read that returns nothing
// has timed out (VTIME), it is not the end of input.
bool read_timed_out() {
  termios tio;
  return tcgetattr(STDIN_FILENO, &tio) == 0 && (tio.c_lflag & ICANON) == 0 &&
         tio.c_cc[VMIN] == 0;
}

// The input terminal has hung up: it no longer answers as a terminal, or a
// read failed with EIO while this process is in its foreground or the
// terminal has no foreground at all (it is not the controlling terminal).
// The EIO of job control goes to a background process alone, which stays
// end of input.
bool hung_up(ssize_t n) {
  termios tio;
  if (tcgetattr(STDIN_FILENO, &tio) != 0) return true;
  if (n == 0) return false;
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

// Reads the descriptor itself, one byte at a time and without waiting for
// readiness first, so that a byte is taken as soon as a read can have it,
// whatever a terminal's VMIN; a descriptor that is not ready (a non-blocking
// one, a terminal's VTIME) is waited for with poll. The signals are
// unblocked only here, and a signal ends the wait wherever it is, even in a
// read that another reader of the same input has left with nothing to read.
enum class Input { kByte, kEnd, kHangUp, kEvent };

Input next_input(unsigned char* byte) {
  if (sigsetjmp(input_jump, 1) != 0) return Input::kEvent;  // mask restored
  bool poll_first = false;
  for (;;) {
    if (queued > 0) say_now();
    enter(kAtInput);
    pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
    const bool event =
        first_signal != 0 || sleep_failure.err.load() != 0 ||
        (write_failure.err.load() != 0 && !write_failure.taken.load());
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
    enter(kRunning);
    if (event) return Input::kEvent;
    poll_first = false;
    if (n == 1) return Input::kByte;
    if (n < 0 && err == EINTR) continue;  // a wake, or poll's
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      poll_first = true;
      continue;
    }
    if (input_terminal && (n == 0 || err == EIO)) {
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

// --- the periodic threads' and the command loop's own -----------------------

void put_line(int id, const timespec& planned) {
  if (ending()) park();
  const long us = static_cast<long>(planned.tv_nsec / NSEC_PER_USEC);
  if ((stdout_waits
           ? print_waiting(id, us)
           : std::printf("TH %d activated at time %ld\n", id, us)) < 0) {
    note(&write_failure, errno);
  }
  line_done();
  wake_for(&write_failure, false);
}

void sleep_until(const timespec& next) {
  // An interrupted sleep would run the next job early: sleep again. A
  // failed one is told to the main thread, which ends the run: the thread
  // waits until the end has begun and parks, so it prints no job before
  // its instant.
  int rc;
  while ((rc = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next,
                               nullptr)) == EINTR) {
  }
  if (rc != 0) {
    note(&sleep_failure, rc);
    wake_for(&sleep_failure, true);  // returns once the end has begun
    park();
  }
}

Command next_command() {
  for (;;) {
    unsigned char c = 0;
    switch (next_input(&c)) {
      case Input::kByte:
        if (c == 'q') return Command::kQuit;
        if (c == 's') return Command::kStart;
        break;
      case Input::kHangUp:
        hang_up();
        return Command::kQuit;
      case Input::kEnd:  // as "q"
        return Command::kQuit;
      case Input::kEvent:
        if (handle_event()) return Command::kQuit;
        break;
    }
  }
}

}  // namespace
