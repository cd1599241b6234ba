// SPDX-License-Identifier: MIT
#include "pacelle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"

// White-box access to the barrier's state, each read under its mutex.
struct PeriodicBarrierPeer {
  template <class F>
  static auto locked(PeriodicBarrier& b, F f) {
    pthread_mutex_lock(&b.guard);
    const auto result = f();
    pthread_mutex_unlock(&b.guard);
    return result;
  }

  static int arrived(PeriodicBarrier& b) {
    return locked(b, [&] { return b.n_arrived; });
  }
  // Threads counted in and not yet released.
  static int blocked(PeriodicBarrier& b) {
    return locked(b, [&] {
      int n = 0;
      for (const PeriodicBarrier::Waiter* w = b.waiting; w != nullptr;
           w = w->next)
        ++n;
      return n;
    });
  }
  // True if nobody holds the barrier's mutex.
  static bool unlocked(PeriodicBarrier& b) {
    if (pthread_mutex_trylock(&b.guard) != 0) return false;
    pthread_mutex_unlock(&b.guard);
    return true;
  }
  static timespec last_start(PeriodicBarrier& b) {
    return locked(b, [&] { return b.start_time; });
  }
  static void set_arrived(PeriodicBarrier& b, int n) {
    locked(b, [&] { return b.n_arrived = n; });
  }
  // A wake-up that no start() caused.
  static void stray_wakeup(PeriodicBarrier& b) {
    locked(b, [&] { return pthread_cond_broadcast(&b.release_cond); });
  }
};

namespace {

using Peer = PeriodicBarrierPeer;
using namespace std::chrono_literals;

// Polls a condition on the barrier's state; the bound only keeps a broken
// barrier from hanging the suite.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline =
      std::chrono::steady_clock::now() + rotamo_test::kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// A thread of the test that has not ended within the bound means a broken
// barrier: say so and end the test program, since the thread still uses
// the test's objects.
void give_up(const char* what) {
  std::fprintf(stderr, "FATAL: %s has not returned within %lld s\n", what,
               static_cast<long long>(rotamo_test::kPatience.count()));
  std::abort();
}

void join_within(std::thread& t, const std::atomic<bool>& done,
                 const char* what) {
  if (!eventually([&] { return done.load(); })) give_up(what);
  t.join();
}

// Time in which a thread that was wrongly let go would have shown it.
void grace() { std::this_thread::sleep_for(50ms); }

bool same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One thread blocked in wait(); remembers the instant it was handed.
class Waiter {
 public:
  explicit Waiter(PeriodicBarrier& b)
      : thread_([this, &b] {
          timespec t{-1, -1};
          b.wait(&t);
          got_ = t;
          done_.store(true);
        }) {}
  ~Waiter() {
    if (thread_.joinable()) join_within(thread_, done_, "wait()");
  }
  bool done() const { return done_.load(); }
  timespec join() {
    join_within(thread_, done_, "wait()");
    return got_;
  }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  timespec got_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::vector<std::unique_ptr<Waiter>> spawn(PeriodicBarrier& b, int n) {
  std::vector<std::unique_ptr<Waiter>> ws;
  ws.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ws.push_back(std::make_unique<Waiter>(b));
  return ws;
}

// start() on a thread of its own, so that its blocking can be watched.
class Starter {
 public:
  explicit Starter(PeriodicBarrier& b)
      : thread_([this, &b] {
          b.start();
          done_.store(true);
        }) {}
  ~Starter() { join_within(thread_, done_, "start()"); }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Joins every waiter and checks that all got the barrier's latest instant.
void expect_all_got_last_start(PeriodicBarrier& b,
                               std::vector<std::unique_ptr<Waiter>>& ws) {
  const timespec want = Peer::last_start(b);
  EXPECT_NE(want.tv_sec, 0) << "no instant was stamped";
  for (auto& w : ws) {
    const timespec got = w->join();
    EXPECT_TRUE(same(got, want))
        << got.tv_sec << "." << got.tv_nsec << " != " << want.tv_sec << "."
        << want.tv_nsec;
  }
}

TEST(PeriodicBarrier, StartBeforeTheWaitsBlocksUntilTheCountIsReached) {
  PeriodicBarrier b(3);
  Starter s(b);
  auto ws = spawn(b, 2);
  ASSERT_TRUE(eventually([&] { return Peer::arrived(b) == 2; }));
  grace();
  // Collecting: two of three counted, nobody let go.
  EXPECT_FALSE(s.done());
  for (auto& w : ws) EXPECT_FALSE(w->done());

  ws.push_back(std::make_unique<Waiter>(b));
  ASSERT_TRUE(eventually([&] { return s.done(); }));
  expect_all_got_last_start(b, ws);
  EXPECT_EQ(Peer::blocked(b), 0);
}

TEST(PeriodicBarrier, StartAfterTheWaitsReturnsAtOnceAndReleasesAll) {
  PeriodicBarrier b(3);
  auto ws = spawn(b, 3);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 3; }));
  grace();
  // Complete: the count is reached, yet nobody leaves before start().
  for (auto& w : ws) EXPECT_FALSE(w->done());
  b.start();  // would hang the test if it blocked
  expect_all_got_last_start(b, ws);
}

