// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace rotamo_test {

// Changes the calling process (descriptors, affinity, limits, terminal, namespaces) in ways that
// an exec keeps, so rotamo starts under them. The two can_make probes instead fork and try the
// namespace work in the child, which leaves the test process as it was, and get the answer back as
// an exit status. For a full /tmp the order is fixed: namespace and id maps, private mounts, the
// new tmpfs, the build folder bound back, then the filling.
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
  // The loop stops at CPU_SETSIZE - 1, so even an empty set gives a number that CPU_SET accepts.
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &own)) ++cpu;
  return cpu;
}

void terminal_on_stdin(const char* slave) {
  // Comes first: a process must lead its session to take a controlling terminal.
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
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  // Whole blocks first, then single bytes: a write of up to PIPE_BUF bytes is not split, so a
  // block can be refused while a little room is left.
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  while (write(fds[1], "x", 1) > 0) {
  }
  const int w = fds[1];
  return {fds[0], w, [w] {
            // O_NONBLOCK belongs to the open pipe end, which the copy on descriptor 1 shares; left
            // set, rotamo's writes would fail with EAGAIN instead of blocking.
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
    _exit(unshare(CLONE_NEWPID) == 0 ||
                  unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0
              ? 0
              : 1);
  }
  // Read as a wait status, 1 means killed by signal 1, so a failed waitpid gives false.
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

bool write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const size_t len = std::strlen(text);
  // One write for the whole text, since the kernel takes an id map in a single write.
  const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  close(fd);
  return ok;
}

// "0 ID 1": ID mapped to root, written without stdio (the child of a
// threaded test calls async-signal-safe functions alone).
void map_of(unsigned id, char (&map)[32]) {
  char digits[16];
  int n = 0;
  // Digits come out last first, and at least one for id 0: 1000 is stored as 0, 0, 0, 1 and gives
  // "0 1000 1".
  do {
    digits[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  int at = 0;
  map[at++] = '0';
  map[at++] = ' ';
  while (n > 0) map[at++] = digits[--n];
  map[at++] = ' ';
  map[at++] = '1';
  map[at] = '\0';
}

// A mount namespace of its own: as root, or in a new user namespace where
// this user is root (its ids mapped, so that the files it makes are its).
bool own_mount_namespace() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  // Read before unshare: in the new user namespace the ids are unmapped and would read as the
  // overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  char map[32];
  map_of(uid, map);
  if (!write_text("/proc/self/uid_map", map)) return false;
  // Without privilege, the kernel refuses gid_map until setgroups is denied.
  write_text("/proc/self/setgroups", "deny");
  map_of(gid, map);
  return write_text("/proc/self/gid_map", map);
}

}  // namespace

bool tmp_made_full() {
  // A build under /tmp (a copy of the tree's) stays in sight: its top folder
  // there is bound into the new /tmp.
  char keep[PATH_MAX] = {};
  const char* built = ROTAMO_PATH;
  // For "/tmp/build/bin/rotamo", len is 10 and keep becomes "/tmp/build".
  if (std::strncmp(built, "/tmp/", 5) == 0) {
    const char* end = std::strchr(built + 5, '/');
    const size_t len =
        end == nullptr ? std::strlen(built) : static_cast<size_t>(end - built);
    if (len >= sizeof keep) return false;
    std::memcpy(keep, built, len);
  }
  if (!own_mount_namespace() ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  // Opened in the new namespace, whose mounts a bind may take from.
  const int kept = keep[0] != '\0' ? open(keep, O_PATH | O_DIRECTORY) : -1;
  // The descriptor still reaches the folder once the tmpfs hides its path.
  if ((keep[0] != '\0' && kept < 0) ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "size=32k,nr_inodes=64") != 0) {
    return false;
  }
  if (kept >= 0) {
    char from[32] = "/proc/self/fd/";
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(kept); n == 0 || v != 0; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
    }
    size_t at = std::strlen(from);
    while (n > 0) from[at++] = digits[--n];
    if (mkdir(keep, 0700) != 0 ||
        mount(from, keep, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return false;
    }
    close(kept);
  }
  const int fd = open("/tmp/fill", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  // Checked before close, which may change errno.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

bool can_make_tmp_full() {
  const pid_t pid = fork();
  if (pid == 0) _exit(tmp_made_full() ? 0 : 1);
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rotamo_test
