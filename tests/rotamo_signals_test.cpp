// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoSignals. Terminating signals: the lines written
// out, the ending signal, signals together, in a read, after q, a closed
// terminal, inherited signal states.
#include "support/rotamo_process.h"

namespace rotamo_test {
namespace {

using namespace std::chrono_literals;

TEST(RotamoSignals,
     TerminatingSignalsWriteOutThePrintedLinesAndEndByTheSignal) {
  SKIP_UNDER_TSAN();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string path = temp_path("signal");
    Rotamo p(Terminal::kPipes, [&] { stdout_to(path.c_str()); });
    const int64_t typed = realtime_us();
    p.type("s\n");
    std::this_thread::sleep_for(1500ms);
    const int64_t signalled = realtime_us();
    ASSERT_EQ(kill(p.pid(), sig), 0);
    const int status = p.wait_exit();
    ASSERT_TRUE(ended_by(status, sig));

    expect_every_line_kept(path, typed, signalled);
  }
}

TEST(RotamoSignals,
     SignalsIgnoredOrBlockedAtStartStaySoAndOthersKeepTheirDefault) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {"ignored",
       [] {
         signal(SIGINT, SIG_IGN);
         signal(SIGHUP, SIG_IGN);
       },
       {SIGINT, SIGHUP}},
      {"blocked",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         sigaddset(&set, SIGINT);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       },
       {SIGTERM, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rotamo p(Terminal::kPipes, c.in_child);
    p.type("s\n");
    grace_for_the_program();
    for (const int sig : c.sent) kill(p.pid(), sig);
    grace_for_the_program();
    EXPECT_TRUE(p.running())
        << "a signal it inherited " << c.name << " ended it";
    p.type("q\n");
    EXPECT_EQ(p.wait_exit(), 0);
  }
  {
    Rotamo p(Terminal::kPipes);
    p.type("s\n");
    grace_for_the_program();
    kill(p.pid(), SIGUSR1);
    const int status = p.wait_exit();
    ASSERT_TRUE(ended_by(status, SIGUSR1));
  }
}

