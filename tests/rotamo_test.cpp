// End-to-end tests: rotamo as a process, driven through pipes or a
// pseudo-terminal as a user would drive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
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
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (in_child) in_child();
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
    static const std::regex re("TH ([0-9]+) activated at time ([0-9]+)");
    std::vector<Activation> acts;
    for (const Line& l : out_lines_) {
      std::smatch m;
      if (std::regex_match(l.text, m, re)) {
        acts.push_back({std::stoi(m[1]), std::stoll(m[2]), l.arrival_us});
      } else {
        acts.push_back({-1, -1, l.arrival_us});  // fails every check
      }
    }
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
  // Thread stacks sized from a 4 GiB stack limit cannot fit in 1 GiB of
  // address space.
  Rotamo p(Terminal::kPipes, [] {
    const rlimit stack{4ull << 30, 4ull << 30};
    const rlimit as{1ull << 30, 1ull << 30};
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

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(RotamoFaults, UnwritableStandardOutputKeepsTheScheduleAndQuits) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
  };
  const Case cases[] = {
      {"no descriptor 1", [] { close(1); }},
      {"/dev/full",
       [] {
         const int fd = open("/dev/full", O_WRONLY);
         dup2(fd, 1);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rotamo p(Terminal::kPipes, c.in_child);
    p.type("s\n");
    // Output cannot be watched here: give the threads a second of jobs
    // (about 18 writes that fail) and check that they did not crash, did
    // not spin on the failures and did not stop the commands.
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(p.running());
    p.type("s\nq\n");
    rusage usage{};
    const int status = p.wait_exit(&usage);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.err_text(), kBanner);
    // Three threads spinning would use about 3 s of processor time.
    EXPECT_LT(cpu_seconds(usage), wall / 2) << "busy while it should sleep";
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

}  // namespace