TEST(PeriodicBarrier, MoreWaitsThanTheCountAreAllReleased) {
  PeriodicBarrier b(2);
  auto ws = spawn(b, 5);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 5; }));
  EXPECT_EQ(Peer::arrived(b), 5);
  b.start();
  expect_all_got_last_start(b, ws);
}

TEST(PeriodicBarrier, LaterStartsReleaseOnlyLaterWaitsWithTheirOwnInstant) {
  PeriodicBarrier b(2);
  auto first = spawn(b, 2);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 2; }));
  b.start();
  const timespec t1 = Peer::last_start(b);
  expect_all_got_last_start(b, first);

  // Released: the barrier is not re-armed. A start() with nobody waiting
  // returns at once and stamps anew.
  std::this_thread::sleep_for(2ms);
  b.start();
  const timespec t2 = Peer::last_start(b);
  EXPECT_FALSE(same(t1, t2));

  // A wait after the release blocks until the next start() ...
  auto late = spawn(b, 1);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
  EXPECT_EQ(Peer::arrived(b), 3);
  grace();
  EXPECT_FALSE(late[0]->done());
  // ... which returns without blocking and hands it its own instant.
  std::this_thread::sleep_for(2ms);
  b.start();
  expect_all_got_last_start(b, late);
  EXPECT_FALSE(same(Peer::last_start(b), t2));
}

struct CountCase {
  int threads;
  int waits_before_start;
};

TEST(PeriodicBarrier, CountsOfOneZeroAndLess) {
  const CountCase cases[] = {{1, 0}, {1, 1},  {1, 3},  {0, 0},
                             {0, 2}, {-1, 0}, {-1, 2}, {-1000, 1}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", "
                                    << c.waits_before_start << " waits");
    PeriodicBarrier b(c.threads);
    auto ws = spawn(b, c.waits_before_start);
    ASSERT_TRUE(
        eventually([&] { return Peer::blocked(b) == c.waits_before_start; }));
    if (c.threads <= 0 || c.waits_before_start >= c.threads) {
      b.start();  // the count is already reached: returns at once
      expect_all_got_last_start(b, ws);
    } else {
      // Count 1 with no wait yet: start() blocks until the single wait
      // signals it.
      Starter s(b);
      grace();
      EXPECT_FALSE(s.done());
      ws.push_back(std::make_unique<Waiter>(b));
      ASSERT_TRUE(eventually([&] { return s.done(); }));
      expect_all_got_last_start(b, ws);
    }
  }
}

TEST(PeriodicBarrier, WakeUpsThatNoStartCausedAreIgnored) {
  PeriodicBarrier b(1);
  auto ws = spawn(b, 2);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 2; }));
  for (int i = 0; i < 20; ++i) {
    Peer::stray_wakeup(b);
    std::this_thread::sleep_for(1ms);
  }
  grace();
  for (auto& w : ws) EXPECT_FALSE(w->done()) << "returned without a start";
  EXPECT_EQ(Peer::blocked(b), 2);
  b.start();
  expect_all_got_last_start(b, ws);
}

// Holds a thread inside a signal handler while it is blocked in wait(), so
// that it cannot resume until the test lets it.
sem_t handler_entered;
sem_t handler_resume;
void hold_in_handler(int) {
  sem_post(&handler_entered);
  while (sem_wait(&handler_resume) != 0) {
  }
}

