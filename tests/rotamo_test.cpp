// SPDX-License-Identifier: MIT
// End-to-end tests: rotamo as a process, driven through pipes or a
// pseudo-terminal as a user would drive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char kBanner[] = "Press 's' to start and 'q' to finish\n";
constexpr std::array<int64_t, 3> kPeriodUs = {300000, 200000, 100000};
// Bound on waiting for any event: only keeps a broken build from hanging.
constexpr auto kPatience = 30s;

// How many processes a test starts: fewer where a sanitized start-up is
// slow.
constexpr int plain_or_sanitized([[maybe_unused]] int plain,
                                 [[maybe_unused]] int sanitized) {
#ifdef ROTAMO_SANITIZED
  return sanitized;
#else
  return plain;
#endif
}

int64_t realtime_us() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

struct Line {
  std::string text;
  int64_t arrival_us;  // CLOCK_REALTIME when the test read it
};

// One activation line, parsed.
struct Activation {
  int thread;
  int64_t us;
  int64_t arrival_us;
};

// One line as rotamo writes it, byte for byte: the thread 0 to 2, the
// microseconds 0 to 999999 without padding.
Activation parse(const std::string& text, int64_t arrival_us) {
  static const std::regex re(
      "TH ([0-2]) activated at time (0|[1-9][0-9]{0,5})");
  std::smatch m;
  if (std::regex_match(text, m, re)) {
    return {std::stoi(m[1]), std::stoll(m[2]), arrival_us};
  }
  return {-1, -1, arrival_us};  // fails every check
}

enum class Terminal { kPipes, kPty };

// A running rotamo. Standard output (and, on a terminal, standard input) is
// read by a thread of the test that stamps each line as it arrives.
class Rotamo {
 public:
  explicit Rotamo(Terminal term, std::function<void()> in_child = {}) {
    int in[2], out[2], err[2];
    int slave = -1;
    EXPECT_EQ(pipe(err), 0);
    if (term == Terminal::kPty) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master_, 0);
      EXPECT_EQ(grantpt(master_), 0);
      EXPECT_EQ(unlockpt(master_), 0);
      slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
      EXPECT_GE(slave, 0);
      // A line-mode terminal as a user has it, but without echo of the
      // typed commands and without output translation, which would mix
      // with the program's own lines.
      termios tio{};
      tcgetattr(slave, &tio);
      tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
      tio.c_lflag |= ICANON;
      tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(slave, TCSANOW, &tio);
      in[0] = out[1] = slave;
      in_ = out_ = master_;
    } else {
      EXPECT_EQ(pipe(in), 0);
      EXPECT_EQ(pipe(out), 0);
      in_ = in[1];
      out_ = out[0];
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (term == Terminal::kPty) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);  // the controlling terminal
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // in_child may still use the test's descriptors; none stays open.
      if (in_child) in_child();
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execl(ROTAMO_PATH, "rotamo", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
    if (term == Terminal::kPty) {
      close(slave);
    } else {
      close(in[0]);
      close(out[1]);
    }
    out_reader_ = std::thread([this] { read_lines(out_, out_lines_); });
    err_reader_ = std::thread([this] { read_lines(err_, err_lines_); });
  }

  ~Rotamo() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0 && in_ != master_) close(in_);
    out_reader_.join();
    err_reader_.join();
    if (master_ >= 0) close(master_);
    if (out_ != master_) close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }

  // True while the process has not ended.
  bool running() {
    if (exited_) return false;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
  }

  void type(const std::string& s) {
    ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  // End of input on a pipe.
  void close_input() {
    ASSERT_NE(in_, master_);
    close(in_);
    in_ = -1;
  }

  // Waits for the process to end; returns its wait status, or -1 if it is
  // still running after the bound.
  int wait_exit(rusage* usage = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    rusage ignored{};
    while (wait4(pid_, &status, WNOHANG, usage ? usage : &ignored) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
    exited_ = true;
    // The readers end at end of file, once every copy of the descriptors is
    // closed.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [this] { return out_eof_ && err_eof_; });
    return status;
  }

  // Waits until the activations read so far satisfy `done`.
  bool wait_for(
      const std::function<bool(const std::vector<Activation>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return done(parse_locked()); });
  }

  std::vector<Line> out_lines() {
    std::lock_guard lock(mu_);
    return out_lines_;
  }
  std::string out_tail() {
    std::lock_guard lock(mu_);
    return partial_[out_];
  }
  std::string err_text() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const Line& l : err_lines_) s += l.text + "\n";
    return s + partial_[err_];
  }
  std::vector<Activation> activations() {
    std::lock_guard lock(mu_);
    return parse_locked();
  }

 private:
  void read_lines(int fd, std::vector<Line>& lines) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const int64_t now = realtime_us();
      std::lock_guard lock(mu_);
      if (n <= 0) {  // end of file, or EIO once a terminal's slave is gone
        (fd == out_ ? out_eof_ : err_eof_) = true;
        cv_.notify_all();
        return;
      }
      std::string& part = partial_[fd];
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines.push_back({part, now});
          part.clear();
        } else {
          part += buf[i];
        }
      }
      cv_.notify_all();
    }
  }

  std::vector<Activation> parse_locked() const {
    std::vector<Activation> acts;
    for (const Line& l : out_lines_)
      acts.push_back(parse(l.text, l.arrival_us));
    return acts;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, master_ = -1;
  bool exited_ = false;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> out_lines_;             // guarded by mu_
  std::vector<Line> err_lines_;             // guarded by mu_
  std::map<int, std::string> partial_;      // guarded by mu_
  bool out_eof_ = false, err_eof_ = false;  // guarded by mu_
};

