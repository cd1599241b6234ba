// SPDX-License-Identifier: MIT
#include "support/lines.h"

#include <time.h>

#include <regex>
#include <sstream>

namespace rotamo_test {

int64_t realtime_us() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

Activation parse(const std::string& text, int64_t arrival_us) {
  static const std::regex re(
      "TH ([0-2]) activated at time (0|[1-9][0-9]{0,5})");
  std::smatch m;
  if (std::regex_match(text, m, re)) {
    return {std::stoi(m[1]), std::stoll(m[2]), arrival_us};
  }
  return {-1, -1, arrival_us};  // fails every check
}

std::vector<Activation> parse_all(const std::string& text) {
  std::vector<Activation> acts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) acts.push_back(parse(line, 0));
  // getline also hands over an unterminated last piece, and a cut number can still parse ("time
  // 12" from "time 123456"), so an extra bad entry marks the cut.
  if (!text.empty() && text.back() != '\n') acts.push_back({-1, -1, 0});
  return acts;
}

std::map<int, std::vector<Activation>> by_thread(
    const std::vector<Activation>& acts) {
  std::map<int, std::vector<Activation>> m;
  // Appending keeps each thread's lines in printed order, which the schedule checks use as the
  // job's index k.
  for (const Activation& a : acts) m[a.thread].push_back(a);
  return m;
}

size_t count_of(const std::vector<Activation>& acts, int thread) {
  size_t n = 0;
  for (const Activation& a : acts) n += a.thread == thread ? 1 : 0;
  return n;
}

testing::AssertionResult on_schedule(const std::vector<Activation>& acts) {
  const auto threads = by_thread(acts);
  // Checked before anything else, since thread -1 is no index into kPeriodUs. With it excluded,
  // three groups can only be threads 0, 1 and 2, so at(0) below exists.
  if (threads.count(-1) != 0) {
    return testing::AssertionFailure() << "a line that is not an activation";
  }
  if (threads.size() != 3) {
    return testing::AssertionFailure()
           << "lines of " << threads.size() << " threads, not 3";
  }
  const int64_t start = threads.at(0).front().us;
  for (const auto& [id, lines] : threads) {
    for (size_t k = 0; k < lines.size(); ++k) {
      const int64_t want =
          (start + static_cast<int64_t>(k) * kPeriodUs[id]) % 1000000;
      if (lines[k].us != want) {
        return testing::AssertionFailure()
               << "thread " << id << ", line " << k << ": " << lines[k].us
               << ", planned " << want;
      }
    }
  }
  return testing::AssertionSuccess();
}

// Needs at least one line, with a known arrival. An arrival at 12100000 with 900000 printed first
// gives 12900000, which is later than the arrival, so a second comes off: 11900000.
int64_t start_instant_us(const std::vector<Activation>& acts) {
  const int64_t first = acts.front().arrival_us;
  int64_t s = first / 1000000 * 1000000 + acts.front().us;
  if (s > first) s -= 1000000;
  return s;
}

// Holds for a start less than a second after `typed`. Typed at 12900000 with 100000 printed,
// 12100000 is too early and becomes 13100000.
int64_t start_after_us(const std::vector<Activation>& acts, int64_t typed) {
  int64_t start = typed / 1000000 * 1000000 + acts.front().us;
  if (start < typed) start += 1000000;
  return start;
}

testing::AssertionResult every_line_kept(const std::string& text, int64_t typed,
                                         int64_t until) {
  const auto acts = parse_all(text);
  if (acts.size() < 3) {
    return testing::AssertionFailure()
           << "the printed lines were lost: " << acts.size() << " kept";
  }
  if (auto r = on_schedule(acts); !r) return r;
  const int64_t start = start_after_us(acts, typed);
  for (const auto& [id, lines] : by_thread(acts)) {
    // The + 1 counts the job at the start itself. If `until` is 1050000 after the start, thread 0
    // owes 950000 / 300000 + 1 = 4 lines, for 0, 300, 600 and 900 ms.
    const int64_t due = (until - 100000 - start) / kPeriodUs[id] + 1;
    if (static_cast<int64_t>(lines.size()) < due) {
      return testing::AssertionFailure()
             << "thread " << id << ": " << lines.size() << " lines of " << due;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult none_planned_after(const std::vector<Activation>& acts,
                                            int64_t typed, int64_t until) {
  if (acts.empty()) return testing::AssertionSuccess();
  const int64_t start = start_after_us(acts, typed);
  for (const auto& [id, lines] : by_thread(acts)) {
    if (id < 0) return testing::AssertionFailure() << "a cut or mixed line";
    // A line carries no full second, so its planned time comes from its position: 4 lines of
    // thread 1 put the last at start + 600000. This presumes that no line before it is missing.
    const int64_t last =
        start + static_cast<int64_t>(lines.size() - 1) * kPeriodUs[id];
    if (last > until) {
      return testing::AssertionFailure()
             << "thread " << id << " printed a job planned " << last - until
             << " us after the end";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace rotamo_test
