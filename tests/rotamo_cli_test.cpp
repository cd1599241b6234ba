// SPDX-License-Identifier: MIT
// End-to-end tests, suite Rotamo. The commands and the schedule as a user sees
// them: s, q, other input, end of input, terminal modes, late jobs, whole
// lines at the exit, a failed thread creation.
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "support/harness.h"

namespace rotamo_test {
namespace {

using namespace std::chrono_literals;

TEST(Rotamo, QuitBeforeStartPrintsOnlyTheBanner) {
  Rotamo p(Terminal::kPipes);
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_EQ(p.err_text().size(), 37u);
  EXPECT_EQ(p.lines_read(), 0u);
  EXPECT_EQ(p.out_tail(), "");
}

struct InputCase {
  const char* name;
  std::string input;
  bool close_after;  // end of input instead of a "q"
  std::function<void()> in_child;
};

class RotamoInput : public testing::TestWithParam<InputCase> {};

TEST_P(RotamoInput, OtherInputIsIgnoredAndEndOfInputQuits) {
  const InputCase& c = GetParam();
  Rotamo p(Terminal::kPipes, c.in_child);
  p.type(c.input);
  if (c.close_after) p.close_input();
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), kBanner);
  EXPECT_EQ(p.lines_read(), 0u) << "started without an s";
}