TEST(RotamoSignals, ASignalEndsABlockedWriteOutAtOnce) {
  SKIP_UNDER_TSAN();
  // Writing out the buffered lines, after a first signal or after "q",
  // blocks on a full pipe: a signal then ends the process at once, by
  // that signal.
  struct Case {
    const char* name;
    std::function<void(Rotamo&)> end;
    int sig;
  };
  const Case cases[] = {
      {"a second signal", [](Rotamo& p) { kill(p.pid(), SIGTERM); }, SIGINT},
      {"a signal after q", [](Rotamo& p) { p.type("q\n"); }, SIGTERM},
      {"SIGHUP after q", [](Rotamo& p) { p.type("q\n"); }, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullPipe out = stdout_to_a_full_pipe();
    Rotamo p(Terminal::kPipes, out.in_child);
    close(out.write_end);
    p.type("s\n");
    std::this_thread::sleep_for(300ms);
    c.end(p);
    grace_for_the_program();
    EXPECT_TRUE(p.running()) << "did not try to write out its lines";
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
    const int status = p.wait_exit();
    close(out.read_end);
    ASSERT_TRUE(ended_by(status, c.sig));
  }
}

TEST(RotamoSignals, EndsByTheFirstSignalWithEveryLineWhateverFollows) {
  SKIP_UNDER_TSAN();
  // A first event ends the run: a signal, or "q". A second signal follows
  // at once (pending before the write-out begins) or while the write-out
  // makes progress (the fixture holds fflush for 400 ms after writing).
  // Every printed line is kept, and the process ends by the first signal,
  // or after "q" by the one that came while the lines were written out.
  //
  // Two signals sent at once may both be pending when the process is next
  // scheduled; the kernel then delivers the lower-numbered first, and that
  // one is the first that rotamo receives.
  struct Case {
    const char* name;
    int first;  // 0: "q"
    int second;
    bool during_write_out;
    std::vector<int> ends_by;  // any of these
  };
  const Case cases[] = {
      {"SIGTERM, SIGHUP at once", SIGTERM, SIGHUP, false, {SIGTERM, SIGHUP}},
      {"SIGHUP, SIGINT at once", SIGHUP, SIGINT, false, {SIGHUP}},
      {"SIGTERM twice at once", SIGTERM, SIGTERM, false, {SIGTERM}},
      {"SIGTERM, SIGINT while writing out", SIGTERM, SIGINT, true, {SIGTERM}},
      {"q, SIGINT while writing out", 0, SIGINT, true, {SIGINT}},
      {"q, SIGHUP while writing out", 0, SIGHUP, true, {SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef ROTAMO_PRELOAD_AVAILABLE
    if (c.during_write_out) continue;  // needs the preloaded fixture
#endif
    const std::string path = temp_path("together");
    const std::string log = temp_path("together-log");
    Rotamo p(Terminal::kPipes, [&] {
      if (c.during_write_out) {
        preloaded({{"ROTAMO_PRELOAD_LOG", log},
                   {"ROTAMO_PRELOAD_FLUSH_PAUSE_MS", "400"}})();
      }
      stdout_to(path.c_str());
    });
    const int64_t typed = realtime_us();
    p.type("s\n");
    std::this_thread::sleep_for(1s);
    const int64_t ended = realtime_us();
    if (c.first != 0) {
      ASSERT_EQ(kill(p.pid(), c.first), 0);
    } else {
      p.type("q\n");
    }
    if (c.during_write_out) {
      ASSERT_TRUE(wait_until([&] { return write_out_begun(log); }));
    }
    ASSERT_EQ(kill(p.pid(), c.second), 0);
    const int status = p.wait_exit();
    unlink(log.c_str());
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_NE(std::find(c.ends_by.begin(), c.ends_by.end(), WTERMSIG(status)),
              c.ends_by.end())
        << strsignal(WTERMSIG(status));
    expect_every_line_kept(path, typed, ended);
  }
}

TEST(RotamoSignals, ASignalEndsAReadThatAnotherReaderLeftEmpty) {
  SKIP_WITHOUT_PRELOAD();
  // Standard input is shared with this test. rotamo finds a byte ready;
  // the fixture holds its read back for 300 ms, in which the test takes the
  // byte: rotamo's read then has nothing to read and waits.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Rotamo p(Terminal::kPipes, [&] {
    preloaded({{"ROTAMO_PRELOAD_READ_PAUSE_MS", "300"}})();
    dup2(fds[0], 0);
  });
  ASSERT_EQ(write(fds[1], "s", 1), 1);
  std::this_thread::sleep_for(700ms);  // read, held back, and acted on
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::this_thread::sleep_for(100ms);
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 0), 1) << "rotamo took the byte";
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_TRUE(wait_until([&] {
    return main_thread_syscall(p.pid()) == SYS_read;
  })) << "rotamo never waited inside read";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const int status = p.wait_exit();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(ended_by(status, SIGTERM));
}

TEST(RotamoSignals, AClosedTerminalEndsBySighupUnlessIgnored) {
  SKIP_UNDER_TSAN();
  // Standard input is rotamo's controlling terminal; standard output a
  // file. The terminal's other side closes (a hang-up), or a Ctrl-D is
  // typed (end of input).
  struct Case {
    const char* name;
    bool ignore_sighup;  // as under nohup
    bool hang_up;        // else Ctrl-D
    int ends_by;         // 0: exit status 0
  };
  const Case cases[] = {
      {"hang-up", false, true, SIGHUP},
      {"hang-up under nohup", true, true, 0},
      {"Ctrl-D", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string path = temp_path("hangup");
    Rotamo p(Terminal::kPipes, [&] {
      if (c.ignore_sighup) signal(SIGHUP, SIG_IGN);
      setsid();
      const int fd = open(slave.c_str(), O_RDWR);  // the controlling terminal
      if (fd < 0) _exit(126);
      ioctl(fd, TIOCSCTTY, 0);
      dup2(fd, 0);
      stdout_to(path.c_str());
    });
    const int64_t typed = realtime_us();
    ASSERT_EQ(write(master, "s\n", 2), 2);
    std::this_thread::sleep_for(1s);
    const int64_t ended = realtime_us();
    if (c.hang_up) {
      close(master);
    } else {
      ASSERT_EQ(write(master, "\x04", 1), 1);
    }
    const int status = p.wait_exit();
    if (!c.hang_up) close(master);
    if (c.ends_by != 0) {
      ASSERT_TRUE(ended_by(status, c.ends_by));
    } else {
      ASSERT_TRUE(exited_with(status, 0));
    }
    expect_every_line_kept(path, typed, ended);
  }
}

}  // namespace
}  // namespace rotamo_test
