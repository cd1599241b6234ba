// SPDX-License-Identifier: MIT
// The fixture preloaded into rotamo (tests/preload.cpp): its environment,
// its log, and the proof that it took effect.
#ifndef ROTAMO_TESTS_SUPPORT_FIXTURE_H
#define ROTAMO_TESTS_SUPPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace rotamo_test {

#ifdef ROTAMO_PRELOAD
#define ROTAMO_PRELOAD_AVAILABLE 1
#define SKIP_WITHOUT_PRELOAD()
#else
#define SKIP_WITHOUT_PRELOAD() \
  GTEST_SKIP() << "a preloaded fixture clashes with the sanitizer's runtime"
#endif

// What the fixture's log says.
struct PreloadLog {
  std::vector<std::array<int, 3>> creates;  // policy, priority, inherit
  std::map<int, long> tid_of;               // thread id -> kernel tid
  // thread id -> the processor time (ns) of each job: its line and busy work
  std::map<int, std::vector<int64_t>> job_cpu_ns;
};

// One preloading of the fixture, with its switches and a log of its own,
// which it removes.
class Fixture {
 public:
  explicit Fixture(const Env& switches = {});
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The environment that preloads it: LD_PRELOAD names the fixture alone
  // (it splits its value at spaces), its folder goes on the search path.
  const Env& env() const { return env_; }

  // The fixture's hook NAME was called ("hooked NAME" in the log): a test
  // that relies on a hook asserts this, so that a build whose calls the
  // fixture does not catch fails instead of testing nothing.
  testing::AssertionResult hooked(const std::string& name) const;

  // The log holds the line `line` (e.g. "flush", "mid-line") at least
  // `times` times.
  bool logged(const std::string& line, int times = 1) const;
  int count(const std::string& line) const;  // how many times

  PreloadLog parsed() const;

 private:
  std::string log_;
  Env env_;
};

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_FIXTURE_H
