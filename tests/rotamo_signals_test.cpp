// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoSignals. Terminating signals: the lines written
// out, the ending signal, signals together and in storms, the grace of a
// stuck write-out, in a read, between waits, after q, as PID 1, a closed
// terminal, job control, inherited signal states.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/harness.h"

namespace rotamo_test {

namespace {

using namespace std::chrono_literals;

std::string signal_name(int sig) { return sigabbrev_np(sig); }

// --- a signal ends the run, the lines written out --------------------------

struct EndCase {
  int sig;
  Placement placement;
};

class RotamoEndsBySignal : public testing::TestWithParam<EndCase> {};

TEST_P(RotamoEndsBySignal, WritesOutThePrintedLinesAndEndsByTheSignal) {
  SKIP_UNDER_TSAN();
  const EndCase& c = GetParam();
  if (c.placement == Placement::kPidOne && !can_make_pid_namespace()) {
    GTEST_SKIP() << "no new PID namespace here";
  }
  const std::string path = temp_path("signal");
  Launch launch;
  launch.in_child = [&] { stdout_to(path.c_str()); };
  launch.placement = c.placement;
  Rotamo p(launch);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1500ms);
  const int64_t signalled = realtime_us();
  ASSERT_EQ(kill(p.pid(), c.sig), 0);
  const auto status = p.wait_exit();
  if (c.placement == Placement::kPidOne) {
    // The kernel drops the default action that the init of a namespace
    // would take on itself: it exits as a shell would show the signal.
    ASSERT_TRUE(exited_with(status, 128 + c.sig));
  } else {
    ASSERT_TRUE(ended_by(status, c.sig));
  }
  EXPECT_TRUE(every_line_kept(read_file(path), typed, signalled));
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, RotamoEndsBySignal,
                         testing::Values(EndCase{SIGINT, Placement::kChild},
                                         EndCase{SIGTERM, Placement::kChild},
                                         EndCase{SIGHUP, Placement::kChild},
                                         EndCase{SIGTERM, Placement::kPidOne},
                                         EndCase{SIGINT, Placement::kPidOne}),
                         [](const auto& info) {
                           return signal_name(info.param.sig) +
                                  (info.param.placement == Placement::kPidOne
                                       ? "AsPid1"
                                       : "");
                         });

// --- inherited signal states ------------------------------------------------

struct InheritedCase {
  const char* name;
  std::function<void()> in_child;
  std::vector<int> sent;
  int ends_by;  // 0: keeps running until "q"
};

class RotamoInherited : public testing::TestWithParam<InheritedCase> {};

TEST_P(RotamoInherited, IgnoredOrBlockedStaySoAndOthersKeepTheirDefault) {
  const InheritedCase& c = GetParam();
  Rotamo p(Terminal::kPipes, c.in_child);
  p.type("s\n");
  grace_for_the_program();
  for (const int sig : c.sent) kill(p.pid(), sig);
  if (c.ends_by != 0) {
    ASSERT_TRUE(ended_by(p.wait_exit(), c.ends_by));
    return;
  }
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "a signal it inherited " << c.name << " ended it";
  p.type("q\n");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    States, RotamoInherited,
    testing::Values(InheritedCase{"Ignored",
                                  [] {
                                    signal(SIGINT, SIG_IGN);
                                    signal(SIGHUP, SIG_IGN);
                                  },
                                  {SIGINT, SIGHUP},
                                  0},
                    InheritedCase{"Blocked",
                                  [] {
                                    sigset_t set;
                                    sigemptyset(&set);
                                    sigaddset(&set, SIGTERM);
                                    sigaddset(&set, SIGINT);
                                    sigprocmask(SIG_BLOCK, &set, nullptr);
                                  },
                                  {SIGTERM, SIGINT},
                                  0},
                    // The wake signal is the program's own: one from
                    // elsewhere is ignored, as by default.
                    InheritedCase{"ForeignSigurgIgnored", {}, {SIGURG}, 0},
                    InheritedCase{"OtherAtDefault", {}, {SIGUSR1}, SIGUSR1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a write-out that does not drain: the grace ------------------------------

// Standard output that takes nothing: a pipe nobody reads, or a terminal
// whose output is stopped (Ctrl-S), where a thread's own write is stuck in
// the middle of its line and the write-out waits for it.
enum class Stuck { kFullPipe, kStoppedTerminal };

struct GraceCase {
  const char* name;
  Stuck stuck;
  std::function<void(Rotamo&)> begin;  // the end of the run begins
  int sig;                             // then this signal comes
};

class RotamoGrace : public testing::TestWithParam<GraceCase> {};

TEST_P(RotamoGrace, ASignalEndsAWriteOutThatMakesNoProgress) {
  SKIP_UNDER_TSAN();
  const GraceCase& c = GetParam();
  FullPipe out;
  Launch launch;
  if (c.stuck == Stuck::kFullPipe) {
    out = stdout_to_a_full_pipe();
    launch.in_child = out.in_child;
  } else {
    launch.terminal = Terminal::kPty;
  }
  Rotamo p(launch);
  if (out.write_end >= 0) close(out.write_end);
  if (c.stuck == Stuck::kStoppedTerminal) p.type("\x13");  // Ctrl-S
  p.type("s\n");
  std::this_thread::sleep_for(300ms);
  c.begin(p);
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "did not try to write out its lines";
  ASSERT_EQ(kill(p.pid(), c.sig), 0);
  const auto status = p.wait_exit();
  if (out.read_end >= 0) close(out.read_end);
  ASSERT_TRUE(ended_by(status, c.sig));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoGrace,
    testing::Values(GraceCase{"ASecondSignal", Stuck::kFullPipe,
                              [](Rotamo& p) { kill(p.pid(), SIGTERM); },
                              SIGINT},
                    GraceCase{"ASignalAfterQ", Stuck::kFullPipe,
                              [](Rotamo& p) { p.type("q\n"); }, SIGTERM},
                    GraceCase{"SighupAfterQ", Stuck::kFullPipe,
                              [](Rotamo& p) { p.type("q\n"); }, SIGHUP},
                    GraceCase{"AThreadStuckMidWrite", Stuck::kStoppedTerminal,
                              [](Rotamo& p) { p.type("q\n"); }, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoSignals, AStormOfSignalsDoesNotProlongTheGrace) {
  SKIP_UNDER_TSAN();
  // A supervisor keeps signalling a process whose write-out is stuck behind
  // a thread's write to a stopped terminal: the process ends by the second
  // signal, while the storm still goes on.
  Rotamo p(Terminal::kPty);
  p.type("\x13s\n");  // Ctrl-S: the output stops
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  grace_for_the_program();
  // The storm goes on for up to 15 s; the process must end well within
  // it (the bound is five times the grace).
  const auto storm_began = std::chrono::steady_clock::now();
  while (p.running() && std::chrono::steady_clock::now() < storm_began + 15s) {
    for (int i = 0; i < 100; ++i) kill(p.pid(), SIGINT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - storm_began, 5s)
      << "the storm kept it running";
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGINT));
}

// --- signals together: the first ends the process, with every line ---------

struct TogetherCase {
  const char* name;
  int first;  // 0: "q"
  int second;
  // Where the fixture is preloaded: its switches, and the line of its log
  // that the second signal waits for: "flush", the write-out under way
  // (which the fixture holds for 400 ms), or "mid-line", a line of thread 2
  // half written under the stream's lock (held for 300 ms; the first
  // signal waits for it too, and the second follows 3 ms after it).
  Env switches;
  const char* after;
  std::vector<int> ends_by;  // any of these
};

class RotamoTogether : public testing::TestWithParam<TogetherCase> {};

TEST_P(RotamoTogether, EndsByTheFirstSignalWithEveryLine) {
  SKIP_UNDER_TSAN();
  // Two signals sent at once may both be pending when the process is next
  // scheduled; the kernel then delivers the lower-numbered first, and that
  // one is the first that rotamo receives.
  const TogetherCase& c = GetParam();
  const bool with_fixture = c.after != nullptr;
#ifndef ROTAMO_PRELOAD_AVAILABLE
  if (with_fixture) {
    GTEST_SKIP() << "needs the preloaded fixture";
  }
#endif
  const bool mid_line = with_fixture && std::string(c.after) == "mid-line";
  Fixture fixture(c.switches);
  const std::string path = temp_path("together");
  Launch launch;
  launch.in_child = [&] { stdout_to(path.c_str()); };
  if (with_fixture) launch.env = fixture.env();
  Rotamo p(launch);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  if (mid_line) {
    const int before = fixture.count("mid-line");
    ASSERT_TRUE(wait_until([&] { return fixture.count("mid-line") > before; }));
  }
  const int64_t ended = realtime_us();
  if (c.first != 0) {
    ASSERT_EQ(kill(p.pid(), c.first), 0);
  } else {
    p.type("q\n");
  }
  if (mid_line) {
    // The second must not find the first still pending, else the lower-
    // numbered is taken first: it follows 3 ms after rotamo took the first.
    ASSERT_GT(c.first, 0);
    const uint64_t first = uint64_t{1} << (c.first - 1);
    ASSERT_TRUE(wait_until([&] {
      const auto pending = shared_pending(p.pid());
      return pending && (*pending & first) == 0;
    })) << "the first signal was never taken";
    std::this_thread::sleep_for(3ms);
  } else if (with_fixture) {
    ASSERT_TRUE(wait_until([&] { return fixture.logged(c.after); }));
  }
  ASSERT_EQ(kill(p.pid(), c.second), 0);
  const auto status = p.wait_exit();
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << status.value_or(-1);
  EXPECT_NE(std::find(c.ends_by.begin(), c.ends_by.end(), WTERMSIG(*status)),
            c.ends_by.end())
      << strsignal(WTERMSIG(*status));
  const std::string text = read_file(path);
  unlink(path.c_str());
  if (mid_line) {
    // The slow line keeps the threads late: every line printed is there.
    const auto acts = parse_all(text);
    EXPECT_TRUE(on_schedule(acts));
    EXPECT_EQ(static_cast<int>(acts.size()), fixture.count("printed"));
  } else {
    EXPECT_TRUE(every_line_kept(text, typed, ended));
  }
  if (with_fixture) {
    EXPECT_TRUE(fixture.hooked("printf"));
  }
}

Env flush_held() { return {{"ROTAMO_PRELOAD_FLUSH_PAUSE_MS", "400"}}; }
Env line_held() { return {{"ROTAMO_PRELOAD_PRINT_PAUSE_MS", "300"}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoTogether,
    testing::Values(
        TogetherCase{"SigtermSighupAtOnce",
                     SIGTERM,
                     SIGHUP,
                     {},
                     nullptr,
                     {SIGTERM, SIGHUP}},
        TogetherCase{
            "SighupSigintAtOnce", SIGHUP, SIGINT, {}, nullptr, {SIGHUP}},
        TogetherCase{
            "SigtermTwiceAtOnce", SIGTERM, SIGTERM, {}, nullptr, {SIGTERM}},
        TogetherCase{"SigtermSigintWhileWritingOut",
                     SIGTERM,
                     SIGINT,
                     flush_held(),
                     "flush",
                     {SIGTERM}},
        TogetherCase{"QSigintWhileWritingOut",
                     0,
                     SIGINT,
                     flush_held(),
                     "flush",
                     {SIGINT}},
        TogetherCase{"QSighupWhileWritingOut",
                     0,
                     SIGHUP,
                     flush_held(),
                     "flush",
                     {SIGHUP}},
        TogetherCase{"SigtermMidLineSigint3msLater",
                     SIGTERM,
                     SIGINT,
                     line_held(),
                     "mid-line",
                     {SIGTERM}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoSignals, ASlowlyReadPipeGetsEveryLineBeforeTheSignalEndsIt) {
  SKIP_UNDER_TSAN();
  // Standard output is a full pipe; after "q" and a SIGTERM 60 ms later it
  // is read, 256 bytes every 20 ms: every line, then the end by SIGTERM.
  FullPipe out = stdout_to_a_full_pipe();
  Rotamo p(Terminal::kPipes, out.in_child);
  close(out.write_end);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  const int64_t ended = realtime_us();
  p.type("q\n");
  std::this_thread::sleep_for(60ms);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    char buf[256];
    const ssize_t n = read(out.read_end, buf, sizeof buf);
    if (n <= 0 || std::chrono::steady_clock::now() > deadline) break;
    text.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(20ms);
  }
  close(out.read_end);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  EXPECT_TRUE(
      every_line_kept(text.substr(text.find_last_of('x') + 1), typed, ended));
}

TEST(RotamoSignals, ASignalBetweenTwoWaitsIsNotLost) {
  SKIP_WITHOUT_PRELOAD();
  SKIP_UNDER_TSAN();
  // The fixture holds the release's reading of the clock (the main thread
  // acts on "s", between two waits for input) for 300 ms; SIGTERM comes then.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_START_PAUSE_MS", "300"}});
  Launch launch;
  launch.env = fixture.env();
  Rotamo p(launch);
  p.type("s\n");
  ASSERT_TRUE(wait_until([&] { return fixture.logged("start"); }));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  EXPECT_TRUE(whole_lines(p));
  EXPECT_TRUE(fixture.hooked("clock_gettime"));
}

TEST(RotamoSignals, ASignalEndsAReadThatAnotherReaderLeftEmpty) {
  SKIP_WITHOUT_PRELOAD();
  // Standard input is shared with this test. The fixture holds each read of
  // rotamo back for 300 ms, in which the test takes the byte that came
  // meanwhile: rotamo's read then has nothing to read and waits.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_READ_PAUSE_MS", "300"}});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] { dup2(fds[0], 0); };
  Rotamo p(launch);
  ASSERT_EQ(write(fds[1], "s", 1), 1);
  // The read after the one that took "s" is being held back.
  ASSERT_TRUE(wait_until([&] { return fixture.logged("read", 2); }));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 0), 1) << "rotamo took the byte";
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_TRUE(wait_until([&] {
    return main_thread_syscall(p.pid()) == SYS_read;
  })) << "rotamo never waited inside read";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto status = p.wait_exit();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(ended_by(status, SIGTERM));
  EXPECT_TRUE(fixture.hooked("read"));
}

// --- the input terminal: hang-ups and job control ---------------------------

struct TerminalCase {
  const char* name;
  std::function<void()> in_child;  // before the terminal is set up
  Placement placement;
  bool hang_up;  // else Ctrl-D
  int ends_by;   // 0: exit status 0
};

class RotamoInputTerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(RotamoInputTerminal, AClosedTerminalEndsBySighupUnlessTakenAway) {
  SKIP_UNDER_TSAN();
  // Standard input is rotamo's controlling terminal; standard output a
  // file. The terminal's other side closes (a hang-up), or a Ctrl-D is
  // typed (end of input).
  const TerminalCase& c = GetParam();
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const std::string path = temp_path("hangup");
  Launch launch;
  launch.placement = c.placement;
  launch.in_child = [&] {
    if (c.in_child) c.in_child();
    terminal_on_stdin(slave.c_str());
    stdout_to(path.c_str());
  };
  Rotamo p(launch);
  const int64_t typed = realtime_us();
  ASSERT_EQ(write(master, "s\n", 2), 2);
  std::this_thread::sleep_for(1s);
  const int64_t ended = realtime_us();
  if (c.hang_up) {
    close(master);
  } else {
    ASSERT_EQ(write(master, "\x04", 1), 1);
  }
  const auto status = p.wait_exit();
  if (!c.hang_up) close(master);
  if (c.ends_by != 0) {
    ASSERT_TRUE(ended_by(status, c.ends_by));
  } else {
    ASSERT_TRUE(exited_with(status, 0));
  }
  EXPECT_TRUE(every_line_kept(read_file(path), typed, ended));
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoInputTerminal,
    testing::Values(TerminalCase{"HangUp", {}, Placement::kChild, true, SIGHUP},
                    // The kernel's SIGHUP goes to the session leader alone:
                    // rotamo tells the hang-up from its reads.
                    TerminalCase{"HangUpNotTheSessionLeader",
                                 {},
                                 Placement::kUnderParent,
                                 true,
                                 SIGHUP},
                    TerminalCase{"HangUpUnderNohup",
                                 [] { signal(SIGHUP, SIG_IGN); },
                                 Placement::kChild, true, 0},
                    TerminalCase{"HangUpWithSighupBlocked",
                                 [] {
                                   sigset_t set;
                                   sigemptyset(&set);
                                   sigaddset(&set, SIGHUP);
                                   sigprocmask(SIG_BLOCK, &set, nullptr);
                                 },
                                 Placement::kChild, true, 0},
                    TerminalCase{"CtrlD", {}, Placement::kChild, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class RotamoBackground : public testing::TestWithParam<int> {};

TEST_P(RotamoBackground, AReadErrorOfJobControlIsNotAHangUp) {
  // rotamo in a background process group of its terminal's session, with
  // SIGTTIN ignored or blocked: its read fails with EIO, a read error like
  // any other: the end of input, status 0.
  const int how = GetParam();
  Launch launch;
  launch.terminal = Terminal::kPty;
  launch.placement = Placement::kUnderParent;
  launch.before_exec = [how] {
    setpgid(0, 0);
    if (how == 0) {
      signal(SIGTTIN, SIG_IGN);
    } else {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTTIN);
      sigprocmask(SIG_BLOCK, &set, nullptr);
    }
  };
  Rotamo p(launch);
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner);
}

INSTANTIATE_TEST_SUITE_P(Sigttin, RotamoBackground, testing::Values(0, 1),
                         [](const auto& info) {
                           return std::string(info.param == 0 ? "Ignored"
                                                              : "Blocked");
                         });

}  // namespace
}  // namespace rotamo_test
