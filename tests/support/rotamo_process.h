// SPDX-License-Identifier: MIT
// The harness of the end-to-end tests: rotamo as a process (Rotamo), driven
// through pipes or a pseudo-terminal as a user would drive it; the parsers of
// its lines; the schedule and whole-line checks; set-ups for the child; and
// the preloaded fixture (tests/preload.cpp) with its logs.
#ifndef ROTAMO_TESTS_SUPPORT_ROTAMO_PROCESS_H
#define ROTAMO_TESTS_SUPPORT_ROTAMO_PROCESS_H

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
#include <cstring>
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

namespace rotamo_test {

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

inline int64_t realtime_us() {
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
inline Activation parse(const std::string& text, int64_t arrival_us) {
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
  explicit Rotamo(Terminal term, const std::function<void()>& in_child = {}) {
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
    while (wait4(pid_, &status, WNOHANG, usage != nullptr ? usage : &ignored) ==
           0) {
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

// A wait status that says the process ended by the signal `sig`.
inline testing::AssertionResult ended_by(int status, int sig) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == sig) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wait status " << status << ", not an end by " << strsignal(sig);
}

// A wait status that says the process exited with status `code`.
inline testing::AssertionResult exited_with(int status, int code) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wait status " << status << ", not an exit with " << code;
}

// No line of the run is cut or mixed: every line read is an activation
// line, and nothing is left after the last newline.
inline void expect_whole_lines(Rotamo& p) {
  EXPECT_EQ(p.out_tail(), "") << "a cut last line";
  for (const Activation& a : p.activations()) {
    EXPECT_GE(a.thread, 0) << "a cut or mixed line";
  }
}

inline std::map<int, std::vector<Activation>> by_thread(
    const std::vector<Activation>& acts) {
  std::map<int, std::vector<Activation>> m;
  for (const Activation& a : acts) m[a.thread].push_back(a);
  return m;
}

inline size_t count_of(const std::vector<Activation>& acts, int thread) {
  size_t n = 0;
  for (const Activation& a : acts) n += a.thread == thread ? 1 : 0;
  return n;
}

// Every line is well formed, the first line of each thread carries the same
// number, and line k of thread i carries start + k * period_i (mod 1 s).
inline void expect_on_schedule(const std::vector<Activation>& acts) {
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
inline int64_t start_instant_us(const std::vector<Activation>& acts) {
  const int64_t first = acts.front().arrival_us;
  int64_t s = first / 1000000 * 1000000 + acts.front().us;
  if (s > first) s -= 1000000;
  return s;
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
inline void grace_for_the_program() { std::this_thread::sleep_for(300ms); }

inline double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Standard output on a pipe whose reader has gone.
inline void stdout_to_a_closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(126);
  close(fds[0]);
  dup2(fds[1], 1);
  close(fds[1]);
}

inline void stdout_to(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) _exit(126);
  dup2(fd, 1);
  close(fd);
}

inline std::string temp_path(const char* stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of `text`, parsed; a cut last line counts as a bad line.
inline std::vector<Activation> parse_all(const std::string& text) {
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
inline void expect_every_line_kept(const std::string& path, int64_t typed,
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

// A pipe that is full and that nobody reads: the read end, to close once the
// run is over, and the child's set-up that puts its write end on standard
// output.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;  // the test's copy: close once the child has its own
  std::function<void()> in_child;
};

inline FullPipe stdout_to_a_full_pipe() {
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
inline std::function<void()> preloaded(const Env& env) {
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

inline std::function<void()> preloaded(const std::string& log,
                                       bool slow_print) {
  Env env;
  if (!log.empty()) env.emplace_back("ROTAMO_PRELOAD_LOG", log);
  if (slow_print) env.emplace_back("ROTAMO_PRELOAD_SLOW_PRINT", "1");
  return preloaded(env);
}

// The fields of /proc/PID/task/TID/stat after the command name; [0] is the
// state (field 3), so field N is at [N - 3].
inline std::vector<std::string> task_stat(pid_t pid, long tid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid) + "/stat");
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

struct PreloadLog {
  std::vector<std::array<int, 3>> creates;  // policy, priority, inherit
  std::map<int, long> tid_of;               // thread id -> kernel tid
  // thread id -> the processor time (ns) of each job: its line and busy work
  std::map<int, std::vector<int64_t>> job_cpu_ns;
};

inline PreloadLog read_preload_log(const std::string& path) {
  PreloadLog log;
  std::istringstream in(read_file(path));
  std::string line;
  static const std::regex create(
      "create policy=(-?[0-9]+) priority=(-?[0-9]+) inherit=(-?[0-9]+)");
  static const std::regex thread("thread tid=([0-9]+) id=(-?[0-9]+)");
  static const std::regex job("job id=(-?[0-9]+) cpu_ns=([0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, create)) {
      log.creates.push_back(
          {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    } else if (std::regex_match(line, m, thread)) {
      log.tid_of[std::stoi(m[2])] = std::stol(m[1]);
    } else if (std::regex_match(line, m, job)) {
      log.job_cpu_ns[std::stoi(m[1])].push_back(std::stoll(m[2]));
    }
  }
  return log;
}

// Waits until `done` holds; false if it does not within the bound.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether the preload log at `path` shows that rotamo has begun writing out
// its lines (a first fflush of standard output).
inline bool write_out_begun(const std::string& path) {
  return read_file(path).find("flush\n") != std::string::npos;
}

// The kernel's number of the system call that the main thread of `pid` is
// in, or -1 while it runs.
inline long main_thread_syscall(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  in >> nr;
  return in ? nr : -1;
}

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_ROTAMO_PROCESS_H