TEST(PeriodicBarrier, BackToBackStartsHandEachReleaseItsOwnInstant) {
  sem_init(&handler_entered, 0, 0);
  sem_init(&handler_resume, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = hold_in_handler;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  PeriodicBarrier b(1);
  Waiter early(b);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
  pthread_kill(early.handle(), SIGUSR1);
  timespec bound;
  clock_gettime(CLOCK_REALTIME, &bound);
  bound.tv_sec += rotamo_test::kPatience.count();
  while (sem_timedwait(&handler_entered, &bound) != 0) {
    if (errno == ETIMEDOUT) give_up("the signal handler");
  }

  // The first release happens while the released thread cannot run; a
  // second start() follows, for a thread that came in between. (With glibc
  // that broadcast waits until the held thread has woken, so it runs on a
  // thread of its own.)
  b.start();
  const timespec t1 = Peer::last_start(b);
  Waiter late(b);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
  {
    Starter second(b);
    grace();
    sem_post(&handler_resume);
    ASSERT_TRUE(eventually([&] { return second.done(); }));
  }
  const timespec t2 = Peer::last_start(b);
  ASSERT_FALSE(same(t1, t2));

  const timespec got_early = early.join();
  const timespec got_late = late.join();
  EXPECT_TRUE(same(got_early, t1)) << "the first release got a later instant";
  EXPECT_TRUE(same(got_late, t2));

  sigaction(SIGUSR1, &old, nullptr);
  sem_destroy(&handler_entered);
  sem_destroy(&handler_resume);
}

// Random schedules of waits and starts, each checked against the contract:
// no wait() returns before a start(); each gets the instant of the first
// start() after it was counted; start() returns once the count is reached
// and not before. Every event waits until the barrier has taken it in, so
// the order of arrivals and starts is the one drawn.
TEST(PeriodicBarrierStress, RandomSchedulesKeepTheContract) {
  constexpr int kRounds = 400;
  std::mt19937 rng(20261222);
  for (int round = 0; round < kRounds; ++round) {
    const int count = std::uniform_int_distribution<>(-1, 5)(rng);
    const int waits = std::uniform_int_distribution<>(0, 8)(rng);
    const int starts = std::uniform_int_distribution<>(1, 3)(rng);
    std::string events = std::string(waits, 'w') + std::string(starts, 's');
    std::shuffle(events.begin(), events.end(), rng);
    SCOPED_TRACE(testing::Message() << "round " << round << ": count " << count
                                    << ", events " << events);

    PeriodicBarrier b(count);
    std::vector<std::unique_ptr<Waiter>> ws;
    std::vector<size_t> released_by;   // index into `instants`, per waiter
    std::vector<timespec> instants;    // of each start(), in order
    std::unique_ptr<Starter> blocked;  // a start() waiting for the count
    size_t unreleased_from = 0;        // ws[i] for i >= this: not released

    auto started = [&] {
      instants.push_back(Peer::last_start(b));
      unreleased_from = ws.size();
    };
    auto arrive = [&] {
      ws.push_back(std::make_unique<Waiter>(b));
      released_by.push_back(instants.size());
      const int n = static_cast<int>(ws.size());
      ASSERT_TRUE(eventually([&] { return Peer::arrived(b) == n; }));
      if (!blocked) return;
      if (n >= count) {
        ASSERT_TRUE(eventually([&] { return blocked->done(); }));
        blocked.reset();
        started();
      } else {
        EXPECT_FALSE(blocked->done()) << "start() returned before the count";
      }
    };
    auto start = [&] {
      for (size_t i = unreleased_from; i < ws.size(); ++i) {
        EXPECT_FALSE(ws[i]->done()) << "wait() returned before a start()";
      }
      if (static_cast<int>(ws.size()) >= count) {
        b.start();
        started();
      } else {
        blocked = std::make_unique<Starter>(b);
      }
    };

    for (char e : events) {
      if (e == 'w') {
        arrive();
      } else if (!blocked) {
        start();  // with a start() still blocked, the controller is busy
      }
    }
    // Let everybody go: complete the count, then release the late waits.
    while (blocked && !HasFatalFailure()) arrive();
    ASSERT_FALSE(HasFatalFailure());
    if (unreleased_from < ws.size()) start();

    for (size_t i = 0; i < ws.size(); ++i) {
      const timespec got = ws[i]->join();
      ASSERT_LT(released_by[i], instants.size());
      EXPECT_TRUE(same(got, instants[released_by[i]]))
          << "waiter " << i << " got the instant of another start()";
    }
  }
}

// Threads for the cancellation tests: POSIX threads, since a cancelled
// thread unwinds its own stack, with a start routine of the test's own.
class Cancellable {
 public:
  enum class Role { kWait, kStart };

  Cancellable(PeriodicBarrier& b, Role role) : barrier_(b), role_(role) {
    EXPECT_EQ(pthread_create(&thread_, nullptr, body, this), 0);
  }
  ~Cancellable() {
    if (!joined_) join();
  }
  bool done() const { return done_.load(); }
  bool joined() const { return joined_; }
  void cancel() { EXPECT_EQ(pthread_cancel(thread_), 0); }
  // True if the thread ended by cancellation; false if its call returned.
  bool join() {
    timespec bound;
    clock_gettime(CLOCK_REALTIME, &bound);
    bound.tv_sec += rotamo_test::kPatience.count();
    void* result = nullptr;
    if (pthread_timedjoin_np(thread_, &result, &bound) != 0) {
      give_up("a cancelled or released thread");
    }
    joined_ = true;
    return result == PTHREAD_CANCELED;
  }
  timespec got() const { return got_; }

 private:
  static void* body(void* arg) {
    auto* self = static_cast<Cancellable*>(arg);
    if (self->role_ == Role::kWait) {
      timespec t{-1, -1};
      self->barrier_.wait(&t);
      self->got_ = t;
    } else {
      self->barrier_.start();
    }
    self->done_.store(true);
    return nullptr;
  }

  PeriodicBarrier& barrier_;
  Role role_;
  pthread_t thread_{};
  bool joined_ = false;
  timespec got_{};
  std::atomic<bool> done_{false};
};

using Role = Cancellable::Role;

std::vector<std::unique_ptr<Cancellable>> spawn_cancellable(PeriodicBarrier& b,
                                                            int n) {
  std::vector<std::unique_ptr<Cancellable>> ws;
  ws.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ws.push_back(std::make_unique<Cancellable>(b, Role::kWait));
  }
  return ws;
}

