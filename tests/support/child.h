// SPDX-License-Identifier: MIT
// Set-ups for rotamo's process, run in the child before exec (Launch's
// in_child): where its standard output goes, its controlling terminal. They
// call async-signal-safe functions alone, and _exit(126) where they fail.
#ifndef ROTAMO_TESTS_SUPPORT_CHILD_H
#define ROTAMO_TESTS_SUPPORT_CHILD_H

#include <functional>
#include <string>

namespace rotamo_test {

// Standard output to the file at `path`, created or emptied.
void stdout_to(const char* path);

// Standard output on a pipe whose reader has gone.
void stdout_to_a_closed_pipe();

// The process on the one processor `cpu` alone.
void on_one_cpu(int cpu);

// The first processor this process may run on.
int first_allowed_cpu();

// A new session with the terminal at `slave` (a pty's) as its controlling
// terminal, on standard input.
void terminal_on_stdin(const char* slave);

// A pipe that is full and that nobody reads yet: the read end, to read or
// close once the run is over, and the child's set-up that puts its write
// end on standard output.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;  // the test's copy: close once the child has its own
  std::function<void()> in_child;
};
FullPipe stdout_to_a_full_pipe();

// Limits under which no thread can be created: stacks sized from a 3 GiB
// stack limit cannot fit in 1 GiB of address space (a limit that a 32-bit
// rlim_t holds too).
void limits_that_fail_thread_creation();

// Whether this test may run a process as the init of a new PID namespace
// (root, or unprivileged user namespaces).
bool can_make_pid_namespace();

// In a mount namespace of the process's own, a /tmp of 32 KiB that is full
// (root, or unprivileged user namespaces); false where it cannot be had.
// It goes with the process: the machine's /tmp is never touched.
bool tmp_made_full();
// Whether a child can have that.
bool can_make_tmp_full();

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_CHILD_H
