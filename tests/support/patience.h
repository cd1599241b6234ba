// SPDX-License-Identifier: MIT
// The one bound on every wait of every test suite: it only keeps a broken
// build from hanging the suite, and is never a claim about speed.
#ifndef ROTAMO_TESTS_SUPPORT_PATIENCE_H
#define ROTAMO_TESTS_SUPPORT_PATIENCE_H

#include <chrono>

namespace rotamo_test {

inline constexpr std::chrono::seconds kPatience{30};

}  // namespace rotamo_test

#endif  // ROTAMO_TESTS_SUPPORT_PATIENCE_H
