// SPDX-License-Identifier: MIT
// End-to-end tests, suite RotamoThreads. The periodic threads seen from inside,
// through the preloaded fixture: their attributes, their busy work, a slow
// print at the end.
#include <sched.h>
#include <signal.h>

#include <algorithm>

#include "support/harness.h"

namespace rotamo_test {
namespace {

using namespace std::chrono_literals;

TEST(RotamoThreads, CreatedWithTheStoredAttributesAndRunAsTheProcessRuns) {
  SKIP_WITHOUT_PRELOAD();
  Fixture fixture;
  Launch launch;
  launch.terminal = Terminal::kPty;
  launch.env = fixture.env();
  Rotamo p(launch);
  p.type("s\n");
  ASSERT_TRUE(p.wait_for([](const auto& a) { return a.size() >= 3; }));
  ASSERT_TRUE(fixture.hooked("pthread_create"));
  const PreloadLog log = fixture.parsed();
  // Thread i is created with SCHED_FIFO and priority 10 + i stored, and
  // the inherit-scheduler setting at its default.
  ASSERT_EQ(log.creates.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "thread " << i);
    EXPECT_EQ(log.creates[i][0], SCHED_FIFO);
    EXPECT_EQ(log.creates[i][1], 10 + i);
    EXPECT_EQ(log.creates[i][2], PTHREAD_INHERIT_SCHED);
  }
  // So every thread runs with the process's policy (this test's, normally
  // SCHED_OTHER), even where the FIFO policy would be allowed.
  const int own = sched_getscheduler(0);
  ASSERT_EQ(log.tid_of.size(), 3u);
  for (const auto& [id, tid] : log.tid_of) {
    const auto fields = task_stat(p.pid(), tid);
    ASSERT_GT(fields.size(), 38u);
    EXPECT_EQ(std::stoi(fields[41 - 3]), own) << "policy of thread " << id;
  }
  p.type("q\n");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  // A thread wakes the main thread only when it has something to tell.
  EXPECT_EQ(fixture.count("wake"), 0);
}

TEST(RotamoThreads, BusyWorkGrowsWithItsCount) {
  SKIP_WITHOUT_PRELOAD();
  // Thread 0 burns 300000 rounds a job, thread 2 100000: its processor
  // time per job is about three times thread 2's (the rest of a job, a
  // print into the buffer and the sleep, is small beside it). A busy loop
  // that the compiler folded away would make the two about equal. The
  // fixture reads each thread's own processor clock from the start of a
  // job's line to its sleep, so the wake-ups stay out. What else a job is
  // charged only adds to it (interrupts that land in it, a cache another
  // process cooled, a busy sibling of a shared core), on a loaded virtual
  // machine often more than the work of 100000 rounds and to most jobs, so
  // the least job of each thread stands for its own cost, and all three
  // threads run on one processor, so that none runs on a slower one than
  // the others. On a loaded machine the ratio seen falls to about 1.8,
  // with the loop folded it is about 1. Output goes to /dev/null, so that
  // the writes cost next to nothing.
  Fixture fixture;
  Launch launch;
  launch.env = fixture.env();
  const int cpu = first_allowed_cpu();
  launch.in_child = [cpu] {
    stdout_to("/dev/null");
    on_one_cpu(cpu);
  };
  Rotamo p(launch);
  p.type("s\n");
  ASSERT_TRUE(wait_until([&] { return fixture.parsed().tid_of.size() == 3; }));
  for (const auto& [id, tid] : fixture.parsed().tid_of) {
    cpu_set_t on;
    CPU_ZERO(&on);
    ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(tid), sizeof on, &on), 0);
    EXPECT_TRUE(CPU_COUNT(&on) == 1 && CPU_ISSET(cpu, &on))
        << "thread " << id << " is not on processor " << cpu << " alone";
  }
  std::this_thread::sleep_for(4s);
  p.type("q\n");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  ASSERT_TRUE(fixture.hooked("printf"));
  ASSERT_TRUE(fixture.hooked("clock_nanosleep"));
  const PreloadLog log = fixture.parsed();
  ASSERT_EQ(log.job_cpu_ns.size(), 3u);
  // About 13 jobs of thread 0 and 40 of thread 2 in 4 s.
  ASSERT_GE(log.job_cpu_ns.at(0).size(), 8u);
  ASSERT_GE(log.job_cpu_ns.at(2).size(), 24u);
  const auto least = [&](int id) {
    const auto& jobs = log.job_cpu_ns.at(id);
    return static_cast<double>(*std::min_element(jobs.begin(), jobs.end()));
  };
  const double per_job0 = least(0);
  const double per_job2 = least(2);
  ASSERT_GT(per_job2, 0);
  EXPECT_GT(per_job0 / per_job2, 1.5)
      << per_job0 / 1000 << " us the least job of thread 0, " << per_job2 / 1000
      << " us of thread 2";
}

// A line printed slowly, in two halves, while "q" or a signal ends the
// process: the ending keeps the threads out of the stream while it writes
// out the buffer and ends, so no line is cut or mixed.
TEST(RotamoThreads, LinesStayWholeWhenTheEndMeetsASlowPrint) {
  SKIP_WITHOUT_PRELOAD();
  constexpr int kRuns = 48;
  std::vector<std::unique_ptr<Fixture>> fixtures;
  std::vector<std::unique_ptr<Rotamo>> ps;
  for (int i = 0; i < kRuns; ++i) {
    fixtures.push_back(
        std::make_unique<Fixture>(Env{{"ROTAMO_PRELOAD_SLOW_PRINT", "1"}}));
    Launch launch;
    launch.env = fixtures.back()->env();
    ps.push_back(std::make_unique<Rotamo>(launch));
    ps.back()->type(i % 2 != 0 ? "s\nq\n" : "s\n");
  }
  for (int i = 0; i < kRuns; i += 2) {
    // SIGTERM once the threads are printing their first lines.
    std::this_thread::sleep_for(2ms);
    kill(ps[i]->pid(), SIGTERM);
  }
  int slow = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    const auto status = ps[i]->wait_exit();
    EXPECT_TRUE(i % 2 != 0 ? exited_with(status, 0)
                           : ended_by(status, SIGTERM));
    EXPECT_TRUE(whole_lines(*ps[i]));
    slow += fixtures[i]->logged("hooked printf") ? 1 : 0;
  }
  EXPECT_GT(slow, 0) << "no run printed through the fixture";
}

}  // namespace
}  // namespace rotamo_test
