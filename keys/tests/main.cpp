#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Death tests re-run the binary for the one test: the simulated chip's thread would make a bare
  // fork unsafe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
