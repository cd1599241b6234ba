// SPDX-License-Identifier: MIT
// The harness of the end-to-end tests (the library rotamo_support): rotamo as
// a process, its lines, set-ups for its process, the preloaded fixture.
#ifndef ROTAMO_TESTS_SUPPORT_HARNESS_H
#define ROTAMO_TESTS_SUPPORT_HARNESS_H

#include "support/child.h"
#include "support/fixture.h"
#include "support/lines.h"
#include "support/patience.h"
#include "support/process.h"

#endif  // ROTAMO_TESTS_SUPPORT_HARNESS_H