std::map<int, std::vector<Activation>> by_thread(
    const std::vector<Activation>& acts) {
  std::map<int, std::vector<Activation>> m;
  for (const Activation& a : acts) m[a.thread].push_back(a);
  return m;
}

size_t count_of(const std::vector<Activation>& acts, int thread) {
  size_t n = 0;
  for (const Activation& a : acts) n += a.thread == thread;
  return n;
}

// Every line is well formed, the first line of each thread carries the same
// number, and line k of thread i carries start + k * period_i (mod 1 s).
void expect_on_schedule(const std::vector<Activation>& acts) {
  const auto threads = by_thread(acts);
  ASSERT_EQ(threads.count(-1), 0u) << "a line that is not an activation";
  ASSERT_EQ(threads.size(), 3u);
  const int64_t start = threads.at(0).front().us;
  for (const auto& [id, lines] : threads) {
    ASSERT_GE(id, 0);
    ASSERT_LE(id, 2);
    for (size_t k = 0; k < lines.size(); ++k) {
      const int64_t want =
          (start + static_cast<int64_t>(k) * kPeriodUs[id]) % 1000000;
      ASSERT_EQ(lines[k].us, want) << "thread " << id << ", line " << k;
    }
  }
}

// The full planned instant, in microseconds, of each thread's line k: the
// start instant is the latest one with the printed sub-second part that is
// not after the first line's arrival.
int64_t start_instant_us(const std::vector<Activation>& acts) {
  const int64_t first = acts.front().arrival_us;
  int64_t s = first / 1000000 * 1000000 + acts.front().us;
  if (s > first) s -= 1000000;
  return s;
}

