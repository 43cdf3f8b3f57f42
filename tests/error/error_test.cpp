/*
 * Checks that upstream_error fills its format arguments and that display prefixes the message.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Error, Placeholder) { EXPECT_EQ(upstream_error("x {}", 1).display(), "Upstream error: x 1"); }

}  // namespace
}  // namespace ostrel
