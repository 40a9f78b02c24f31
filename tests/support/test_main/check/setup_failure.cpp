// A suite whose set-up fails, for the tests' main's own check (tests/support/test_main).
#include <gtest/gtest.h>

class BrokenFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(false) << "the fixture's set-up failed"; }
};

TEST_F(BrokenFixture, NeverRuns) { SUCCEED(); }
TEST(AfterTheBrokenFixture, Passes) { SUCCEED(); }
