// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rotamo_test {

void stdout_to(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) _exit(126);
  dup2(fd, 1);
  close(fd);
}

void stdout_to_a_closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(126);
  close(fds[0]);
  dup2(fds[1], 1);
  close(fds[1]);
}

void on_one_cpu(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
}

int first_allowed_cpu() {
  cpu_set_t own;
  CPU_ZERO(&own);
  EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  // The scan stops at CPU_SETSIZE - 1 even with no bit set, so the result is in range for CPU_SET.
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &own)) ++cpu;
  return cpu;
}

void terminal_on_stdin(const char* slave) {
  // This has to come first, because only a session leader can take a controlling terminal.
  setsid();
  const int fd = open(slave, O_RDWR);  // the controlling terminal
  if (fd < 0) _exit(126);
  ioctl(fd, TIOCSCTTY, 0);
  dup2(fd, 0);
  close(fd);
}

FullPipe stdout_to_a_full_pipe() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Non-blocking while the pipe is filled, so the write that finds no room returns -1 and ends the
  // loop instead of hanging the test.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  // Single bytes fill whatever room a whole block of 4096 no longer fits into.
  while (write(fds[1], "x", 1) > 0) {
  }
  const int w = fds[1];
  return {fds[0], w, [w] {
            // The flag sits on the open file description, which fork shares, so it is cleared here
            // to make the program's own writes block.
            fcntl(w, F_SETFL, 0);
            dup2(w, 1);
          }};
}

void limits_that_fail_thread_creation() {
  constexpr rlim_t kStack = rlim_t{3} << 30;
  constexpr rlim_t kSpace = rlim_t{1} << 30;
  const rlimit stack{kStack, kStack};
  const rlimit as{kSpace, kSpace};
  setrlimit(RLIMIT_STACK, &stack);
  setrlimit(RLIMIT_AS, &as);
}

bool can_make_pid_namespace() {
  const pid_t pid = fork();
  if (pid == 0) {
    // Tried in a forked child, so that the test itself never changes namespace.
    _exit(unshare(CLONE_NEWPID) == 0 ||
                  unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0
              ? 0
              : 1);
  }
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rotamo_test