TEST(Rotamo, QuitBeforeStartPrintsOnlyTheBanner) {
  Rotamo p(Terminal::kPipes);
  p.type("q\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_EQ(p.err_text().size(), 37u);
  EXPECT_TRUE(p.out_lines().empty());
  EXPECT_EQ(p.out_tail(), "");
}

TEST(Rotamo, OtherInputIsIgnoredAndEndOfInputQuits) {
  struct Case {
    const char* name;
    std::string input;
    bool close_after;  // end of input instead of a "q"
  };
  static constexpr char kNoise[] = "abc\n\n S Q\t\x01\xff\0z\nq";
  const Case cases[] = {
      {"other characters, then q", std::string(kNoise, sizeof kNoise - 1),
       false},
      {"end of input at once", "", true},
      {"other characters, then end of input", "xyz\nQ\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rotamo p(Terminal::kPipes);
    p.type(c.input);
    if (c.close_after) p.close_input();
    const int status = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.err_text(), kBanner);
    EXPECT_TRUE(p.out_lines().empty()) << "started without an s";
  }
}

TEST(Rotamo, ThreadsStartTogetherAndKeepTheirPeriods) {
  Rotamo p(Terminal::kPty);
  // The terminal stays in line mode: "s" acts once its line is entered.
  p.type("s");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p.activations().empty()) << "acted before the line was ended";
  p.type("\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 0) >= 3; }));
  // A second "s" returns at once (else the "q" below would never be read)
  // and changes nothing the threads see; other characters do nothing.
  p.type("s\nabc\n s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 0) >= 6; }));
  p.type("q\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto acts = p.activations();
  ASSERT_GE(acts.size(), 3u);
  // The three first lines come at once, all with the start instant.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acts[i].us, acts[0].us) << i;
  expect_on_schedule(acts);
  // Thread 2 runs three jobs for each of thread 0 (give or take the ends).
  const auto n0 = static_cast<int64_t>(count_of(acts, 0));
  const auto n2 = static_cast<int64_t>(count_of(acts, 2));
  EXPECT_GE(n2, 3 * (n0 - 1));
  EXPECT_LE(n2, 3 * n0 + 2);
}

TEST(Rotamo, LateJobsCatchUpWithoutSkippingAny) {
  Rotamo p(Terminal::kPty);
  p.type("s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 2) >= 3; }));
  // Every job planned while the process is stopped is late.
  constexpr int64_t kStoppedUs = 1500000;
  ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::microseconds(kStoppedUs));
  const int64_t resumed = realtime_us();
  ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
  // Wait for jobs planned well after the resumption.
  int64_t start = 0;
  ASSERT_TRUE(p.wait_for([&](const auto& a) {
    start = start_instant_us(a);
    for (int id = 0; id < 3; ++id) {
      const auto n = static_cast<int64_t>(count_of(a, id));
      if (start + (n - 1) * kPeriodUs[id] < resumed + 1000000) return false;
    }
    return true;
  }));
  p.type("q\n");
  ASSERT_EQ(p.wait_exit(), 0);

  const auto acts = p.activations();
  expect_on_schedule(acts);  // no job skipped, none re-planned
  for (const auto& [id, lines] : by_thread(acts)) {
    int64_t max_lag = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      const int64_t planned = start + static_cast<int64_t>(k) * kPeriodUs[id];
      const int64_t lag = lines[k].arrival_us - planned;
      if (planned < resumed) max_lag = std::max(max_lag, lag);
    }
    // The jobs due during the stop ran late ...
    EXPECT_GE(max_lag, kStoppedUs - kPeriodUs[id]) << "thread " << id;
    // ... and the thread has returned to its plan: its last job did not
    // wait for the one before it to be a period late.
    const int64_t last_lag =
        lines.back().arrival_us -
        (start + static_cast<int64_t>(lines.size() - 1) * kPeriodUs[id]);
    EXPECT_LT(last_lag, kStoppedUs / 2) << "thread " << id;
  }
}

TEST(Rotamo, LinesStayWholeWhenTheProcessExitsWhilePrinting) {
  // "q" right after the release races the exit against the threads' first
  // lines. Output goes to a pipe, so it is written out only by the exit.
  constexpr int kRuns = plain_or_sanitized(2400, 96);
  constexpr int kParallel = 12;
  for (int run = 0; run < kRuns; run += kParallel) {
    std::vector<std::unique_ptr<Rotamo>> ps;
    for (int i = 0; i < kParallel; ++i) {
      ps.push_back(std::make_unique<Rotamo>(Terminal::kPipes));
      ps.back()->type("s\nq\n");
    }
    for (auto& p : ps) {
      ASSERT_EQ(p->wait_exit(), 0);
      EXPECT_EQ(p->out_tail(), "") << "a cut last line";
      for (const Activation& a : p->activations()) {
        EXPECT_GE(a.thread, 0) << "a cut or mixed line";
      }
    }
  }
}

TEST(Rotamo, FailedThreadCreationIsReported) {
#ifdef ROTAMO_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  // Thread stacks sized from a 3 GiB stack limit cannot fit in 1 GiB of
  // address space (a limit that a 32-bit rlim_t holds too).
  Rotamo p(Terminal::kPipes, [] {
    constexpr rlim_t kStack = rlim_t{3} << 30;
    constexpr rlim_t kSpace = rlim_t{1} << 30;
    const rlimit stack{kStack, kStack};
    const rlimit as{kSpace, kSpace};
    setrlimit(RLIMIT_STACK, &stack);
    setrlimit(RLIMIT_AS, &as);
  });
  const int status = p.wait_exit();  // no input needed: it must not hang
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string err = p.err_text();
  EXPECT_EQ(err.rfind(kBanner, 0), 0u) << err;
  EXPECT_NE(err.find("cannot create thread 0: "), std::string::npos) << err;
  EXPECT_NE(err.find("Resource temporarily unavailable"), std::string::npos)
      << err;
  EXPECT_TRUE(p.out_lines().empty());
}

// ThreadSanitizer's runtime runs a thread of its own, with no signal
// blocked, which takes process-directed signals and never runs their
// handlers: a program built with it cannot act on SIGINT, SIGTERM or SIGHUP.
#ifdef ROTAMO_TSAN
#define SKIP_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer's own thread takes the signals"
#else
#define SKIP_UNDER_TSAN()
#endif

// Time for the program to act on what it was sent, or to show that it
// does not.
void grace_for_the_program() { std::this_thread::sleep_for(300ms); }

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Standard output on a pipe whose reader has gone.
void stdout_to_a_closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(126);
  close(fds[0]);
  dup2(fds[1], 1);
  close(fds[1]);
}

void stdout_to(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) _exit(126);
  dup2(fd, 1);
  close(fd);
}