TEST(PeriodicBarrierCancel, CancelledWaitsAreWithdrawnAndFreshThreadsCount) {
  PeriodicBarrier b(3);
  auto ws = spawn_cancellable(b, 3);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 3; }));
  // Two of the three die in wait(); their stacks go back to the pool.
  for (int i : {0, 2}) {
    ws[i]->cancel();
    EXPECT_TRUE(ws[i]->join()) << "waiter " << i << " was not cancelled";
  }
  EXPECT_TRUE(Peer::unlocked(b)) << "a cancelled wait() kept the mutex";
  EXPECT_EQ(Peer::arrived(b), 1) << "cancelled waits still count";
  EXPECT_EQ(Peer::blocked(b), 1) << "cancelled waits are still listed";

  // start() waits for two more wait() calls: fresh threads, which reuse the
  // freed stacks (and, if they were still listed, the nodes on them).
  Starter s(b);
  grace();
  EXPECT_FALSE(s.done()) << "start() counted the cancelled waits";
  auto fresh = spawn_cancellable(b, 2);
  ASSERT_TRUE(eventually([&] { return s.done(); }));
  const timespec want = Peer::last_start(b);
  for (auto* w : {ws[1].get(), fresh[0].get(), fresh[1].get()}) {
    EXPECT_FALSE(w->join());
    EXPECT_TRUE(same(w->got(), want));
  }
  EXPECT_EQ(Peer::blocked(b), 0);
}

TEST(PeriodicBarrierCancel, ASaturatedCountStaysSaturated) {
  // The count stops at INT_MAX: a wait() there is not counted, and its
  // cancellation takes nothing off; one below it is counted up to INT_MAX
  // and its cancellation takes it back.
  for (const int before : {INT_MAX, INT_MAX - 1}) {
    SCOPED_TRACE(before);
    PeriodicBarrier b(3);
    Peer::set_arrived(b, before);
    auto ws = spawn_cancellable(b, 1);
    ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
    EXPECT_EQ(Peer::arrived(b), INT_MAX);
    ws[0]->cancel();
    EXPECT_TRUE(ws[0]->join());
    EXPECT_EQ(Peer::arrived(b), before);
  }
}

