/*
 * Registers OwnTempDirEnvironment before main, giving the test process its own temporary
 * directory.
 */
#include <gtest/gtest.h>

#include "testing/vpn_test_support.hpp"

namespace {
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new zarvik::testing::OwnTempDirEnvironment);
}  // namespace
