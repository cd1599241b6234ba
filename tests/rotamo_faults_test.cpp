// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoFaults. Faults around the program: unwritable
// output, a standard error that takes no message, broken pipes, non-blocking
// and random input, stops, a slow terminal, failed sleeps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "support/harness.h"

namespace rotamo_test {
namespace {

using namespace std::chrono_literals;

// Standard output on a terminal whose other side has gone: it is
// line-buffered, so every job's write fails at once (EIO).
void stdout_to_a_closed_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(126);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) _exit(126);
  close(master);
  dup2(slave, 1);
  close(slave);
}

void sigurg_blocked() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGURG);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

struct UnwritableCase {
  const char* name;
  std::function<void()> in_child;
  const char* reason;
  // Every job's write fails at once: said within the run, whatever the
  // parent did with the wake signal. Else it fails when the buffer fills.
  bool said_in_the_run = false;
};

std::vector<UnwritableCase> unwritable_cases() {
  return {
      {"NoDescriptor1", [] { close(1); }, "Bad file descriptor"},
      {"DevFull", [] { stdout_to("/dev/full"); }, "No space left on device"},
      {"PipeWithoutReaderSigpipeIgnored",
       [] {
         signal(SIGPIPE, SIG_IGN);
         stdout_to_a_closed_pipe();
       },
       "Broken pipe"},
      {"ClosedTerminal", stdout_to_a_closed_terminal, "Input/output error",
       true},
      {"ClosedTerminalWakeBlocked",
       [] {
         sigurg_blocked();
         stdout_to_a_closed_terminal();
       },
       "Input/output error", true},
      {"ClosedTerminalWakeIgnored",
       [] {
         signal(SIGURG, SIG_IGN);
         stdout_to_a_closed_terminal();
       },
       "Input/output error", true},
      // Left non-blocking, and no name to open it anew by: each thread
      // writes its line itself, and meets the failure as printf would.
      {"ClosedTerminalLeftNonBlocking",
       [] {
         stdout_to_a_closed_terminal();
         fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
       },
       "Input/output error", true},
  };
}

// The end: "q" (exit status 1), or SIGTERM, which still ends the process by
// that signal once the failed write-out is said.
class RotamoUnwritable
    : public testing::TestWithParam<std::tuple<UnwritableCase, int>> {};

TEST_P(RotamoUnwritable, KeepsTheScheduleAndIsSaidOnce) {
  const auto& [c, end_by] = GetParam();
#ifdef ROTAMO_TSAN
  if (end_by != 0) GTEST_SKIP() << "ThreadSanitizer's thread takes signals";
#endif
  Rotamo p(Terminal::kPipes, c.in_child);
  const std::string said = std::string(kBanner) +
                           "rotamo: cannot write standard output: " + c.reason +
                           "\n";
  const auto t0 = std::chrono::steady_clock::now();
  p.type("s\n");
  if (c.said_in_the_run) {
    ASSERT_TRUE(wait_until([&] { return p.err_text() == said; }));
  }
  // Output cannot be watched here: give the threads a second of jobs and
  // check that they did not crash, did not spin on the failures, did not
  // stop the commands and said nothing twice.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(p.running());
  if (c.said_in_the_run) {
    EXPECT_EQ(p.err_text(), said);
  }
  if (end_by != 0) {
    kill(p.pid(), end_by);
  } else {
    p.type("s\nq\n");
  }
  rusage usage{};
  const auto status = p.wait_exit(&usage);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  if (end_by != 0) {
    ASSERT_TRUE(ended_by(status, end_by));
  } else {
    ASSERT_TRUE(exited_with(status, 1)) << "a failed write reported as success";
  }
  EXPECT_EQ(p.err_text(), said);
  // Three threads spinning would use about 3 s of processor time.
  EXPECT_LT(cpu_seconds(usage), wall / 2) << "busy while it should sleep";
}

INSTANTIATE_TEST_SUITE_P(Cases, RotamoUnwritable,
                         testing::Combine(testing::ValuesIn(unwritable_cases()),
                                          testing::Values(0, SIGTERM)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == 0
                                       ? "ThenQ"
                                       : "ThenSigterm");
                         });

// A message that standard error cannot take (a pipe nobody reads, filled
// but for the banner) never keeps the commands from acting, nor a signal
// from ending the process; once the end has begun it is given up after 1 s
// without progress.
struct MessageCase {
  const char* name;
  std::function<void()> in_child;  // standard output, limits
  const char* typed;
  const char* later;    // typed 300 ms later
  bool in_write;        // the main thread is seen inside its write first
  const char* then;     // typed then, or nullptr
  int sig;              // sent then, or 0
  int ends_by;          // the signal it ends by, or 0: exit status 1
  bool address_limits;  // relies on address-space limits that sanitizers
                        // do not fit in
  Env switches = {};    // the fixture's, where it is needed
  // Without a timer, a message is written only once poll finds room, which
  // a pipe's full page never has: the banner too waits and is given up.
  bool banner_said = true;
};

class RotamoStuckMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(RotamoStuckMessage, NeitherTheCommandsNorTheEndWaitForIt) {
  const MessageCase& c = GetParam();
#ifdef ROTAMO_TSAN
  if (c.sig != 0) GTEST_SKIP() << "ThreadSanitizer's thread takes signals";
#endif
#ifdef ROTAMO_SANITIZED
  if (c.address_limits) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  }
#endif
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(fcntl(err[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string fill(4096 - (sizeof kBanner - 1), 'x');
  ASSERT_EQ(write(err[1], fill.data(), fill.size()),
            static_cast<ssize_t>(fill.size()));
  Launch launch;
  if (!c.switches.empty()) launch.env = fixture.env();
  launch.in_child = [&] {
    c.in_child();
    dup2(err[1], 2);
  };
  Rotamo p(launch);
  close(err[1]);
  p.type(c.typed);
  std::this_thread::sleep_for(300ms);
  p.type(c.later);
  if (c.in_write) {
    ASSERT_TRUE(wait_until([&] {
      return main_thread_syscall(p.pid()) == SYS_write;
    })) << "no message was written";
  }
  if (c.then != nullptr) p.type(c.then);
  if (c.sig != 0) {
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
  }
  const auto status = p.wait_exit();
  std::string said(8192, '\0');
  said.resize(static_cast<size_t>(
      std::max<ssize_t>(0, read(err[0], said.data(), said.size()))));
  close(err[0]);
  if (c.ends_by != 0) {
    ASSERT_TRUE(ended_by(status, c.ends_by));
  } else {
    ASSERT_TRUE(exited_with(status, 1));
  }
  EXPECT_EQ(said, c.banner_said ? fill + kBanner : fill);
  if (!c.switches.empty()) {
    EXPECT_TRUE(fixture.logged("denied timer_create"));
    EXPECT_TRUE(fixture.logged("denied setitimer"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoStuckMessage,
    testing::Values(
        // A thread's write fails; the main thread says it, or tries to.
        MessageCase{"FromARunningThreadThenSigterm",
                    stdout_to_a_closed_terminal, "s\n", "", true, nullptr,
                    SIGTERM, SIGTERM, false},
        MessageCase{"FromARunningThreadThenQ", stdout_to_a_closed_terminal,
                    "s\n", "", true, "q\n", 0, 0, false},
        // The write-out fails on a full disk: after one signal, the message
        // that follows it; after "q", with or without a signal then.
        MessageCase{"AtTheEndOfASignal", [] { stdout_to("/dev/full"); }, "s\n",
                    "", false, nullptr, SIGTERM, SIGTERM, false},
        MessageCase{"AtTheEndOfQ", [] { stdout_to("/dev/full"); }, "s\n", "q\n",
                    true, nullptr, 0, 0, false},
        MessageCase{"AtTheEndOfQThenSigterm", [] { stdout_to("/dev/full"); },
                    "s\n", "q\n", true, nullptr, SIGTERM, SIGTERM, false},
        // Without a timer, the wait for standard error alone bounds the
        // end's message.
        MessageCase{"AtTheEndOfQWithoutATimer",
                    [] { stdout_to("/dev/full"); },
                    "s\n",
                    "q\n",
                    false,
                    nullptr,
                    0,
                    0,
                    false,
                    {{"ROTAMO_PRELOAD_DENY", "timer_create,setitimer"}},
                    false},
        MessageCase{"ThreadCreation", limits_that_fail_thread_creation, "", "",
                    true, nullptr, SIGTERM, SIGTERM, true},
        MessageCase{"ThreadCreationAlone", limits_that_fail_thread_creation, "",
                    "", true, nullptr, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard error a pipe already full before the banner (a stalled log
// collector): the banner waits as every message does, so the commands act
// and a signal ends the process; at the end it is given up with the rest.
struct BannerCase {
  const char* name;
  const char* typed;
  int sig;  // sent then, or 0: it exits with status 0
};

class RotamoStuckBanner : public testing::TestWithParam<BannerCase> {};

TEST_P(RotamoStuckBanner, HoldsNeitherTheCommandsNorASignal) {
  const BannerCase& c = GetParam();
  if (c.sig != 0) {
    SKIP_UNDER_TSAN();
  }
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(fcntl(err[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string fill(4096, 'x');
  ASSERT_EQ(write(err[1], fill.data(), fill.size()),
            static_cast<ssize_t>(fill.size()));
  Rotamo p(Terminal::kPipes, [&] { dup2(err[1], 2); });
  close(err[1]);
  grace_for_the_program();
  ASSERT_TRUE(p.running());
  p.type(c.typed);
  if (c.sig != 0) {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
  }
  const auto status = p.wait_exit();
  const std::string said = read_to_end(err[0]);
  if (c.sig != 0) {
    ASSERT_TRUE(ended_by(status, c.sig));
  } else {
    ASSERT_TRUE(exited_with(status, 0));
  }
  EXPECT_EQ(said, fill);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoStuckBanner,
    testing::Values(BannerCase{"Q", "q\n", 0},
                    BannerCase{"SigtermBeforeStart", "", SIGTERM},
                    BannerCase{"SighupWhileRunning", "s\n", SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

// A message waits while standard error is full, and follows by itself once
// the test reads standard error: during the run, with no input to wake the
// main thread, or at the end, within its second; standard error blocking or
// not (a terminal left non-blocking, whose writes meet EAGAIN), with or
// without the timer.
struct WaitingCase {
  const char* name;
  std::function<void()> out;  // standard output
  bool nonblocking;           // standard error non-blocking
  Env switches;               // the fixture's, where it is needed
  bool at_the_end;            // "q" first; else during the run
  const char* first = "";     // what is said before, at start-up
};

class RotamoWaitingMessage : public testing::TestWithParam<WaitingCase> {};

// Whether the main thread is in a system call where it waits for standard
// error: its write, or (where its writes would fail with EAGAIN, or there
// is no timer) poll, or during the run the read it alternates with.
bool waits_for_stderr(long call, bool at_the_end) {
#ifdef SYS_poll  // not on arm64, whose C library polls with ppoll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_write || call == SYS_ppoll ||
         (call == SYS_read && !at_the_end);
}

TEST_P(RotamoWaitingMessage, GoesOutOnceStandardErrorTakesIt) {
  const WaitingCase& c = GetParam();
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(fcntl(err[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string fill(4096 - (sizeof kBanner - 1), 'x');
  ASSERT_EQ(write(err[1], fill.data(), fill.size()),
            static_cast<ssize_t>(fill.size()));
  Launch launch;
  if (!c.switches.empty()) launch.env = fixture.env();
  launch.in_child = [&] {
    c.out();
    dup2(err[1], 2);
    if (c.nonblocking) fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
  };
  Rotamo p(launch);
  close(err[1]);
  p.type("s\n");
  if (c.at_the_end) {
    std::this_thread::sleep_for(300ms);
    p.type("q\n");
  }
  ASSERT_TRUE(wait_until([&] {
    return waits_for_stderr(main_thread_syscall(p.pid()), c.at_the_end);
  }));
  std::this_thread::sleep_for(c.at_the_end ? 100ms : 300ms);
  const std::string said =
      std::string(c.first) + "rotamo: cannot write standard output: " +
      (c.at_the_end ? "No space left on device\n" : "Input/output error\n");
  std::string text;
  ASSERT_TRUE(wait_until([&] {
    char buf[4096];
    pollfd in{err[0], POLLIN, 0};
    if (poll(&in, 1, 10) == 1) {
      const ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    return text.size() >= fill.size() + sizeof kBanner - 1 + said.size();
  })) << "the message never came";
  EXPECT_EQ(text, fill + kBanner + said);
  if (!c.at_the_end) {
    EXPECT_TRUE(p.running());
    p.type("q\n");
  }
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  close(err[0]);
}

Env no_timer() { return {{"ROTAMO_PRELOAD_DENY", "timer_create,setitimer"}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoWaitingMessage,
    testing::Values(
        WaitingCase{
            "DuringTheRun", stdout_to_a_closed_terminal, false, {}, false},
        WaitingCase{"DuringTheRunNonBlocking",
                    stdout_to_a_closed_terminal,
                    true,
                    {},
                    false},
        WaitingCase{
            "AtTheEnd", [] { stdout_to("/dev/full"); }, false, {}, true},
        WaitingCase{"AtTheEndNonBlocking",
                    [] { stdout_to("/dev/full"); },
                    true,
                    {},
                    true},
        WaitingCase{"AtTheEndWithoutATimer", [] { stdout_to("/dev/full"); },
                    false, no_timer(), true,
                    "rotamo: cannot create a timer: Operation not permitted; a "
                    "signal after the end has begun ends the process at "
                    "once\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe whose reader has gone, SIGPIPE at its default: the process ends by
// SIGPIPE as programs do, whether the write-out after "q" meets it (through
// rotamo's file, or straight where it has none) or a thread's own flush
// during the run (lines of 4 KiB each), with no "q" at all.
struct BrokenPipeCase {
  const char* name;
  Env switches;  // the fixture's
  const char* typed;
};

class RotamoBrokenPipe : public testing::TestWithParam<BrokenPipeCase> {};

TEST_P(RotamoBrokenPipe, EndsBySigpipe) {
  const BrokenPipeCase& c = GetParam();
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  Launch launch;
  if (!c.switches.empty()) launch.env = fixture.env();
  launch.in_child = stdout_to_a_closed_pipe;
  Rotamo p(launch);
  p.type("s\n");
  std::this_thread::sleep_for(300ms);
  p.type(c.typed);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGPIPE));
  if (!c.switches.empty()) {
    EXPECT_TRUE(fixture.hooked("printf"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoBrokenPipe,
    testing::Values(BrokenPipeCase{"AtTheEnd", {}, "q\n"},
                    BrokenPipeCase{"AtThePlainEnd",
                                   {{"ROTAMO_PRELOAD_DENY", "mkstemp"}},
                                   "q\n"},
                    BrokenPipeCase{"FromAThreadsFlush",
                                   {{"ROTAMO_PRELOAD_PRINT_COPIES", "150"}},
                                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The end's own file in /tmp meets what a pipe never would: a file-size
// limit (ulimit -f 1, SIGXFSZ at its default or ignored) or a full /tmp.
// That is found at start-up and said, naming the file; the plain end is
// taken, and standard output, a pipe the test reads, gets every line.
struct OwnFileCase {
  const char* name;
  std::function<void()> in_child;
  bool needs_a_full_tmp;
  int sig;  // ends it after "s", or 0: "q"
  const char* reason;
  // SIGXFSZ blocked by the parent, and one pending: it stays so.
  bool sigxfsz_held = false;
};

// The signals blocked in the main thread of `pid` (SigBlk, bit sig - 1).
uint64_t main_thread_blocked(pid_t pid) {
  const std::string status =
      read_file("/proc/" + std::to_string(pid) + "/task/" +
                std::to_string(pid) + "/status");
  const size_t at = status.find("SigBlk:");
  return at == std::string::npos
             ? 0
             : std::stoull(status.substr(at + 7), nullptr, 16);
}

void file_size_limit() {
  const rlimit size{1024, 1024};
  setrlimit(RLIMIT_FSIZE, &size);
}

class RotamoOwnFile : public testing::TestWithParam<OwnFileCase> {};

TEST_P(RotamoOwnFile, IsFoundAtStartAndCostsNoLine) {
  const OwnFileCase& c = GetParam();
  if (c.sig != 0) {
    SKIP_UNDER_TSAN();
  }
  if (c.needs_a_full_tmp && !can_make_tmp_full()) {
    GTEST_SKIP() << "no mount namespace of its own here, for a full /tmp";
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  Rotamo p(Terminal::kPipes, [&] {
    if (c.needs_a_full_tmp && !tmp_made_full()) _exit(126);
    c.in_child();
    dup2(out[1], 1);
  });
  close(out[1]);
  std::string text;
  std::thread reader([&] { text = read_to_end(out[0]); });
  ASSERT_TRUE(wait_until([&] { return !p.err_text().empty(); }));
  // The limit's SIGXFSZ is blocked only while the file is written: after,
  // the main thread has the mask it inherited, and a SIGXFSZ that was
  // pending before is pending still.
  // Read while the main thread waits for input (creating a thread blocks
  // every signal for a moment).
  ASSERT_TRUE(
      wait_until([&] { return main_thread_syscall(p.pid()) == SYS_read; }));
  const uint64_t xfsz = uint64_t{1} << (SIGXFSZ - 1);
  const uint64_t blocked = main_thread_blocked(p.pid());
  EXPECT_EQ((blocked & xfsz) != 0, c.sigxfsz_held) << std::hex << blocked;
  const auto pending = shared_pending(p.pid());
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ((*pending & xfsz) != 0, c.sigxfsz_held);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1500ms);
  const int64_t quit = realtime_us();
  if (c.sig != 0) {
    kill(p.pid(), c.sig);
  } else {
    p.type("q\n");
  }
  const auto status = p.wait_exit();
  reader.join();
  if (c.sig != 0) {
    ASSERT_TRUE(ended_by(status, c.sig));
  } else {
    ASSERT_TRUE(exited_with(status, 0));
  }
  const std::regex said(
      std::string(kBanner) +
      "rotamo: cannot reserve 65536 bytes in /tmp/rotamo-[A-Za-z0-9]{6}: " +
      c.reason + "; the end of the run writes the lines straight out\n");
  EXPECT_TRUE(std::regex_match(p.err_text(), said)) << p.err_text();
  EXPECT_TRUE(every_line_kept(text, typed, quit));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoOwnFile,
    testing::Values(OwnFileCase{"FileSizeLimitThenQ", file_size_limit, false, 0,
                                "File too large"},
                    OwnFileCase{"FileSizeLimitThenSigterm", file_size_limit,
                                false, SIGTERM, "File too large"},
                    OwnFileCase{"FileSizeLimitWithSigxfszIgnored",
                                [] {
                                  signal(SIGXFSZ, SIG_IGN);
                                  file_size_limit();
                                },
                                false, 0, "File too large"},
                    OwnFileCase{"FileSizeLimitWithSigxfszBlockedAndPending",
                                [] {
                                  sigset_t set;
                                  sigemptyset(&set);
                                  sigaddset(&set, SIGXFSZ);
                                  sigprocmask(SIG_BLOCK, &set, nullptr);
                                  kill(getpid(), SIGXFSZ);
                                  file_size_limit();
                                },
                                false, 0, "File too large", true},
                    OwnFileCase{"FullTmpThenQ", [] {}, true, 0,
                                "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoFaults, WhatItsFileCannotTakeIsSaid) {
  SKIP_WITHOUT_PRELOAD();
  // A stream buffer grown past what the end's file reserves (stdbuf -o 4M)
  // and a file-size limit between the two: the file takes what the limit
  // lets it, the lines past it are lost, and that is said; the limit's
  // SIGXFSZ, at its default, ends nothing.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_STDOUT_BUFFER", "4194304"},
                      {"ROTAMO_PRELOAD_PRINT_COPIES", "1000"}});
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [] {
    const rlimit size{200000, 200000};
    setrlimit(RLIMIT_FSIZE, &size);
  };
  Rotamo p(launch);
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  EXPECT_TRUE(fixture.logged("buffer 4194304"));
  // The write-out read the file back in pieces and wrote each line whole.
  EXPECT_TRUE(fixture.hooked("write"));
  EXPECT_FALSE(fixture.logged("cut write"));
  EXPECT_EQ(p.err_text(), std::string(kBanner) +
                              "rotamo: cannot keep the last lines in rotamo's "
                              "file in /tmp: File too large\n");
  EXPECT_TRUE(whole_lines(p));
  // What the limit let the file take went out, and no more: the stream held
  // far more (a printf puts 1000 lines into it).
  EXPECT_GT(p.lines_read() * 29, size_t{150000}) << "the file took little";
  EXPECT_LE(p.lines_read() * 29, size_t{200000}) << "nothing was lost";
  EXPECT_GT(fixture.count("printed") * 1000 * 29, 200000) << "nothing held";
}

TEST(RotamoFaults, ItsFileForTheEndIsRemovedAtOnce) {
  // The file the end writes the stream into is open, and removed before
  // the banner says rotamo is ready.
  Rotamo p(Terminal::kPipes);
  ASSERT_TRUE(wait_until([&] { return p.err_text() == kBanner; }));
  std::string target;
  ASSERT_TRUE(wait_until([&] {
    for (int fd = 3; fd < 64 && target.empty(); ++fd) {
      char link[PATH_MAX] = {};
      const std::string at =
          "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd);
      if (readlink(at.c_str(), link, sizeof link - 1) > 0 &&
          std::string(link).rfind("/tmp/rotamo-", 0) == 0) {
        target = link;
      }
    }
    return !target.empty();
  })) << "no file of rotamo's own in /tmp";
  EXPECT_NE(target.find(" (deleted)"), std::string::npos) << target;
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
}

TEST(RotamoFaults, NonBlockingInputIsWaitedFor) {
  Rotamo p(Terminal::kPipes,
           [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "ended before any input";
  p.type("s\n");
  std::this_thread::sleep_for(250ms);
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  const auto acts = p.activations();
  ASSERT_GE(acts.size(), 3u);
  EXPECT_TRUE(on_schedule(acts));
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
      ASSERT_TRUE(exited_with(r.p->wait_exit(), 0));
      EXPECT_EQ(r.p->err_text(), kBanner);
      EXPECT_TRUE(whole_lines(*r.p));
      if (!r.s_first) {
        EXPECT_EQ(r.p->lines_read(), 0u) << "started without an s";
      }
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
    seen = p.lines_read();
  }
  ASSERT_TRUE(p.wait_for([&](const auto& a) { return a.size() >= seen + 6; }));
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(whole_lines(p));
  EXPECT_TRUE(on_schedule(p.activations()));
}

TEST(RotamoFaults, QOnASlowTerminalEndsWithNoJobPlannedAfterIt) {
  // Standard output is a terminal that takes the lines slowly, as a serial
  // console: its buffer is full and the test reads 16 bytes every 100 ms. The
  // threads wait in their writes and in line for the stream. After "q" no
  // job planned later is printed, and the process ends once the lines
  // already printed are out.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int filler = open(slave.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(filler, 0);
  termios tio{};
  tcgetattr(filler, &tio);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(filler, TCSANOW, &tio);
  const std::string fill(63, 'x');
  size_t filled = 0;
  while (write(filler, (fill + "\n").data(), 64) == 64) filled += 64;
  ASSERT_GT(filled, 0u);
  Rotamo p(Terminal::kPipes, [&] {
    const int fd = open(slave.c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    close(fd);
  });
  std::string text;
  // Reads what has come, 16 bytes every `every`, for `how_long`; false once
  // nothing more comes. The test's own writer keeps the terminal open, so
  // that nothing rotamo wrote is lost when it ends.
  const auto drain = [&](std::chrono::milliseconds every,
                         std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
      pollfd in{master, POLLIN, 0};
      if (poll(&in, 1, 0) == 1) {
        char buf[16];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;  // not while the test's writer is open
        text.append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(every);
    }
    return true;
  };
  const int64_t typed = realtime_us();
  p.type("s\n");
  ASSERT_TRUE(drain(100ms, 1500ms));
  const int64_t quit = realtime_us();
  p.type("q\n");
  drain(100ms, 3000ms);
  // Then quickly, until the process has ended and all is read.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const bool ran = p.running();
    pollfd in{master, POLLIN, 0};
    if ((!ran && poll(&in, 1, 200) != 1) ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    drain(0ms, 10ms);
  }
  close(filler);
  close(master);
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  const auto acts = parse_all(text.substr(text.find_last_of('x') + 2));
  ASSERT_GE(acts.size(), 3u);
  EXPECT_TRUE(on_schedule(acts));
  EXPECT_TRUE(none_planned_after(acts, typed, quit + 50000));
}

TEST(RotamoFaults, AFailedSleepIsSaidAndEndsTheRunWithNoEarlyJob) {
  SKIP_WITHOUT_PRELOAD();
  // Every clock_nanosleep fails (EPERM, as under a sandbox that forbids
  // it): a thread prints its first job, planned at the release, and never
  // another; the process ends on its own with status 1 at the first failed
  // sleep, which may come before a sibling has printed its first job.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)}});
  const std::string path = temp_path("sleep");
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] { stdout_to(path.c_str()); };
  Rotamo p(launch);
  p.type("s\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  EXPECT_TRUE(fixture.hooked("clock_nanosleep"));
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

// Standard error a pipe whose reader has gone: its messages fail, which
// changes nothing. The lines go out first, and the process is not ended by
// SIGPIPE.
struct BrokenStderrCase {
  const char* name;
  Env switches;  // the fixture's
  bool to_full;  // standard output on /dev/full, else a file
  const char* typed;
  bool closed = false;  // descriptor 2 closed, else a pipe whose reader went
};

class RotamoBrokenStderr : public testing::TestWithParam<BrokenStderrCase> {};

TEST_P(RotamoBrokenStderr, ChangesNothing) {
  const BrokenStderrCase& c = GetParam();
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  const std::string path = temp_path("broken-stderr");
  Launch launch;
  if (!c.switches.empty()) launch.env = fixture.env();
  launch.in_child = [&] {
    if (c.to_full) {
      stdout_to("/dev/full");
    } else {
      stdout_to(path.c_str());
    }
    if (c.closed) {
      close(2);
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) _exit(126);
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
  };
  Rotamo p(launch);
  p.type("s\n");
  std::this_thread::sleep_for(300ms);
  p.type(c.typed);
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  if (!c.to_full) {
    // A failed sleep may end the run before a sibling's first line.
    const auto acts = parse_all(read_file(path));
    EXPECT_GE(acts.size(), 1u) << "the printed lines were lost";
    for (const Activation& a : acts) EXPECT_GE(a.thread, 0) << "a cut line";
  }
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoBrokenStderr,
    testing::Values(BrokenStderrCase{"FullDiskThenQ", {}, true, "q\n"},
                    BrokenStderrCase{
                        "FailedSleep",
                        {{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)}},
                        false,
                        ""},
                    // No descriptor 2: rotamo's own file, opened as 2, moves
                    // away, so that no message lands among the lines.
                    BrokenStderrCase{
                        "ClosedFailedSleep",
                        {{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)}},
                        false,
                        "",
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoFaults, AStreamBufferOfAnySizeIsWrittenOutWhole) {
  SKIP_WITHOUT_PRELOAD();
  // stdout fully buffered in 4 MiB, as by stdbuf -o 4M, and each printf
  // putting 4000 lines into it: megabytes wait in the buffer at "q".
  constexpr int kCopies = 4000;
  Fixture fixture(
      Env{{"ROTAMO_PRELOAD_STDOUT_BUFFER", "4194304"},
          {"ROTAMO_PRELOAD_PRINT_COPIES", std::to_string(kCopies)}});
  const std::string path = temp_path("buffer");
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] { stdout_to(path.c_str()); };
  Rotamo p(launch);
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(fixture.logged("buffer 4194304"));
  EXPECT_EQ(p.err_text(), kBanner);
  // The write-out read the file back in pieces and wrote each line whole.
  EXPECT_TRUE(fixture.hooked("write"));
  EXPECT_FALSE(fixture.logged("cut write"));
  const auto acts = parse_all(read_file(path));
  unlink(path.c_str());
  const int printed = fixture.count("printed");
  ASSERT_GE(printed, 3);
  EXPECT_GT(acts.size() * 29, size_t{1} << 20) << "less than 1 MiB was held";
  EXPECT_EQ(acts.size(), static_cast<size_t>(printed) * kCopies);
  for (const Activation& a : acts) ASSERT_GE(a.thread, 0) << "a cut line";
}

// The flags of descriptor `fd` of process `pid`, from its fdinfo.
int descriptor_flags(pid_t pid, int fd) {
  const std::string info = read_file("/proc/" + std::to_string(pid) +
                                     "/fdinfo/" + std::to_string(fd));
  const size_t at = info.find("flags:");
  return at == std::string::npos
             ? -1
             : static_cast<int>(std::stol(info.substr(at + 6), nullptr, 8));
}

// A terminal left non-blocking (by a full-screen program that crashed), its
// output stopped with Ctrl-S for a second and a half: every line comes once
// it goes on, and nothing is said. Where the terminal can be opened anew,
// standard output is that, blocking; where it cannot (it is not the user's,
// as after su), descriptor 1 stays as it was and every line waits for room.
// Standard input a pipe: the terminal opened anew is standard output's.
struct NonBlockingCase {
  const char* name;
  Env switches;  // the fixture's, where it is needed
  bool input_a_pipe;
  bool opened_anew;
};

class RotamoNonBlockingTerminal
    : public testing::TestWithParam<NonBlockingCase> {};

TEST_P(RotamoNonBlockingTerminal, LosesNoLine) {
  const NonBlockingCase& c = GetParam();
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  Launch launch;
  launch.terminal = Terminal::kPty;
#ifdef ROTAMO_PRELOAD_AVAILABLE
  launch.env = fixture.env();  // it tells which way the lines went
#endif
  launch.in_child = [&] {
    if (c.input_a_pipe) dup2(in[0], 0);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  };
  Rotamo p(launch);
  close(in[0]);
  const auto command = [&](const char* text) {
    if (c.input_a_pipe) {
      ASSERT_EQ(write(in[1], text, std::strlen(text)),
                static_cast<ssize_t>(std::strlen(text)));
    } else {
      p.type(text);
    }
  };
  p.type("\x13");  // Ctrl-S: the output stops
  command("s\n");
  ASSERT_TRUE(wait_until([&] { return !p.err_text().empty(); }));
  const int flags = descriptor_flags(p.pid(), 1);
  ASSERT_GE(flags, 0);
  EXPECT_EQ((flags & O_NONBLOCK) == 0, c.opened_anew) << std::oct << flags;
  std::this_thread::sleep_for(1500ms);
  p.type("\x11");  // Ctrl-Q
  ASSERT_TRUE(p.wait_for([](const auto& a) { return a.size() >= 30; }));
  command("q\n");
  close(in[1]);
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_TRUE(whole_lines(p));
  EXPECT_TRUE(on_schedule(p.activations()));
  if (!c.switches.empty()) {
    EXPECT_TRUE(fixture.logged("denied open"));
  }
#ifdef ROTAMO_PRELOAD_AVAILABLE
  // Opened anew, the lines go through printf and the stream; else each
  // thread writes its own.
  EXPECT_EQ(fixture.count("printed") > 0, c.opened_anew);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoNonBlockingTerminal,
    testing::Values(NonBlockingCase{"OpenedAnew", {}, false, true},
                    NonBlockingCase{"InputAPipe", {}, true, true},
                    NonBlockingCase{"NotTheUsers",
                                    {{"ROTAMO_PRELOAD_DENY", "open"}},
                                    false,
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A new pty of the test's own: its master side and its terminal.
bool open_pty(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
    return false;
  }
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
  return *slave >= 0;
}

TEST(RotamoFaults, AWaitedForTerminalThatHangsUpIsSaid) {
  SKIP_WITHOUT_PRELOAD();
  // Standard output another pty's terminal, left non-blocking and not the
  // user's to open anew (the fixture denies open): the threads write their
  // lines themselves. The other side goes: every write fails, which is said
  // once, and "q" ends the run with status 1.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_DENY", "open"}});
  int master = -1;
  int slave = -1;
  ASSERT_TRUE(open_pty(&master, &slave));
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] {
    dup2(slave, 1);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  };
  Rotamo p(launch);
  close(slave);
  p.type("s\n");
  std::this_thread::sleep_for(300ms);
  close(master);  // the terminal hangs up
  const std::string said = std::string(kBanner) +
                           "rotamo: cannot write standard output: "
                           "Input/output error\n";
  ASSERT_TRUE(wait_until([&] { return p.err_text() == said; })) << p.err_text();
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  EXPECT_EQ(p.err_text(), said);
  EXPECT_TRUE(fixture.logged("denied open"));
  EXPECT_EQ(fixture.count("printed"), 0) << "the lines went through printf";
}

TEST(RotamoFaults, ANonBlockingPtyMasterGetsEveryLine) {
  // Standard output the master side of a pty, non-blocking, as a harness
  // that keeps the master hands it over: its name leads to a new terminal,
  // so it is kept, and every line reaches the other side.
  int master = -1;
  int slave = -1;
  ASSERT_TRUE(open_pty(&master, &slave));
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  Rotamo p(Terminal::kPipes, [&] {
    dup2(master, 1);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  });
  close(master);
  std::string text;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(slave, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<size_t>(n));
    }
  });
  ASSERT_TRUE(wait_until([&] { return !p.err_text().empty(); }));
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1500ms);
  const int64_t quit = realtime_us();
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  reader.join();  // the master's last holder has gone: the read fails
  close(slave);
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_TRUE(every_line_kept(text, typed, quit));
}

TEST(RotamoFaults, LinesLostByTheGraceAreLostWhole) {
  SKIP_UNDER_TSAN();
  SKIP_WITHOUT_PRELOAD();
  // Standard output a one-page pipe that nobody reads until the end, the
  // stream's buffer larger (more than a page held at "q"), then SIGTERM: the
  // write-out fills the pipe and the grace ends it; what went out ends with
  // a whole line, however the end's file was read.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_STDOUT_BUFFER", "65536"},
                      {"ROTAMO_PRELOAD_PRINT_COPIES", "10"}});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] { dup2(out[1], 1); };
  Rotamo p(launch);
  close(out[1]);
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  p.type("q\n");
  ASSERT_TRUE(wait_until([&] {
    int queued = 0;
    return ioctl(out[0], FIONREAD, &queued) == 0 && queued > 4000;
  })) << "the write-out did not fill the pipe";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  const std::string text = read_to_end(out[0]);
  EXPECT_GT(fixture.count("printed") * 10 * 29, 4096) << "a page was not held";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "cut: " << text.substr(text.size() - 20);
  for (const Activation& a : parse_all(text)) ASSERT_GE(a.thread, 0);
}

TEST(RotamoFaults, ANonBlockingPipeIsWaitedForAtTheEnd) {
  // Standard output a full pipe, non-blocking: after "q" the lines wait
  // for room, and every one comes as the test reads.
  FullPipe out = stdout_to_a_full_pipe();
  Rotamo p(Terminal::kPipes, [&] {
    out.in_child();
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  });
  close(out.write_end);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  const int64_t quit = realtime_us();
  p.type("q\n");
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "did not wait for room";
  const std::string text = read_to_end(out.read_end);
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_TRUE(
      every_line_kept(text.substr(text.find_last_of('x') + 1), typed, quit));
}

// A failure whose wake is lost: the thread wakes the main thread again, and
// the reason said is the first one recorded, though a later failure of the
// same kind had another.
struct LostWakeCase {
  const char* name;
  Env switches;
  const char* said;
  bool q;  // "q" after the message, else the run ends by itself
  const char* wakes_lost = "1";
};

class RotamoLostWake : public testing::TestWithParam<LostWakeCase> {};

TEST_P(RotamoLostWake, IsSaidWithTheFirstReason) {
  SKIP_WITHOUT_PRELOAD();
  const LostWakeCase& c = GetParam();
  Env switches = c.switches;
  switches.emplace_back("ROTAMO_PRELOAD_DROP_WAKES", c.wakes_lost);
  Fixture fixture(switches);
  const std::string path = temp_path("lost-wake");
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] { stdout_to(path.c_str()); };
  Rotamo p(launch);
  p.type("s\n");
  const std::string said = std::string(kBanner) + c.said;
  ASSERT_TRUE(wait_until([&] { return p.err_text() == said; })) << p.err_text();
  if (c.q) p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 1));
  EXPECT_TRUE(fixture.logged("dropped wake")) << "no wake was lost";
  EXPECT_EQ(p.err_text(), said);
  if (!c.q) {
    // The thread whose sleep failed waited for the end: it printed the job
    // of its release and none before its instant.
    const auto threads = by_thread(parse_all(read_file(path)));
    ASSERT_EQ(threads.count(2), 1u);
    EXPECT_EQ(threads.at(2).size(), 1u) << "thread 2 ran a job early";
  }
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoLostWake,
    testing::Values(
        LostWakeCase{"FailedWritesEioThenEnospc",
                     {{"ROTAMO_PRELOAD_PRINT_ERRNOS", "5,28"}},
                     "rotamo: cannot write standard output: Input/output "
                     "error\n",
                     true},
        // The second failure is recorded before the main thread is woken:
        // the reason said is still the first.
        LostWakeCase{"FailedWritesEioThenEnospcThreeWakesLost",
                     {{"ROTAMO_PRELOAD_PRINT_ERRNOS", "5,28"}},
                     "rotamo: cannot write standard output: Input/output "
                     "error\n",
                     true,
                     "3"},
        // One thread's sleep fails, the others keep theirs: that thread
        // alone wakes the main thread.
        LostWakeCase{"FailedSleep",
                     {{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)},
                      {"ROTAMO_PRELOAD_SLEEP_FAILS_IN", "2"}},
                     "rotamo: cannot sleep until the next job: Operation not "
                     "permitted\n",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rotamo_test
