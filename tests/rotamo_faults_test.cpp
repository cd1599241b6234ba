// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoFaults. Faults around the program: unwritable
// output, broken pipes, non-blocking and random input, stops, failed sleeps.
#include "support/rotamo_process.h"

namespace rotamo_test {
namespace {

using namespace std::chrono_literals;

TEST(RotamoFaults, UnwritableStandardOutputKeepsTheScheduleAndIsSaidOnce) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
    const char* reason;
  };
  const Case cases[] = {
      {"no descriptor 1", [] { close(1); }, "Bad file descriptor"},
      {"/dev/full", [] { stdout_to("/dev/full"); }, "No space left on device"},
      {"a pipe without a reader, SIGPIPE ignored",
       [] {
         signal(SIGPIPE, SIG_IGN);
         stdout_to_a_closed_pipe();
       },
       "Broken pipe"},
  };
  // The end: "q" (exit status 1), or SIGTERM, which still ends the process
  // by that signal once the failed write-out is said.
  for (const int end_by : {0, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", ended by " << (end_by ? "SIGTERM" : "q"));
#ifdef ROTAMO_TSAN
      if (end_by != 0) continue;  // ThreadSanitizer's thread takes signals
#endif
      Rotamo p(Terminal::kPipes, c.in_child);
      p.type("s\n");
      // Output cannot be watched here: give the threads a second of jobs
      // and check that they did not crash, did not spin on the failures
      // and did not stop the commands.
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(p.running());
      if (end_by != 0) {
        kill(p.pid(), end_by);
      } else {
        p.type("s\nq\n");
      }
      rusage usage{};
      const int status = p.wait_exit(&usage);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (end_by != 0) {
        ASSERT_TRUE(ended_by(status, end_by));
      } else {
        ASSERT_TRUE(exited_with(status, 1))
            << "a failed write reported as success";
      }
      EXPECT_EQ(p.err_text(),
                std::string(kBanner) +
                    "rotamo: cannot write standard output: " + c.reason + "\n");
      // Three threads spinning would use about 3 s of processor time.
      EXPECT_LT(cpu_seconds(usage), wall / 2) << "busy while it should sleep";
    }
  }
}

TEST(RotamoFaults, FailedWritesAreSaidOnceAndASignalStillEndsTheProcess) {
  SKIP_UNDER_TSAN();
  // A terminal whose other side has gone: standard output is line-buffered,
  // so every job's write fails at once (EIO).
  Rotamo p(Terminal::kPipes, [] {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(126);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(126);
    close(master);
    dup2(slave, 1);
    close(slave);
  });
  p.type("s\n");
  const std::string said = std::string(kBanner) +
                           "rotamo: cannot write standard output: "
                           "Input/output error\n";
  wait_until([&] { return p.err_text() == said; });
  // A second of jobs, each failing: still said once, still running.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.err_text(), said);
  EXPECT_TRUE(p.running());
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const int status = p.wait_exit();
  ASSERT_TRUE(ended_by(status, SIGTERM));
  EXPECT_EQ(p.err_text(), said);
}

TEST(RotamoFaults, BrokenPipeWithSigpipeAtItsDefaultEndsBySigpipe) {
  Rotamo p(Terminal::kPipes, stdout_to_a_closed_pipe);
  p.type("s\n");
  ASSERT_TRUE(p.running());
  std::this_thread::sleep_for(300ms);
  p.type("q\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(ended_by(status, SIGPIPE));
}

TEST(RotamoFaults, NonBlockingInputIsWaitedFor) {
  Rotamo p(Terminal::kPipes,
           [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
  grace_for_the_program();
  EXPECT_TRUE(p.running()) << "ended before any input";
  p.type("s\n");
  std::this_thread::sleep_for(250ms);
  p.type("q\n");
  ASSERT_EQ(p.wait_exit(), 0);
  const auto acts = p.activations();
  ASSERT_GE(acts.size(), 3u);
  expect_on_schedule(acts);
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
      const int status = r.p->wait_exit();
      ASSERT_TRUE(exited_with(status, 0));
      EXPECT_EQ(r.p->err_text(), kBanner);
      expect_whole_lines(*r.p);
      if (!r.s_first) {
        EXPECT_TRUE(r.p->activations().empty()) << "started without an s";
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
    seen = p.activations().size();
  }
  ASSERT_TRUE(p.wait_for([&](const auto& a) { return a.size() >= seen + 6; }));
  p.type("q\n");
  ASSERT_EQ(p.wait_exit(), 0);
  expect_whole_lines(p);
  expect_on_schedule(p.activations());
}

TEST(RotamoFaults, AFailedSleepIsSaidAndEndsTheRunWithNoEarlyJob) {
  SKIP_WITHOUT_PRELOAD();
  // Every clock_nanosleep fails (EPERM, as under a sandbox that forbids
  // it): a thread prints its first job, planned at the release, and never
  // another; the process ends on its own with status 1 at the first failed
  // sleep, which may come before a sibling has printed its first job.
  const std::string path = temp_path("sleep");
  Rotamo p(Terminal::kPipes, [&] {
    preloaded({{"ROTAMO_PRELOAD_SLEEP_ERRNO", std::to_string(EPERM)}})();
    stdout_to(path.c_str());
  });
  p.type("s\n");
  const int status = p.wait_exit();
  ASSERT_TRUE(exited_with(status, 1));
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

}  // namespace
}  // namespace rotamo_test