TEST(RotamoFaults, UnwritableStandardOutputKeepsTheScheduleAndIsSaidOnce) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
    const char* reason;
  };
  const Case cases[] = {
      {"no descriptor 1", [] { close(1); }, "Bad file descriptor"},
      {"/dev/full", [] { stdout_to("/dev/full"); }, "No space left on device"},
      {"a pipe without a reader, SIGPIPE ignored",
       [] {
         signal(SIGPIPE, SIG_IGN);
         stdout_to_a_closed_pipe();
       },
       "Broken pipe"},
  };
  // The end: "q" (exit status 1), or SIGTERM, which still ends the process
  // by that signal once the failed write-out is said.
  for (const int end_by : {0, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", ended by " << (end_by ? "SIGTERM" : "q"));
#ifdef ROTAMO_TSAN
      if (end_by != 0) continue;  // ThreadSanitizer's thread takes signals
#endif
      Rotamo p(Terminal::kPipes, c.in_child);
      p.type("s\n");
      // Output cannot be watched here: give the threads a second of jobs
      // and check that they did not crash, did not spin on the failures
      // and did not stop the commands.
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(p.running());
      if (end_by != 0) {
        kill(p.pid(), end_by);
      } else {
        p.type("s\nq\n");
      }
      rusage usage{};
      const int status = p.wait_exit(&usage);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (end_by != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), end_by);
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1)
            << "a failed write reported as success";
      }
      EXPECT_EQ(p.err_text(),
                std::string(kBanner) +
                    "rotamo: cannot write standard output: " + c.reason + "\n");
      // Three threads spinning would use about 3 s of processor time.
      EXPECT_LT(cpu_seconds(usage), wall / 2) << "busy while it should sleep";
    }
  }
}

TEST(RotamoFaults, FailedWritesAreSaidOnceAndASignalStillEndsTheProcess) {
  SKIP_UNDER_TSAN();
  // A terminal whose other side has gone: standard output is line-buffered,
  // so every job's write fails at once (EIO).
  Rotamo p(Terminal::kPipes, [] {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(126);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(126);
    close(master);
    dup2(slave, 1);
    close(slave);
  });
  p.type("s\n");
  const std::string said = std::string(kBanner) +
                           "rotamo: cannot write standard output: "
                           "Input/output error\n";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (p.err_text() != said && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // A second of jobs, each failing: still said once, still running.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.err_text(), said);
  EXPECT_TRUE(p.running());
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const int status = p.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(p.err_text(), said);
}

TEST(RotamoFaults, BrokenPipeWithSigpipeAtItsDefaultEndsBySigpipe) {
  Rotamo p(Terminal::kPipes, stdout_to_a_closed_pipe);
  p.type("s\n");
  ASSERT_TRUE(p.running());
  std::this_thread::sleep_for(300ms);
  p.type("q\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(RotamoFaults, NonBlockingInputIsWaitedFor) {
  Rotamo p(Terminal::kPipes,
           [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "ended before any input";
  p.type("s\n");
  std::this_thread::sleep_for(250ms);
  p.type("q\n");
  ASSERT_EQ(p.wait_exit(), 0);
  const auto acts = p.activations();
  ASSERT_GE(acts.size(), 3u);
  expect_on_schedule(acts);
}

std::string temp_path(const char* stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of `text`, parsed; a cut last line counts as a bad line.
std::vector<Activation> parse_all(const std::string& text) {
  std::vector<Activation> acts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) acts.push_back(parse(line, 0));
  if (!text.empty() && text.back() != '\n') acts.push_back({-1, -1, 0});
  return acts;
}

// The lines written to the file at `path` by a run started ("s") at `typed`:
// whole, on schedule, and every job planned more than 100 ms before `until`
// (the moment the run was told to end) is there. Removes the file.
void expect_every_line_kept(const std::string& path, int64_t typed,
                            int64_t until) {
  const auto acts = parse_all(read_file(path));
  unlink(path.c_str());
  ASSERT_GE(acts.size(), 3u) << "the printed lines were lost";
  expect_on_schedule(acts);
  // The start instant: the first after the "s" with the printed sub-second
  // part.
  int64_t start = typed / 1000000 * 1000000 + acts.front().us;
  if (start < typed) start += 1000000;
  for (const auto& [id, lines] : by_thread(acts)) {
    const int64_t due = (until - 100000 - start) / kPeriodUs[id] + 1;
    EXPECT_GE(static_cast<int64_t>(lines.size()), due) << "thread " << id;
  }
}

TEST(RotamoSignals,
     TerminatingSignalsWriteOutThePrintedLinesAndEndByTheSignal) {
  SKIP_UNDER_TSAN();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string path = temp_path("signal");
    Rotamo p(Terminal::kPipes, [&] { stdout_to(path.c_str()); });
    const int64_t typed = realtime_us();
    p.type("s\n");
    std::this_thread::sleep_for(1500ms);
    const int64_t signalled = realtime_us();
    ASSERT_EQ(kill(p.pid(), sig), 0);
    const int status = p.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);

    expect_every_line_kept(path, typed, signalled);
  }
}

TEST(RotamoSignals,
     SignalsIgnoredOrBlockedAtStartStaySoAndOthersKeepTheirDefault) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {"ignored",
       [] {
         signal(SIGINT, SIG_IGN);
         signal(SIGHUP, SIG_IGN);
       },
       {SIGINT, SIGHUP}},
      {"blocked",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         sigaddset(&set, SIGINT);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       },
       {SIGTERM, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rotamo p(Terminal::kPipes, c.in_child);
    p.type("s\n");
    grace_for_the_program();
    for (const int sig : c.sent) kill(p.pid(), sig);
    grace_for_the_program();
    EXPECT_TRUE(p.running())
        << "a signal it inherited " << c.name << " ended it";
    p.type("q\n");
    EXPECT_EQ(p.wait_exit(), 0);
  }
  {
    Rotamo p(Terminal::kPipes);
    p.type("s\n");
    grace_for_the_program();
    kill(p.pid(), SIGUSR1);
    const int status = p.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
  }
}

// A pipe that is full and that nobody reads: the read end, to close once the
// run is over, and the child's set-up that puts its write end on standard
// output.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;  // the test's copy: close once the child has its own
  std::function<void()> in_child;
};

