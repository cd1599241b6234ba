// SPDX-License-Identifier: MIT
// rotamo as a process (Rotamo), driven through pipes or a pseudo-terminal as
// a user would drive it, and the checks on how it ended.
#ifndef ROTAMO_TESTS_SUPPORT_PROCESS_H
#define ROTAMO_TESTS_SUPPORT_PROCESS_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/lines.h"
#include "support/patience.h"

namespace rotamo_test {

using Env = std::vector<std::pair<std::string, std::string>>;

enum class Terminal { kPipes, kPty };

// Where rotamo runs: as the test's child, or as the child of a parent
// process that does the set-up (in_child) and then reports rotamo's wait
// status as its own. With kPidOne that parent makes a new PID namespace
// first, in which rotamo is the init process, PID 1.
enum class Placement { kChild, kUnderParent, kPidOne };

struct Launch {
  Terminal terminal = Terminal::kPipes;
  // Set-up in the child, after its standard descriptors are in place and
  // before exec (with kUnderParent, kPidOne: in the parent, before it forks
  // rotamo). It may use the test's descriptors; none stays open.
  std::function<void()> in_child;
  // Set-up in rotamo's own process, just before exec.
  std::function<void()> before_exec;
  Env env;  // added to rotamo's environment, which the test builds
  Placement placement = Placement::kChild;
};

// A running rotamo. Standard output (and, on a terminal, standard input) is
// read by a thread of the test that stamps each line as it arrives.
class Rotamo {
 public:
  explicit Rotamo(Terminal term = Terminal::kPipes,
                  std::function<void()> in_child = {});
  explicit Rotamo(const Launch& launch);
  ~Rotamo();
  Rotamo(const Rotamo&) = delete;
  Rotamo& operator=(const Rotamo&) = delete;

  pid_t pid() const { return target_; }     // rotamo's own
  int terminal() const { return master_; }  // the pty's master, or -1

  // True while the process has not ended.
  bool running();

  void type(const std::string& s);
  void close_input();  // end of input on a pipe

  // Waits for the process to end; its wait status, or nothing if it is
  // still running after the bound.
  std::optional<int> wait_exit(rusage* usage = nullptr);

  // Waits until the activations read so far satisfy `done`.
  bool wait_for(
      const std::function<bool(const std::vector<Activation>&)>& done);

  // What the test has read so far.
  std::vector<Activation> activations();
  size_t lines_read();
  std::string out_tail();  // after the last newline
  std::string err_text();

 private:
  void start(const Launch& launch);
  void read_lines(int fd);

  pid_t pid_ = -1;     // the test's child
  pid_t target_ = -1;  // rotamo
  int in_ = -1, out_ = -1, err_ = -1, master_ = -1;
  bool exited_ = false;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Activation> out_lines_;       // guarded by mu_
  std::vector<std::string> err_lines_;      // guarded by mu_
  std::map<int, std::string> partial_;      // guarded by mu_
  bool out_eof_ = false, err_eof_ = false;  // guarded by mu_
};

// A wait status that says the process ended by the signal `sig`.
testing::AssertionResult ended_by(std::optional<int> status, int sig);

// A wait status that says the process exited with status `code`.
testing::AssertionResult exited_with(std::optional<int> status, int code);

// No line of the run is cut or mixed: every line read is an activation
// line, and nothing is left after the last newline.
testing::AssertionResult whole_lines(Rotamo& p);

// Waits until `done` holds; false if it does not within the bound.
bool wait_until(const std::function<bool()>& done);

// Time for the program to act on what it was sent, or to show that it
// does not.
void grace_for_the_program();

double cpu_seconds(const rusage& u);

// The kernel's number of the system call that the main thread of `pid` is
// in, or -1 while it runs.
long main_thread_syscall(pid_t pid);

// The signals pending for the whole process `pid` (ShdPnd of its status:
// those sent to it that no thread has taken yet), as a mask with bit
// sig - 1 for signal sig; none where its status cannot be read.
std::optional<uint64_t> shared_pending(pid_t pid);

// The fields of /proc/PID/task/TID/stat after the command name; [0] is the
// state (field 3), so field N is at [N - 3].
std::vector<std::string> task_stat(pid_t pid, long tid);

std::string read_file(const std::string& path);

// Everything the descriptor `fd` gives until its end (a pipe whose writers
// have all gone), then closes it.
std::string read_to_end(int fd);
std::string temp_path(const char* stem);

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

// ThreadSanitizer's runtime runs a thread of its own, with no signal
// blocked, which takes process-directed signals and never runs their
// handlers: a program built with it cannot act on SIGINT, SIGTERM or SIGHUP.
#ifdef ROTAMO_TSAN
#define SKIP_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer's own thread takes the signals"
#else
#define SKIP_UNDER_TSAN()
#endif

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_PROCESS_H
