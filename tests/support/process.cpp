// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace rotamo_test {

using namespace std::chrono_literals;

namespace {

// The parent of kUnderParent and kPidOne: reports rotamo's pid, waits for
// it and ends as it did. A hang-up of rotamo's terminal is rotamo's alone.
[[noreturn]] void be_parent(pid_t child, int report) {
  signal(SIGHUP, SIG_IGN);
  if (write(report, &child, sizeof child) != sizeof child) _exit(126);
  // The pid is sent by now. Copies of the pipes or the terminal kept here would hold back the end
  // of file that the test's readers wait for.
  for (int fd = 0; fd < 1024; ++fd) close(fd);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The signal may be ignored or blocked in this process (SIGHUP is ignored above), so both are
    // undone before raise can end it the same way.
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(WEXITSTATUS(status));
}

// Why rotamo cannot be started on this machine (a cross build whose
// programs run under an emulator that the kernel does not start by
// itself), or "" where it can.
std::string why_rotamo_cannot_start() {
  int report[2];
  // Close-on-exec tells the two outcomes apart: an exec that works closes the write end and the
  // parent reads end of file, one that fails sends its errno.
  if (pipe2(report, O_CLOEXEC) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    // The program finds end of file on its input at once. The waitpid below has no time limit and
    // counts on it ending by itself.
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    char* const argv[] = {const_cast<char*>(ROTAMO_PATH), nullptr};
    execv(ROTAMO_PATH, argv);
    const int err = errno;
    if (write(report[1], &err, sizeof err) != sizeof err) _exit(126);
    _exit(127);
  }
  // Must precede the read, which would otherwise wait for ever on the parent's own write end.
  close(report[1]);
  int err = 0;
  const bool failed = read(report[0], &err, sizeof err) == sizeof err;
  close(report[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return failed ? std::string(ROTAMO_PATH) + ": " + std::strerror(err) : "";
}

// Every end-to-end test runs rotamo: where it cannot start, they are
// skipped, with the reason. A skip in the environment runs no test, which
// GoogleTest still counts as passed: the line it prints for a skipped test is
// printed too, which is what ctest reads as a skip.
class RotamoRuns : public testing::Environment {
 public:
  void SetUp() override {
    const std::string why = why_rotamo_cannot_start();
    if (!why.empty()) {
      std::printf(
          "[  SKIPPED ] rotamo cannot be started on this machine "
          "(%s): its end-to-end tests do not apply\n",
          why.c_str());
      GTEST_SKIP();
    }
  }
};

// Registered while statics are initialized, before the tests run. GoogleTest owns the object from
// then on and deletes it.
[[maybe_unused]] testing::Environment* const rotamo_runs =
    testing::AddGlobalTestEnvironment(new RotamoRuns);

}  // namespace

Rotamo::Rotamo(Terminal term, std::function<void()> in_child) {
  Launch launch;
  launch.terminal = term;
  launch.in_child = std::move(in_child);
  start(launch);
}

Rotamo::Rotamo(const Launch& launch) { start(launch); }

// Builds the environment and the descriptors, forks (a second time inside the child for placements
// other than kChild) and starts the readers last, when the descriptors they use are set.
void Rotamo::start(const Launch& launch) {
  // The child's environment is built here: the test is multi-threaded, so
  // the child allocates nothing between fork and exec.
  std::set<std::string> replaced;
  for (const auto& [name, value] : launch.env) replaced.insert(name);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry that launch.env also sets is left out, so that the program cannot find
    // the old value first.
    if (replaced.count(entry.substr(0, entry.find('='))) == 0) {
      env_strings.push_back(entry);
    }
  }
  for (const auto& [name, value] : launch.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env_strings.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // These pointers lead into env_strings, which therefore must not change from here until the
  // exec.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "rotamo";
  char* argv[] = {arg0, nullptr};

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2], report[2] = {-1, -1};
  int slave = -1;
  EXPECT_EQ(pipe(err), 0);
  if (launch.placement != Placement::kChild) {
    EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  }
  if (launch.terminal == Terminal::kPty) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test itself.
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
    // One descriptor serves both directions on each side. The destructor and close_input compare
    // with master_ to tell this case from the pipes.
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
    if (launch.terminal == Terminal::kPty) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);  // the controlling terminal
    }
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A new PID namespace takes in only children forked afterwards, so the second fork below is
    // what yields process 1. Without the privilege, a user namespace made along with it may still
    // allow it.
    if (launch.placement == Placement::kPidOne && unshare(CLONE_NEWPID) != 0 &&
        unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      _exit(125);
    }
    // Runs in the first forked process, while before_exec runs in the one that becomes rotamo.
    // Under kChild the two are the same.
    if (launch.in_child) launch.in_child();
    if (launch.placement != Placement::kChild) {
      const pid_t child = fork();
      if (child < 0) _exit(126);
      if (child > 0) be_parent(child, report[1]);
    }
    if (launch.before_exec) launch.before_exec();
    // Also drops ends that belong to other Rotamo objects alive in the test. A stray write end
    // would keep their programs or readers from seeing end of file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(ROTAMO_PATH, argv, envp.data());
    _exit(127);
  }
  target_ = pid_;
  if (launch.placement != Placement::kChild) {
    // With this copy closed, the read ends even if the intermediate process dies before it
    // reports, and target_ then stays pid_.
    close(report[1]);
    pid_t child = -1;
    if (read(report[0], &child, sizeof child) == sizeof child) target_ = child;
    close(report[0]);
  }
  // The test's copies of the child's ends have to go, or the readers would never reach end of
  // file.
  close(err[1]);
  err_ = err[0];
  if (launch.terminal == Terminal::kPty) {
    close(slave);
  } else {
    close(in[0]);
    close(out[1]);
  }
  out_reader_ = std::thread([this] { read_lines(out_); });
  err_reader_ = std::thread([this] { read_lines(err_); });
}