FullPipe stdout_to_a_full_pipe() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  const int w = fds[1];
  return {fds[0], w, [w] {
            fcntl(w, F_SETFL, 0);
            dup2(w, 1);
          }};
}

TEST(RotamoSignals, ASignalEndsABlockedWriteOutAtOnce) {
  SKIP_UNDER_TSAN();
  // Writing out the buffered lines, after a first signal or after "q",
  // blocks on a full pipe: a signal then ends the process at once, by
  // that signal.
  struct Case {
    const char* name;
    std::function<void(Rotamo&)> end;
    int sig;
  };
  const Case cases[] = {
      {"a second signal", [](Rotamo& p) { kill(p.pid(), SIGTERM); }, SIGINT},
      {"a signal after q", [](Rotamo& p) { p.type("q\n"); }, SIGTERM},
      {"SIGHUP after q", [](Rotamo& p) { p.type("q\n"); }, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullPipe out = stdout_to_a_full_pipe();
    Rotamo p(Terminal::kPipes, out.in_child);
    close(out.write_end);
    p.type("s\n");
    std::this_thread::sleep_for(300ms);
    c.end(p);
    grace_for_the_program();
    EXPECT_TRUE(p.running()) << "did not try to write out its lines";
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
    const int status = p.wait_exit();
    close(out.read_end);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
  }
}

TEST(RotamoFaults, RandomInputActsOnlyOnSAndQ) {
  constexpr int kSeeds = plain_or_sanitized(240, 72);
  constexpr int kParallel = 12;
  for (int seed0 = 0; seed0 < kSeeds; seed0 += kParallel) {
    struct Run {
      std::unique_ptr<Rotamo> p;
      bool has_q;
      bool s_first;  // an "s" comes before the first "q" (or the end)
    };
    std::vector<Run> runs;
    for (int seed = seed0; seed < seed0 + kParallel; ++seed) {
      std::mt19937 rng(seed);
      std::string bytes(std::uniform_int_distribution<>(0, 200)(rng), '\0');
      for (char& b : bytes) {
        b = static_cast<char>(std::uniform_int_distribution<>(0, 255)(rng));
      }
      // A third of the runs see no command at all.
      if (seed % 3 == 0) {
        for (char& b : bytes) {
          if (b == 's' || b == 'q') b = 'x';
        }
      }
      const size_t q = bytes.find('q');
      const size_t s = bytes.find('s');
      runs.push_back({std::make_unique<Rotamo>(Terminal::kPipes),
                      q != std::string::npos, s < q});
      runs.back().p->type(bytes);
    }
    std::this_thread::sleep_for(50ms);
    for (Run& r : runs) {
      SCOPED_TRACE(testing::Message() << "seed group " << seed0);
      // Without a "q" the program waits for more input ...
      if (!r.has_q) {
        EXPECT_TRUE(r.p->running()) << "ended without a q";
      }
      // ... and ends at the end of it.
      r.p->close_input();
      const int status = r.p->wait_exit();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(r.p->err_text(), kBanner);
      EXPECT_EQ(r.p->out_tail(), "");
      const auto acts = r.p->activations();
      if (!r.s_first) {
        EXPECT_TRUE(acts.empty()) << "started without an s";
      }
      for (const Activation& a : acts) EXPECT_GE(a.thread, 0) << "a bad line";
    }
  }
}

TEST(RotamoFaults, RepeatedStopsSkipNoJobAndCutNoLine) {
  Rotamo p(Terminal::kPty);
  p.type("s\n");
  size_t seen = 0;
  for (int stop = 0; stop < 4; ++stop) {
    ASSERT_TRUE(
        p.wait_for([&](const auto& a) { return a.size() >= seen + 4; }));
    ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 150 * stop));
    ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
    seen = p.activations().size();
  }
  ASSERT_TRUE(p.wait_for([&](const auto& a) { return a.size() >= seen + 6; }));
  p.type("q\n");
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out_tail(), "");
  expect_on_schedule(p.activations());
}

