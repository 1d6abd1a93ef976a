/*
 * Checks the three views of a test's outcome: the passed flag and the one-word text give only the
 * verdict, while the JSON keeps the detail.
 */
#include "tarnwick/device/test_outcome.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(TestOutcome, TextAndJsonForms) {
  const TestOutcome ok = pass("ok");
  EXPECT_TRUE(passed(ok));
  EXPECT_EQ(to_string(ok), "pass");
  EXPECT_EQ(json::pretty(to_json(ok)), "\"ok\"");

  // The argument order matters: the first value is reported as expected, the second as found.
  const TestOutcome mismatch = mismatch_outcome("ab", "cd");
  EXPECT_FALSE(passed(mismatch));
  EXPECT_EQ(to_string(mismatch), "fail");
  EXPECT_EQ(json::pretty(to_json(mismatch)), "{\n  \"expected\": \"ab\",\n  \"found\": \"cd\"\n}");

  const TestOutcome failed = fail_outcome("broken\nline");
  EXPECT_FALSE(passed(failed));
  EXPECT_EQ(to_string(failed), "fail");
  // JSON strings cannot hold a raw line break, so it must come out as a backslash and an n.
  EXPECT_EQ(json::pretty(to_json(failed)), "\"broken\\nline\"");
}

}  // namespace
}  // namespace tarnwick
