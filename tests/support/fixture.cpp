// SPDX-License-Identifier: MIT
#include "support/fixture.h"

#include <unistd.h>

#include <regex>
#include <sstream>

#ifndef ROTAMO_PRELOAD
// Lets this file compile in a build without the fixture, where SKIP_WITHOUT_PRELOAD skips the
// tests that need it.
#define ROTAMO_PRELOAD ""
#endif

namespace rotamo_test {

Fixture::Fixture(const Env& switches) : log_(temp_path("fixture-log")) {
  const std::string path = ROTAMO_PRELOAD;
  // The last slash splits folder from name: "/b/libf.so" gives "/b" for the search path and
  // "libf.so" to preload.
  const size_t slash = path.rfind('/');
  env_ = {{"LD_LIBRARY_PATH", path.substr(0, slash)},
          {"LD_PRELOAD", path.substr(slash + 1)},
          {"ROTAMO_PRELOAD_LOG", log_}};
  env_.insert(env_.end(), switches.begin(), switches.end());
}

Fixture::~Fixture() { unlink(log_.c_str()); }

testing::AssertionResult Fixture::hooked(const std::string& name) const {
  if (logged("hooked " + name)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the fixture's " << name << " was never called: it took no effect";
}

bool Fixture::logged(const std::string& line, int times) const {
  return count(line) >= times;
}

// Reads the log afresh on each call, so it can be polled while rotamo runs. A line counts only if
// it is equal as a whole.
int Fixture::count(const std::string& line) const {
  std::istringstream in(read_file(log_));
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
  return n;
}

// A line must fit one of the three patterns from end to end; others, such as the "hooked" lines,
// are passed over.
PreloadLog Fixture::parsed() const {
  PreloadLog log;
  std::istringstream in(read_file(log_));
  std::string line;
  static const std::regex create(
      "create policy=(-?[0-9]+) priority=(-?[0-9]+) inherit=(-?[0-9]+)");
  static const std::regex thread("thread tid=([0-9]+) id=(-?[0-9]+)");
  static const std::regex job("job id=(-?[0-9]+) cpu_ns=([0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, create)) {
      log.creates.push_back(
          {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    } else if (std::regex_match(line, m, thread)) {
      // The log names the tid first, the map is keyed by id: "thread tid=812 id=2" sets tid_of[2]
      // to 812.
      log.tid_of[std::stoi(m[2])] = std::stol(m[1]);
    } else if (std::regex_match(line, m, job)) {
      log.job_cpu_ns[std::stoi(m[1])].push_back(std::stoll(m[2]));
    }
  }
  return log;
}

}  // namespace rotamo_test
