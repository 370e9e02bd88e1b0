// Test fixtures: the shared images and codec helpers, and a skip for tests
// that need the shared real images.
#ifndef QJXL_TESTS_SUPPORT_FIXTURES_H_
#define QJXL_TESTS_SUPPORT_FIXTURES_H_

#include <gtest/gtest.h>

#include "support/images.h"

// Skips the test when a shared real image is not there.
#define QJXL_REQUIRE_TESTDATA(var, name)                                                  \
  const std::string var = ::fixtures::testdata(name);                                     \
  if (var.empty()) GTEST_SKIP() << "shared test image " << (name) << " not found in " \
                                << QJXL_TESTDATA_DIR

#endif  // QJXL_TESTS_SUPPORT_FIXTURES_H_
