// SPDX-License-Identifier: MIT
// rotamo's activation lines, parsed, and the checks on them: whole lines,
// the schedule, every line kept.
#ifndef ROTAMO_TESTS_SUPPORT_LINES_H
#define ROTAMO_TESTS_SUPPORT_LINES_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rotamo_test {

inline constexpr char kBanner[] = "Press 's' to start and 'q' to finish\n";
inline constexpr std::array<int64_t, 3> kPeriodUs = {300000, 200000, 100000};

int64_t realtime_us();

// One activation line, parsed; thread -1 for a line that is not one.
struct Activation {
  int thread;
  int64_t us;
  int64_t arrival_us;  // CLOCK_REALTIME when the test read it (0: unknown)
};

// One line as rotamo writes it, byte for byte: the thread 0 to 2, the
// microseconds 0 to 999999 without padding.
Activation parse(const std::string& text, int64_t arrival_us);

// The lines of `text`, parsed; a cut last line counts as a bad line.
std::vector<Activation> parse_all(const std::string& text);

std::map<int, std::vector<Activation>> by_thread(
    const std::vector<Activation>& acts);
size_t count_of(const std::vector<Activation>& acts, int thread);

// Every line is well formed, the first line of each thread carries the same
// number, and line k of thread i carries start + k * period_i (mod 1 s).
testing::AssertionResult on_schedule(const std::vector<Activation>& acts);

// The full start instant, in microseconds: the latest one with the printed
// sub-second part that is not after the first line's arrival.
int64_t start_instant_us(const std::vector<Activation>& acts);

// The start instant of a run released ("s") at `typed`: the first instant
// from then on with the sub-second part of the first line.
int64_t start_after_us(const std::vector<Activation>& acts, int64_t typed);

// The lines in `text` of a run started ("s") at `typed`: whole, on
// schedule, and every job planned more than 100 ms before `until` (the
// moment the run was told to end) is there.
testing::AssertionResult every_line_kept(const std::string& text, int64_t typed,
                                         int64_t until);

// No job planned after `until` is there.
testing::AssertionResult none_planned_after(const std::vector<Activation>& acts,
                                            int64_t typed, int64_t until);

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_LINES_H
