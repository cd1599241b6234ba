// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoSignals. Terminating signals: the lines written
// out, the ending signal, signals together and in storms, the grace of a
// stuck write-out, in a read, between waits, after q, as PID 1, a closed
// terminal, job control, inherited signal states.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "support/harness.h"

namespace rotamo_test {

namespace {

using namespace std::chrono_literals;

std::string signal_name(int sig) { return sigabbrev_np(sig); }

// --- a signal ends the run, the lines written out --------------------------

// Where the lines go: a file, or a pipe whose reader has gone (SIGPIPE at
// its default), whose lines are lost, as is said.
enum class Out { kFile, kReaderGone };

struct EndCase {
  int sig;
  Placement placement;
  Out out = Out::kFile;
  // Sent with si_code SI_TIMER, as a POSIX timer's expiry would be.
  bool coded_as_a_timer = false;
  const char* name = "";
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
  launch.in_child = [&] {
    if (c.out == Out::kFile) {
      stdout_to(path.c_str());
    } else {
      stdout_to_a_closed_pipe();
    }
  };
  launch.placement = c.placement;
  Rotamo p(launch);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1500ms);
  const int64_t signalled = realtime_us();
  if (c.coded_as_a_timer) {
    siginfo_t info{};
    info.si_signo = c.sig;
    info.si_code = SI_TIMER;
    info.si_pid = getpid();
    info.si_uid = getuid();
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, p.pid(), c.sig, &info), 0);
  } else {
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
  }
  const auto status = p.wait_exit();
  if (c.placement == Placement::kPidOne) {
    // The kernel drops the default action that the init of a namespace
    // would take on itself: it exits as a shell would show the signal.
    ASSERT_TRUE(exited_with(status, 128 + c.sig));
  } else {
    ASSERT_TRUE(ended_by(status, c.sig));
  }
  if (c.out == Out::kFile) {
    EXPECT_TRUE(every_line_kept(read_file(path), typed, signalled));
  } else {
    EXPECT_EQ(p.err_text(), std::string(kBanner) +
                                "rotamo: cannot write standard output: "
                                "Broken pipe\n");
  }
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RotamoEndsBySignal,
    testing::Values(EndCase{SIGINT, Placement::kChild},
                    EndCase{SIGTERM, Placement::kChild},
                    EndCase{SIGHUP, Placement::kChild},
                    EndCase{SIGTERM, Placement::kPidOne},
                    EndCase{SIGINT, Placement::kPidOne},
                    EndCase{SIGTERM, Placement::kChild, Out::kFile, true,
                            "CodedAsATimer"},
                    // rotamo | cat, and Ctrl-C: cat
                    // has gone first.
                    EndCase{SIGINT, Placement::kChild, Out::kReaderGone, false,
                            "TheReaderGoneFirst"}),
    [](const auto& info) {
      return signal_name(info.param.sig) +
             (info.param.placement == Placement::kPidOne ? "AsPid1" : "") +
             info.param.name;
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
    EXPECT_EQ(p.err_text(), kBanner) << "it lacked something";
    return;
  }
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "a signal it inherited " << c.name << " ended it";
  p.type("q\n");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner) << "it lacked something";
}