Rotamo::~Rotamo() {
  if (pid_ > 0 && !exited_) {
    // rotamo goes first: killing only the parent in between could leave it running with its
    // outputs open, and the joins below would hang.
    kill(target_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0 && in_ != master_) close(in_);
  // The readers use the descriptors until end of file, so those they read are closed only after
  // the joins.
  out_reader_.join();
  err_reader_.join();
  if (master_ >= 0) close(master_);
  if (out_ != master_) close(out_);
  close(err_);
}

bool Rotamo::running() {
  if (exited_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the ended process to be reaped by wait_exit. With WNOHANG and nothing ended,
  // si_pid keeps the zero it was given.
  waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  return info.si_pid == 0;
}

void Rotamo::type(const std::string& s) {
  // A program that has ended already fails the test, not the test program:
  // SIGPIPE is held back for this write and taken.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t w = write(in_, s.data(), s.size());
  // Saved at once, since the signal calls below may overwrite errno.
  const int err = errno;
  if (w < 0 && err == EPIPE) {
    const timespec now{0, 0};
    // The zero timeout takes the pending SIGPIPE without waiting. Left pending, it would strike as
    // soon as the old mask is restored.
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(w, static_cast<ssize_t>(s.size()))
      << "typing failed: " << std::strerror(err);
}

void Rotamo::close_input() {
  // On a terminal this descriptor is also the one the output reader uses, so only a pipe may be
  // closed here.
  ASSERT_NE(in_, master_);
  close(in_);
  // Tells the destructor that there is nothing left to close.
  in_ = -1;
}

std::optional<int> Rotamo::wait_exit(rusage* usage) {
  int status = 0;
  rusage ignored{};
  // wait4 returns 0 as long as the process runs. On a timeout exited_ stays false, so the
  // destructor still kills and reaps it.
  if (!wait_until([&] {
        return wait4(pid_, &status, WNOHANG,
                     usage != nullptr ? usage : &ignored) != 0;
      })) {
    return std::nullopt;
  }
  exited_ = true;
  // The readers end at end of file, once every copy of the descriptors is
  // closed.
  std::unique_lock lock(mu_);
  // Waiting for both ends of file lets callers see the complete output. The status is returned
  // even if they do not come in time.
  cv_.wait_for(lock, kPatience, [this] { return out_eof_ && err_eof_; });
  return status;
}

bool Rotamo::wait_for(
    const std::function<bool(const std::vector<Activation>&)>& done) {
  std::unique_lock lock(mu_);
  // `done` runs with mu_ held, so it must not call activations(), lines_read() or the like, which
  // lock mu_ themselves. It is tried again after each chunk a reader takes in.
  return cv_.wait_for(lock, kPatience, [&] { return done(out_lines_); });
}

std::vector<Activation> Rotamo::activations() {
  std::lock_guard lock(mu_);
  return out_lines_;
}

size_t Rotamo::lines_read() {
  std::lock_guard lock(mu_);
  return out_lines_.size();
}

std::string Rotamo::out_tail() {
  std::lock_guard lock(mu_);
  // The text after the last newline read so far, empty when the output ends with a whole line.
  return partial_[out_];
}

std::string Rotamo::err_text() {
  std::lock_guard lock(mu_);
  std::string s;
  for (const std::string& l : err_lines_) s += l + "\n";
  return s + partial_[err_];
}

void Rotamo::read_lines(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken before the lock, so that waiting for mu_ does not count as delay. Lines that arrive in
    // one read share this time.
    const int64_t now = realtime_us();
    std::lock_guard lock(mu_);
    if (n <= 0) {  // end of file, or EIO once a terminal's slave is gone
      (fd == out_ ? out_eof_ : err_eof_) = true;
      cv_.notify_all();
      return;
    }
    // Kept between reads, because a read can end in mid-line: "TH 1 acti" waits here until the
    // rest and its newline arrive.
    std::string& part = partial_[fd];
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        part += buf[i];
      } else if (fd == out_) {
        out_lines_.push_back(parse(part, now));
        part.clear();
      } else {
        err_lines_.push_back(part);
        part.clear();
      }
    }
    cv_.notify_all();
  }
}