constexpr char kNoise[] = "abc\n\n S Q\t\x01\xff\0z\nq";
INSTANTIATE_TEST_SUITE_P(
    Cases, RotamoInput,
    testing::Values(
        InputCase{"OtherCharactersThenQ",
                  std::string(kNoise, sizeof kNoise - 1),
                  false,
                  {}},
        InputCase{"EndOfInputAtOnce", "", true, {}},
        InputCase{"OtherCharactersThenEndOfInput", "xyz\nQ\n", true, {}},
        // Ends at once, though the test's end of the pipe stays open.
        InputCase{"StandardInputClosed", "", false, [] { close(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The terminal's mode as the user may have set it with stty; rotamo
// changes nothing of it.
struct ModeCase {
  const char* name;
  bool canonical;
  cc_t vmin, vtime;
  const char* start;  // what is typed to start
  const char* quit;   // and to quit
};

class RotamoTerminalMode : public testing::TestWithParam<ModeCase> {};

TEST_P(RotamoTerminalMode, EachCommandActsWhenItsByteCanBeRead) {
  const ModeCase& c = GetParam();
  Rotamo p(Terminal::kPty, [c] {
    termios tio{};
    tcgetattr(0, &tio);
    if (!c.canonical) tio.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    tio.c_cc[VMIN] = c.vmin;
    tio.c_cc[VTIME] = c.vtime;
    tcsetattr(0, TCSANOW, &tio);
  });
  p.type(c.start);
  ASSERT_TRUE(p.wait_for([](const auto& a) { return a.size() >= 3; }))
      << "\"s\" was not acted on";
  // A read that times out (VMIN 0) is neither the end of input nor a
  // reason to spin.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(p.running());
  p.type(c.quit);
  rusage usage{};
  ASSERT_TRUE(exited_with(p.wait_exit(&usage), 0)) << "\"q\" was not acted on";
  EXPECT_LT(cpu_seconds(usage), 0.5) << "busy while it waits for input";
  EXPECT_TRUE(on_schedule(p.activations()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RotamoTerminalMode,
    testing::Values(ModeCase{"Canonical", true, 1, 0, "s\n", "q\n"},
                    ModeCase{"Min4", false, 4, 0, "s", "q"},
                    ModeCase{"Min0Time0", false, 0, 0, "s", "q"},
                    ModeCase{"Min0Time2", false, 0, 2, "s", "q"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rotamo, ThreadsStartTogetherAndKeepTheirPeriods) {
  Rotamo p(Terminal::kPty);
  // The terminal stays in line mode: "s" acts once its line is entered.
  p.type("s");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.lines_read(), 0u) << "acted before the line was ended";
  p.type("\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 0) >= 3; }));
  // A second "s" returns at once (else the "q" below would never be read)
  // and changes nothing the threads see; other characters do nothing.
  p.type("s\nabc\n s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 0) >= 6; }));
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));

  const auto acts = p.activations();
  ASSERT_GE(acts.size(), 3u);
  // The three first lines come at once, all with the start instant.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acts[i].us, acts[0].us) << i;
  EXPECT_TRUE(on_schedule(acts));
  // Thread 2 runs three jobs for each of thread 0 (give or take the ends).
  const auto n0 = static_cast<int64_t>(count_of(acts, 0));
  const auto n2 = static_cast<int64_t>(count_of(acts, 2));
  EXPECT_GE(n2, 3 * (n0 - 1));
  EXPECT_LE(n2, 3 * n0 + 2);
}

TEST(Rotamo, LateJobsCatchUpWithoutSkippingAny) {
  Rotamo p(Terminal::kPty);
  p.type("s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return count_of(a, 2) >= 3; }));
  // Every job planned while the process is stopped is late.
  constexpr int64_t kStoppedUs = 1500000;
  ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::microseconds(kStoppedUs));
  const int64_t resumed = realtime_us();
  ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
  // Wait for jobs planned well after the resumption.
  int64_t start = 0;
  ASSERT_TRUE(p.wait_for([&](const auto& a) {
    start = start_instant_us(a);
    for (int id = 0; id < 3; ++id) {
      const auto n = static_cast<int64_t>(count_of(a, id));
      if (start + (n - 1) * kPeriodUs[id] < resumed + 1000000) return false;
    }
    return true;
  }));
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));

  const auto acts = p.activations();
  EXPECT_TRUE(on_schedule(acts));  // no job skipped, none re-planned
  for (const auto& [id, lines] : by_thread(acts)) {
    int64_t max_lag = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      const int64_t planned = start + static_cast<int64_t>(k) * kPeriodUs[id];
      const int64_t lag = lines[k].arrival_us - planned;
      if (planned < resumed) max_lag = std::max(max_lag, lag);
    }
    // The jobs due during the stop ran late ...
    EXPECT_GE(max_lag, kStoppedUs - kPeriodUs[id]) << "thread " << id;
    // ... and the thread has returned to its plan: its last job did not
    // wait for the one before it to be a period late.
    const int64_t last_lag =
        lines.back().arrival_us -
        (start + static_cast<int64_t>(lines.size() - 1) * kPeriodUs[id]);
    EXPECT_LT(last_lag, kStoppedUs / 2) << "thread " << id;
  }
}

TEST(Rotamo, LinesStayWholeWhenTheProcessExitsWhilePrinting) {
  // "q" right after the release races the exit against the threads' first
  // lines. Output goes to a pipe, so it is written out only by the exit.
  constexpr int kRuns = plain_or_sanitized(2400, 96);
  constexpr int kParallel = 12;
  for (int run = 0; run < kRuns; run += kParallel) {
    std::vector<std::unique_ptr<Rotamo>> ps;
    for (int i = 0; i < kParallel; ++i) {
      ps.push_back(std::make_unique<Rotamo>(Terminal::kPipes));
      ps.back()->type("s\nq\n");
    }
    for (auto& p : ps) {
      ASSERT_TRUE(exited_with(p->wait_exit(), 0));
      ASSERT_TRUE(whole_lines(*p));
    }
  }
}

TEST(Rotamo, FailedThreadCreationIsReported) {
#ifdef ROTAMO_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  Rotamo p(Terminal::kPipes, limits_that_fail_thread_creation);
  const auto status = p.wait_exit();  // no input needed: it must not hang
  ASSERT_TRUE(status && WIFEXITED(*status)) << status.value_or(-1);
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::string err = p.err_text();
  EXPECT_EQ(err.rfind(kBanner, 0), 0u) << err;
  EXPECT_NE(err.find("cannot create thread 0: "), std::string::npos) << err;
  EXPECT_NE(err.find("Resource temporarily unavailable"), std::string::npos)
      << err;
  EXPECT_EQ(p.lines_read(), 0u);
}

// What only the end of a run needs (a copy of standard output, a file for
// the stream's buffer, a timer) is no reason to refuse to start: the run
// goes on, says once what it lacks, and ends as any run does.
struct LackCase {
  const char* name;
  std::function<void()> in_child;
  Env switches;      // the fixture's, where it is needed
  std::string said;  // after the banner; "" where nothing is lacking
};

class RotamoLacking : public testing::TestWithParam<LackCase> {};

std::string plain_end() {
  return "; the end of the run writes the lines straight out\n";
}

TEST_P(RotamoLacking, RunsAndSaysOnceWhatItLacks) {
  const LackCase& c = GetParam();
  const bool with_fixture = !c.switches.empty();
#ifdef ROTAMO_SANITIZED
  GTEST_SKIP()
      << "a sanitizer's runtime opens descriptors and timers of its own";
#endif
  Fixture fixture(c.switches);
  const std::string path = temp_path("lacking");
  Launch launch;
  if (with_fixture) launch.env = fixture.env();
  launch.in_child = [&] {
    stdout_to(path.c_str());
    if (c.in_child) c.in_child();
  };
  Rotamo p(launch);
  const int64_t typed = realtime_us();
  p.type("s\n");
  std::this_thread::sleep_for(500ms);
  const int64_t quit = realtime_us();
  p.type("q\n");
  ASSERT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.err_text(), std::string(kBanner) + c.said);
  EXPECT_TRUE(every_line_kept(read_file(path), typed, quit));
  unlink(path.c_str());
  if (with_fixture) {
    std::istringstream calls(c.switches.front().second);
    for (std::string call; std::getline(calls, call, ',');) {
      EXPECT_TRUE(fixture.logged("denied " + call))
          << call << " was not denied";
    }
  }
}

#ifdef ROTAMO_PRELOAD_AVAILABLE
Env deny(const char* call) { return {{"ROTAMO_PRELOAD_DENY", call}}; }
#endif

std::vector<LackCase> lack_cases() {
  std::vector<LackCase> cases = {
      // Descriptors 0 to 2 and the copy of standard output fit in 4; the
      // file does not.
      {"FewDescriptors",
       [] {
         const rlimit files{4, 4};
         setrlimit(RLIMIT_NOFILE, &files);
       },
       {},
       "rotamo: cannot create a file in /tmp: Too many open files" +
           plain_end()},
      // No signal can be queued: the end's timer needs none.
      {"NoQueuedSignals",
       [] {
         const rlimit none{0, 0};
         setrlimit(RLIMIT_SIGPENDING, &none);
       },
       {},
       ""},
      // Nor an inherited interval timer: rotamo's own tick cannot be had
      // without taking that over, so it does without one.
      {"NoQueuedSignalsAndAnIntervalTimer",
       [] {
         const rlimit none{0, 0};
         setrlimit(RLIMIT_SIGPENDING, &none);
         itimerval later{};
         later.it_value.tv_sec = 600;
         setitimer(ITIMER_REAL, &later, nullptr);
       },
       {},
       "rotamo: cannot create a timer: Resource temporarily unavailable; a "
       "signal after the end has begun ends the process at once\n"},
  };
#ifdef ROTAMO_PRELOAD_AVAILABLE
  cases.push_back({"FcntlDenied",
                   {},
                   deny("fcntl"),
                   "rotamo: cannot duplicate standard output: Operation not "
                   "permitted" +
                       plain_end()});
  cases.push_back({"MkstempDenied",
                   {},
                   deny("mkstemp"),
                   "rotamo: cannot create a file in /tmp: Operation not "
                   "permitted" +
                       plain_end()});
  // Two messages, one after the other, each whole.
  cases.push_back({"SetitimerAndMkstempDenied",
                   {},
                   deny("mkstemp,timer_create,setitimer"),
                   "rotamo: cannot create a timer: Operation not permitted; a "
                   "signal after the end has begun ends the process at once\n"
                   "rotamo: cannot create a file in /tmp: Operation not "
                   "permitted" +
                       plain_end()});
  cases.push_back(
      {"SetitimerDenied",
       {},
       deny("timer_create,setitimer"),
       "rotamo: cannot create a timer: Operation not permitted; a "
       "signal after the end has begun ends the process at once\n"});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RotamoLacking, testing::ValuesIn(lack_cases()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace rotamo_test