INSTANTIATE_TEST_SUITE_P(
    States, RotamoInherited,
    testing::Values(
        InheritedCase{"Ignored",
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
        // The timer's signal is the program's own too: one from
        // elsewhere does what its inherited action would.
        InheritedCase{"ForeignSigalrmAtDefault", {}, {SIGALRM}, SIGALRM},
        InheritedCase{"ForeignSigalrmIgnored",
                      [] { signal(SIGALRM, SIG_IGN); },
                      {SIGALRM},
                      0},
        InheritedCase{"OtherAtDefault", {}, {SIGUSR1}, SIGUSR1},
        // An interval timer armed before exec (alarm 2; exec
        // rotamo) keeps running, and ends it by SIGALRM.
        InheritedCase{"AnIntervalTimer", [] { alarm(2); }, {}, SIGALRM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoSignals, ABlockedSigalrmStaysBlocked) {
  SKIP_UNDER_TSAN();
  // SIGALRM blocked by the parent: one sent stays pending for good, since
  // rotamo's tick uses no signal of the user's.
  Rotamo p(Terminal::kPipes, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
  });
  p.type("s\n");
  grace_for_the_program();
  ASSERT_EQ(kill(p.pid(), SIGALRM), 0);
  grace_for_the_program();
  EXPECT_TRUE(p.running());
  const auto pending = shared_pending(p.pid());
  ASSERT_TRUE(pending.has_value());
  EXPECT_NE(*pending & (uint64_t{1} << (SIGALRM - 1)), 0u)
      << "taken though blocked";
  p.type("q\n");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
}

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
  Env switches = {};                   // the fixture's, where it is needed
  std::function<void()> limits = {};   // set in the child, where needed
};

class RotamoGrace : public testing::TestWithParam<GraceCase> {};

TEST_P(RotamoGrace, ASignalEndsAWriteOutThatMakesNoProgress) {
  SKIP_UNDER_TSAN();
  const GraceCase& c = GetParam();
  if (!c.switches.empty()) {
    SKIP_WITHOUT_PRELOAD();
  }
  Fixture fixture(c.switches);
  FullPipe out;
  Launch launch;
  if (!c.switches.empty()) launch.env = fixture.env();
  if (c.stuck == Stuck::kFullPipe) {
    out = stdout_to_a_full_pipe();
    launch.in_child = [&] {
      out.in_child();
      if (c.limits) c.limits();
    };
  } else {
    launch.terminal = Terminal::kPty;
  }
  Rotamo p(launch);
  if (out.write_end >= 0) close(out.write_end);
  if (c.stuck == Stuck::kStoppedTerminal) p.type("\x13");  // Ctrl-S
  p.type("s\n");
  std::this_thread::sleep_for(300ms);
  if (c.limits) {
    // The fallback took effect: SIGALRM is caught, for the interval timer.
    const std::string status =
        read_file("/proc/" + std::to_string(p.pid()) + "/status");
    const size_t at = status.find("SigCgt:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(std::stoull(status.substr(at + 7), nullptr, 16) &
                  (uint64_t{1} << (SIGALRM - 1)),
              0u)
        << "no interval timer for the tick";
  }
  c.begin(p);
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "did not try to write out its lines";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(p.pid(), c.sig), 0);
  const auto status = p.wait_exit();
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (out.read_end >= 0) close(out.read_end);
  ASSERT_TRUE(ended_by(status, c.sig));
  if (c.switches.empty()) {
    // Nothing went out since the signal: the grace ran out in full.
    EXPECT_GE(took, 900ms);
  } else {
    // The timer was denied, both kinds, and so no grace was timed: the
    // signal ended it before a grace could have run out.
    EXPECT_TRUE(fixture.logged("denied timer_create"));
    EXPECT_TRUE(fixture.logged("denied setitimer"));
    EXPECT_LT(took, 1s);
    EXPECT_NE(p.err_text().find("rotamo: cannot create a timer"),
              std::string::npos)
        << p.err_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoGrace,
    testing::Values(
        GraceCase{"ASecondSignal", Stuck::kFullPipe,
                  [](Rotamo& p) { kill(p.pid(), SIGTERM); }, SIGINT},
        GraceCase{"ASignalAfterQ", Stuck::kFullPipe,
                  [](Rotamo& p) { p.type("q\n"); }, SIGTERM},
        GraceCase{"SighupAfterQ", Stuck::kFullPipe,
                  [](Rotamo& p) { p.type("q\n"); }, SIGHUP},
        GraceCase{"AThreadStuckMidWrite", Stuck::kStoppedTerminal,
                  [](Rotamo& p) { p.type("q\n"); }, SIGTERM},
        // No signal may be queued: the tick is the interval timer's, and
        // times the grace all the same.
        GraceCase{"ASignalAfterQWithTheIntervalTimer",
                  Stuck::kFullPipe,
                  [](Rotamo& p) { p.type("q\n"); },
                  SIGTERM,
                  {},
                  [] {
                    const rlimit none{0, 0};
                    setrlimit(RLIMIT_SIGPENDING, &none);
                  }},
        // No timer can be had: the signal ends it at once.
        GraceCase{"ASignalAfterQWithoutATimer",
                  Stuck::kFullPipe,
                  [](Rotamo& p) { p.type("q\n"); },
                  SIGTERM,
                  {{"ROTAMO_PRELOAD_DENY", "timer_create,setitimer"}}}),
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

// --- the grace runs from the last line that went out ------------------------

// Standard output a socket with the least send buffer, which the test reads
// at its own pace: after "q" and SIGTERM (the grace begins), the lines go
// out as it reads.
struct PaceCase {
  const char* name;
  // The instants after SIGTERM at which the test reads a little; after the
  // last it reads no more. Empty: 32 bytes every 100 ms to the end.
  std::vector<std::chrono::milliseconds> reads;
};

class RotamoGracePace : public testing::TestWithParam<PaceCase> {};

TEST_P(RotamoGracePace, EndsASecondAfterTheLastLineWentOut) {
  SKIP_UNDER_TSAN();
  const PaceCase& c = GetParam();
  int sock[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  Rotamo p(Terminal::kPipes, [&] {
    dup2(sock[1], 1);
    const int least = 1;
    setsockopt(1, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
  });
  close(sock[1]);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(2s);
  const int64_t quit = realtime_us();
  p.type("q\n");
  grace_for_the_program();  // the socket fills
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  std::string text;
  auto last_read = signalled;
  const auto take = [&](bool block) {
    pollfd in{sock[0], POLLIN, 0};
    if (!block && poll(&in, 1, 0) != 1) return true;
    char buf[32];
    const ssize_t n = read(sock[0], buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
    last_read = std::chrono::steady_clock::now();
    return true;
  };
  if (c.reads.empty()) {
    while (take(true)) std::this_thread::sleep_for(100ms);
  } else {
    for (const auto at : c.reads) {
      std::this_thread::sleep_until(signalled + at);
      take(false);
    }
  }
  const auto status = p.wait_exit();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(ended_by(status, SIGTERM));
  ssize_t n = 0;
  if (c.reads.empty()) {
    // Every line, though they took well over a second to go out.
    EXPECT_TRUE(every_line_kept(text, typed, quit));
    EXPECT_GT(last_read - signalled, 1200ms) << "the lines went out at once";
  } else {
    // 1 s after the last line that went out, not after the signal, nor on
    // a later whole second.
    ASSERT_GT(last_read - signalled, c.reads.back() - 50ms);
    EXPECT_GT(ended - last_read, 900ms);
    EXPECT_LT(ended - last_read, 1750ms);
    // What went out before the end is whole lines: they went one at a time.
    for (char buf[4096]; (n = read(sock[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(text.back(), '\n') << "a line was cut";
    for (const Activation& a : parse_all(text)) {
      EXPECT_GE(a.thread, 0) << "a cut line";
    }
  }
  close(sock[0]);
}

using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoGracePace,
    testing::Values(PaceCase{"ASlowReader", {}},
                    PaceCase{"TwoReadsAcrossTheFirstSecond",
                             {milliseconds(950), milliseconds(1050)}},
                    PaceCase{"ReadingThatStops",
                             {milliseconds(100), milliseconds(200),
                              milliseconds(300), milliseconds(400)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotamoSignals, AThreadFinishingItsLineRestartsTheGrace) {
  SKIP_WITHOUT_PRELOAD();
  SKIP_UNDER_TSAN();
  // Thread 2 is in the middle of a line, holding the stream, for 800 ms;
  // "q", then SIGTERM 100 ms into it: the main thread waits for the stream.
  // The thread finishes its line 0.7 s into the grace, which starts again
  // then; standard output, a full pipe, is read from 1.3 s on, when the
  // main thread's lines go out.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_PRINT_PAUSE_MS", "800"}});
  FullPipe out = stdout_to_a_full_pipe();
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = out.in_child;
  Rotamo p(launch);
  close(out.write_end);
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  const int before = fixture.count("mid-line");
  ASSERT_TRUE(wait_until([&] { return fixture.count("mid-line") > before; }));
  p.type("q\n");
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(1300ms);
  const std::string text = read_to_end(out.read_end);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  // The slow line keeps the threads late: every line printed is there.
  const auto acts = parse_all(text.substr(text.find_last_of('x') + 1));
  EXPECT_TRUE(on_schedule(acts));
  EXPECT_EQ(static_cast<int>(acts.size()), fixture.count("printed"));
  EXPECT_TRUE(fixture.hooked("printf"));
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

TEST(RotamoSignals, ThePlainEndKeepsItsLinesThroughASignal) {
  SKIP_WITHOUT_PRELOAD();
  SKIP_UNDER_TSAN();
  // Without rotamo's file (mkstemp denied) the stream is flushed straight
  // into standard output, a full pipe; SIGTERM comes while that write
  // waits, and the write goes on: every line, then the end by SIGTERM.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_DENY", "mkstemp"}});
  FullPipe out = stdout_to_a_full_pipe();
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = out.in_child;
  Rotamo p(launch);
  close(out.write_end);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(1s);
  const int64_t quit = realtime_us();
  p.type("q\n");
  ASSERT_TRUE(wait_until([&] {
    return main_thread_syscall(p.pid()) == SYS_write;
  })) << "the flush never waited";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  const std::string text = read_to_end(out.read_end);
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  EXPECT_TRUE(
      every_line_kept(text.substr(text.find_last_of('x') + 1), typed, quit));
  EXPECT_TRUE(fixture.logged("denied mkstemp"));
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

TEST(RotamoSignals, ASignalJustBeforeAReadEndsIt) {
  SKIP_WITHOUT_PRELOAD();
  SKIP_UNDER_TSAN();
  // The fixture sends SIGTERM as the read after "s" begins, after every
  // look the program takes: the read that follows would wait for good.
  Fixture fixture(Env{{"ROTAMO_PRELOAD_SIGNAL_AT_READ", "2,15"}});
  Launch launch;
  launch.env = fixture.env();
  Rotamo p(launch);
  p.type("s");
  ASSERT_TRUE(ended_by(p.wait_exit(), SIGTERM));
  EXPECT_TRUE(fixture.logged("signalled"));
}

TEST(RotamoSignals, AReadErrorOfATerminalWithNoForegroundIsAHangUp) {
  SKIP_WITHOUT_PRELOAD();
  SKIP_UNDER_TSAN();
  // Standard input a terminal that is not rotamo's controlling terminal
  // (it has none), whose read fails with EIO: no job control stands behind
  // that, so the terminal has hung up.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  Fixture fixture(Env{{"ROTAMO_PRELOAD_READ_ERRNO", std::to_string(EIO)}});
  Launch launch;
  launch.env = fixture.env();
  launch.in_child = [&] {
    setsid();
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(126);
    dup2(fd, 0);
    close(fd);
  };
  Rotamo p(launch);
  const auto status = p.wait_exit();
  close(master);
  ASSERT_TRUE(ended_by(status, SIGHUP));
  EXPECT_TRUE(fixture.hooked("read"));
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