testing::AssertionResult ended_by(std::optional<int> status, int sig) {
  if (!status) return testing::AssertionFailure() << "still running";
  if (WIFSIGNALED(*status) && WTERMSIG(*status) == sig) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wait status " << *status << ", not an end by " << strsignal(sig);
}

testing::AssertionResult exited_with(std::optional<int> status, int code) {
  if (!status) return testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wait status " << *status << ", not an exit with " << code;
}

testing::AssertionResult whole_lines(Rotamo& p) {
  // Meaningful once the program has ended and its output is read; before that, a line still
  // arriving looks cut.
  if (!p.out_tail().empty()) {
    return testing::AssertionFailure() << "a cut last line: " << p.out_tail();
  }
  for (const Activation& a : p.activations()) {
    if (a.thread < 0)
      return testing::AssertionFailure() << "a cut or mixed line";
  }
  return testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so one that comes true during the last sleep
  // still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void grace_for_the_program() { std::this_thread::sleep_for(300ms); }

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long main_thread_syscall(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  in >> nr;
  // A thread that is not blocked shows "running" in place of a number, so the extraction fails and
  // the result is -1.
  return in ? nr : -1;
}

std::optional<uint64_t> shared_pending(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      // Skips the 7 characters of the label. The rest is a hexadecimal mask in which bit n - 1
      // stands for signal n.
      return std::strtoull(line.c_str() + 7, nullptr, 16);
    }
  }
  return std::nullopt;
}

std::vector<std::string> task_stat(pid_t pid, long tid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid) + "/stat");
  // The command name in parentheses may itself hold spaces or parentheses, so the split starts
  // after the last one. The first entry is field 3, the state, and field n is at index n - 3.
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Takes over the descriptor and closes it; an error ends the text just as end of file does.
std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  // A file that cannot be opened adds nothing, so the caller gets an empty string.
  ss << f.rdbuf();
  return ss.str();
}

std::string temp_path(const char* stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  // mkstemp writes the name it chose over the X's in place. The empty file stays behind to hold
  // the name, and the caller removes it.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

}  // namespace rotamo_test