// --- with the preloaded fixture (tests/preload.cpp) ----------------------

#ifdef ROTAMO_PRELOAD
#define ROTAMO_PRELOAD_AVAILABLE 1
#define SKIP_WITHOUT_PRELOAD()
#else
#define ROTAMO_PRELOAD ""
#define SKIP_WITHOUT_PRELOAD() \
  GTEST_SKIP() << "a preloaded fixture clashes with the sanitizer's runtime"
#endif

using Env = std::vector<std::pair<std::string, std::string>>;

// In the child: preload the fixture with its environment.
std::function<void()> preloaded(Env env) {
  return [env] {
    // LD_PRELOAD splits its value at spaces: it names the fixture alone, and
    // the fixture's folder, whatever its path, goes on the search path.
    const std::string path = ROTAMO_PRELOAD;
    const size_t slash = path.rfind('/');
    setenv("LD_LIBRARY_PATH", path.substr(0, slash).c_str(), 1);
    setenv("LD_PRELOAD", path.substr(slash + 1).c_str(), 1);
    for (const auto& [name, value] : env) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  };
}

std::function<void()> preloaded(std::string log, bool slow_print) {
  Env env;
  if (!log.empty()) env.emplace_back("ROTAMO_PRELOAD_LOG", log);
  if (slow_print) env.emplace_back("ROTAMO_PRELOAD_SLOW_PRINT", "1");
  return preloaded(env);
}

// The fields of /proc/PID/task/TID/stat after the command name; [0] is the
// state (field 3), so field N is at [N - 3].
std::vector<std::string> task_stat(pid_t pid, long tid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid) + "/stat");
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Nanoseconds that a thread has run on a CPU.
int64_t task_cpu_ns(pid_t pid, long tid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(tid) + "/schedstat"));
  int64_t ns = -1;
  in >> ns;
  return ns;
}

struct PreloadLog {
  std::vector<std::array<int, 3>> creates;  // policy, priority, inherit
  std::map<int, long> tid_of;               // thread id -> kernel tid
};