TEST(PeriodicBarrierCancel, CancelledStartLeavesTheBarrierAsItWas) {
  PeriodicBarrier b(2);
  auto ws = spawn_cancellable(b, 1);
  ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
  {
    Cancellable starter(b, Role::kStart);
    grace();
    ASSERT_FALSE(starter.done());
    starter.cancel();
    EXPECT_TRUE(starter.join()) << "start() returned instead";
  }
  EXPECT_TRUE(Peer::unlocked(b)) << "a cancelled start() kept the mutex";
  EXPECT_EQ(Peer::arrived(b), 1);
  EXPECT_EQ(Peer::blocked(b), 1);
  grace();
  EXPECT_FALSE(ws[0]->done()) << "a cancelled start() released a thread";

  // A later start() works: it waits for the second wait() and releases both.
  Starter s(b);
  auto more = spawn_cancellable(b, 1);
  ASSERT_TRUE(eventually([&] { return s.done(); }));
  const timespec want = Peer::last_start(b);
  for (auto* w : {ws[0].get(), more[0].get()}) {
    EXPECT_FALSE(w->join());
    EXPECT_TRUE(same(w->got(), want));
  }
}

// Rounds of waits, some cancelled while blocked, some cancelled just as a
// start() releases them (either outcome is allowed), a start() now and then
// cancelled while it waits for the count; after each, fresh waits complete
// the count. Every wait() that returns has the instant of the start() that
// released it, and the barrier is never left locked or with a stale node.
TEST(PeriodicBarrierCancel, RandomCancellationsKeepTheBarrierSound) {
  constexpr int kRounds = 150;
  std::mt19937 rng(20261223);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<>(lo, hi)(rng);
  };
  for (int round = 0; round < kRounds; ++round) {
    const int count = pick(1, 4);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", count " << count);
    PeriodicBarrier b(count);
    auto ws = spawn_cancellable(b, pick(0, 6));
    const int n = static_cast<int>(ws.size());
    ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == n; }));

    // Withdraw some while they are blocked.
    int live = n;
    for (auto& w : ws) {
      if (pick(0, 2) == 0) {
        w->cancel();
        EXPECT_TRUE(w->join());
        --live;
      }
    }
    ASSERT_TRUE(Peer::unlocked(b));
    ASSERT_EQ(Peer::arrived(b), live);
    ASSERT_EQ(Peer::blocked(b), live);

    if (live < count && pick(0, 1) == 0) {
      Cancellable starter(b, Role::kStart);
      grace();
      EXPECT_FALSE(starter.done());
      starter.cancel();
      EXPECT_TRUE(starter.join());
      ASSERT_TRUE(Peer::unlocked(b));
    }

    // Complete the count with fresh waits, then release; some of the live
    // waits are cancelled right after, as they resume.
    auto fresh = spawn_cancellable(b, std::max(0, count - live));
    const int listed = live + static_cast<int>(fresh.size());
    ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == listed; }));
    std::vector<Cancellable*> racing;
    for (auto& w : ws) {
      if (!w->joined() && pick(0, 3) == 0) racing.push_back(w.get());
    }
    b.start();  // the count is complete: returns at once
    for (Cancellable* w : racing) w->cancel();
    const timespec want = Peer::last_start(b);
    auto check = [&](Cancellable& w, bool may_be_cancelled) {
      const bool cancelled = w.join();
      if (cancelled) {
        EXPECT_TRUE(may_be_cancelled) << "cancelled without a request";
      } else {
        EXPECT_TRUE(same(w.got(), want)) << "released with another instant";
      }
    };
    for (auto& w : ws) {
      if (w->joined()) continue;  // withdrawn before
      check(*w,
            std::find(racing.begin(), racing.end(), w.get()) != racing.end());
    }
    for (auto& w : fresh) check(*w, false);
    EXPECT_TRUE(Peer::unlocked(b));
    EXPECT_EQ(Peer::blocked(b), 0);

    // Still sound: one more wait and start() pair goes through.
    auto last = spawn_cancellable(b, 1);
    ASSERT_TRUE(eventually([&] { return Peer::blocked(b) == 1; }));
    b.start();
    EXPECT_FALSE(last[0]->join());
    EXPECT_TRUE(same(last[0]->got(), Peer::last_start(b)));
  }
}

}  // namespace
