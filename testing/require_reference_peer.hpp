#pragma once
// For test bodies (GoogleTest): skips the test when the reference peer is not set up, but fails
// it when the environment variable CI is set, so that a CI run never loses its interop tests
// silently.

#include "testing/reference_peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#define QUIBEX_REQUIRE_REFERENCE_PEER()                                                              \
  do {                                                                                               \
    if (!::quibex::testing::reference_peer_available()) {                                            \
      if (std::getenv("CI") != nullptr)                                                              \
        FAIL() << "reference peer missing at " << ::quibex::testing::reference_peer_dir().string(); \
      GTEST_SKIP() << "reference peer not set up at " << ::quibex::testing::reference_peer_dir().string() \
                   << " (run scripts/test-peer-setup)";                                              \
    }                                                                                                \
  } while (false)