PreloadLog read_preload_log(const std::string& path) {
  PreloadLog log;
  std::istringstream in(read_file(path));
  std::string line;
  static const std::regex create(
      "create policy=(-?[0-9]+) priority=(-?[0-9]+) inherit=(-?[0-9]+)");
  static const std::regex thread("thread tid=([0-9]+) id=(-?[0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, create)) {
      log.creates.push_back(
          {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    } else if (std::regex_match(line, m, thread)) {
      log.tid_of[std::stoi(m[2])] = std::stol(m[1]);
    }
  }
  return log;
}

TEST(RotamoThreads, CreatedWithTheStoredAttributesAndRunAsTheProcessRuns) {
  SKIP_WITHOUT_PRELOAD();
  const std::string log_path = temp_path("attrs");
  Rotamo p(Terminal::kPty, preloaded(log_path, false));
  p.type("s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return a.size() >= 3; }));
  const PreloadLog log = read_preload_log(log_path);
  // Thread i is created with SCHED_FIFO and priority 10 + i stored, and
  // the inherit-scheduler setting at its default.
  ASSERT_EQ(log.creates.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "thread " << i);
    EXPECT_EQ(log.creates[i][0], SCHED_FIFO);
    EXPECT_EQ(log.creates[i][1], 10 + i);
    EXPECT_EQ(log.creates[i][2], PTHREAD_INHERIT_SCHED);
  }
  // So every thread runs with the process's policy (this test's, normally
  // SCHED_OTHER), even where the FIFO policy would be allowed.
  const int own = sched_getscheduler(0);
  ASSERT_EQ(log.tid_of.size(), 3u);
  for (const auto& [id, tid] : log.tid_of) {
    const auto fields = task_stat(p.pid(), tid);
    ASSERT_GT(fields.size(), 38u);
    EXPECT_EQ(std::stoi(fields[41 - 3]), own) << "policy of thread " << id;
  }
  p.type("q\n");
  EXPECT_EQ(p.wait_exit(), 0);
  unlink(log_path.c_str());
}

TEST(RotamoThreads, BusyWorkGrowsWithItsCount) {
  SKIP_WITHOUT_PRELOAD();
  // Thread 0 burns 300000 rounds a job, thread 2 100000: its processor
  // time per job is about three times thread 2's (the rest of a job, a
  // print into the buffer and the sleep, is small beside it). A busy loop
  // that the compiler folded away would make the two about equal. Output
  // goes to /dev/null, so that the writes cost next to nothing.
  const std::string log_path = temp_path("busy");
  Rotamo p(Terminal::kPipes, [&] {
    preloaded(log_path, false)();
    stdout_to("/dev/null");
  });
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(4s);
  const PreloadLog log = read_preload_log(log_path);
  ASSERT_EQ(log.tid_of.size(), 3u);
  const int64_t cpu0 = task_cpu_ns(p.pid(), log.tid_of.at(0));
  const int64_t cpu2 = task_cpu_ns(p.pid(), log.tid_of.at(2));
  const int64_t elapsed = realtime_us() - typed;
  p.type("q\n");
  EXPECT_EQ(p.wait_exit(), 0);
  unlink(log_path.c_str());
  ASSERT_GT(cpu0, 0);
  ASSERT_GT(cpu2, 0);
  // The jobs begun by the readings, counted from the plan (one more or less
  // at the ends).
  const double per_job0 =
      static_cast<double>(cpu0) / (elapsed / kPeriodUs[0] + 1);
  const double per_job2 =
      static_cast<double>(cpu2) / (elapsed / kPeriodUs[2] + 1);
  EXPECT_GT(per_job0 / per_job2, 1.6)
      << per_job0 / 1000 << " us a job for thread 0, " << per_job2 / 1000
      << " us for thread 2";
}

// A line printed slowly, in two halves, while "q" or a signal ends the
// process: the ending keeps the threads out of the stream while it writes
// out the buffer and ends, so no line is cut or mixed.
TEST(RotamoThreads, LinesStayWholeWhenTheEndMeetsASlowPrint) {
  SKIP_WITHOUT_PRELOAD();
  constexpr int kRuns = 48;
  std::vector<std::unique_ptr<Rotamo>> ps;
  for (int i = 0; i < kRuns; ++i) {
    ps.push_back(
        std::make_unique<Rotamo>(Terminal::kPipes, preloaded("", true)));
    ps.back()->type(i % 2 ? "s\nq\n" : "s\n");
  }
  for (int i = 0; i < kRuns; i += 2) {
    // SIGTERM once the threads are printing their first lines.
    std::this_thread::sleep_for(2ms);
    kill(ps[i]->pid(), SIGTERM);
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    const int status = ps[i]->wait_exit();
    EXPECT_TRUE(i % 2 ? status == 0
                      : WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << status;
    EXPECT_EQ(ps[i]->out_tail(), "") << "a cut last line";
    for (const Activation& a : ps[i]->activations()) {
      EXPECT_GE(a.thread, 0) << "a cut or mixed line";
    }
  }
}

// Waits until `done` holds; false if it does not within the bound.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether the preload log at `path` shows that rotamo has begun writing out
// its lines (a first fflush of standard output).
bool write_out_begun(const std::string& path) {
  return read_file(path).find("flush\n") != std::string::npos;
}

TEST(RotamoSignals, EndsByTheFirstSignalWithEveryLineWhateverFollows) {
  SKIP_UNDER_TSAN();
  // A first event ends the run: a signal, or "q". A second signal follows
  // at once (pending before the write-out begins) or while the write-out
  // makes progress (the fixture holds fflush for 400 ms after writing).
  // Every printed line is kept, and the process ends by the first signal,
  // or after "q" by the one that came while the lines were written out.
  //
  // Two signals sent at once may both be pending when the process is next
  // scheduled; the kernel then delivers the lower-numbered first, and that
  // one is the first that rotamo receives.
  struct Case {
    const char* name;
    int first;  // 0: "q"
    int second;
    bool during_write_out;
    std::vector<int> ends_by;  // any of these
  };
  const Case cases[] = {
      {"SIGTERM, SIGHUP at once", SIGTERM, SIGHUP, false, {SIGTERM, SIGHUP}},
      {"SIGHUP, SIGINT at once", SIGHUP, SIGINT, false, {SIGHUP}},
      {"SIGTERM twice at once", SIGTERM, SIGTERM, false, {SIGTERM}},
      {"SIGTERM, SIGINT while writing out", SIGTERM, SIGINT, true, {SIGTERM}},
      {"q, SIGINT while writing out", 0, SIGINT, true, {SIGINT}},
      {"q, SIGHUP while writing out", 0, SIGHUP, true, {SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef ROTAMO_PRELOAD_AVAILABLE
    if (c.during_write_out) continue;  // needs the preloaded fixture
#endif
    const std::string path = temp_path("together");
    const std::string log = temp_path("together-log");
    Rotamo p(Terminal::kPipes, [&] {
      if (c.during_write_out) {
        preloaded({{"ROTAMO_PRELOAD_LOG", log},
                   {"ROTAMO_PRELOAD_FLUSH_PAUSE_MS", "400"}})();
      }
      stdout_to(path.c_str());
    });
    const int64_t typed = realtime_us();
    p.type("s\n");
    std::this_thread::sleep_for(1s);
    const int64_t ended = realtime_us();
    if (c.first != 0) {
      ASSERT_EQ(kill(p.pid(), c.first), 0);
    } else {
      p.type("q\n");
    }
    if (c.during_write_out) {
      ASSERT_TRUE(wait_until([&] { return write_out_begun(log); }));
    }
    ASSERT_EQ(kill(p.pid(), c.second), 0);
    const int status = p.wait_exit();
    unlink(log.c_str());
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_NE(std::find(c.ends_by.begin(), c.ends_by.end(), WTERMSIG(status)),
              c.ends_by.end())
        << strsignal(WTERMSIG(status));
    expect_every_line_kept(path, typed, ended);
  }
}

// The kernel's number of the system call that the main thread of `pid` is
// in, or -1 while it runs.
long main_thread_syscall(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  in >> nr;
  return in ? nr : -1;
}

TEST(RotamoSignals, ASignalEndsAReadThatAnotherReaderLeftEmpty) {
  SKIP_WITHOUT_PRELOAD();
  // Standard input is shared with this test. rotamo finds a byte ready;
  // the fixture holds its read back for 300 ms, in which the test takes the
  // byte: rotamo's read then has nothing to read and waits.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Rotamo p(Terminal::kPipes, [&] {
    preloaded({{"ROTAMO_PRELOAD_READ_PAUSE_MS", "300"}})();
    dup2(fds[0], 0);
  });
  ASSERT_EQ(write(fds[1], "s", 1), 1);
  std::this_thread::sleep_for(700ms);  // read, held back, and acted on
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::this_thread::sleep_for(100ms);
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 0), 1) << "rotamo took the byte";
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_TRUE(wait_until([&] {
    return main_thread_syscall(p.pid()) == SYS_read;
  })) << "rotamo never waited inside read";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const int status = p.wait_exit();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RotamoSignals, AClosedTerminalEndsBySighupUnlessIgnored) {
  SKIP_UNDER_TSAN();
  // Standard input is rotamo's controlling terminal; standard output a
  // file. The terminal's other side closes (a hang-up), or a Ctrl-D is
  // typed (end of input).
  struct Case {
    const char* name;
    bool ignore_sighup;  // as under nohup
    bool hang_up;        // else Ctrl-D
    int ends_by;         // 0: exit status 0
  };
  const Case cases[] = {
      {"hang-up", false, true, SIGHUP},
      {"hang-up under nohup", true, true, 0},
      {"Ctrl-D", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string path = temp_path("hangup");
    Rotamo p(Terminal::kPipes, [&] {
      if (c.ignore_sighup) signal(SIGHUP, SIG_IGN);
      setsid();
      const int fd = open(slave.c_str(), O_RDWR);  // the controlling terminal
      if (fd < 0) _exit(126);
      ioctl(fd, TIOCSCTTY, 0);
      dup2(fd, 0);
      stdout_to(path.c_str());
    });
    const int64_t typed = realtime_us();
    ASSERT_EQ(write(master, "s\n", 2), 2);
    std::this_thread::sleep_for(1s);
    const int64_t ended = realtime_us();
    if (c.hang_up) {
      close(master);
    } else {
      ASSERT_EQ(write(master, "\x04", 1), 1);
    }
    const int status = p.wait_exit();
    if (!c.hang_up) close(master);
    if (c.ends_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.ends_by);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    expect_every_line_kept(path, typed, ended);
  }
}

TEST(RotamoFaults, AFailedSleepIsSaidAndEndsTheRunWithNoEarlyJob) {
  SKIP_WITHOUT_PRELOAD();
  // Every clock_nanosleep fails (EPERM, as under a sandbox that forbids
  // it): a thread prints its first job, planned at the release, and never
  // another; the process ends on its own with status 1 at the first failed
  // sleep, which may come before a sibling has printed its first job.
  const std::string path = temp_path("sleep");
  Rotamo p(Terminal::kPipes, [&] {
    preloaded({{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)}})();
    stdout_to(path.c_str());
  });
  p.type("s\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(p.err_text(), std::string(kBanner) +
                              "rotamo: cannot sleep until the next job: "
                              "Operation not permitted\n");
  const auto acts = parse_all(read_file(path));
  unlink(path.c_str());
  ASSERT_GE(acts.size(), 1u) << "the printed lines were lost";
  for (const auto& [id, lines] : by_thread(acts)) {
    ASSERT_GE(id, 0) << "a cut or mixed line";
    EXPECT_EQ(lines.size(), 1u) << "thread " << id << " ran a job early";
    EXPECT_EQ(lines.front().us, acts.front().us) << "thread " << id;
  }
}

}  // namespace
