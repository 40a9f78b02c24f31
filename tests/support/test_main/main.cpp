// The tests' main: GoogleTest's run, ended at once by a fatal failure outside any test (in a
// suite's or the environment's set-up, a fixture's pack that could not be written). GoogleTest
// would go on to print every test of that suite as "[  SKIPPED ]", and CTest, whose match on that
// line (gtest_discover_tests) wins over the exit code, then reported the broken fixture as
// skipped tests and the run as passed. Ending before those lines leaves the failed exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

class SetUpFailureEndsTheRun : public testing::EmptyTestEventListener {
  // Where the run is, kept from the events themselves: the unit's own accessors take the lock
  // that a test part's report holds while it calls the listeners (a test's own threads report too).
  void OnTestSuiteStart(const testing::TestSuite& suite) override { suite_ = suite.name(); }
  void OnTestSuiteEnd(const testing::TestSuite&) override { suite_ = nullptr; }
  void OnTestStart(const testing::TestInfo&) override { in_test_ = true; }
  void OnTestEnd(const testing::TestInfo&) override { in_test_ = false; }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.fatally_failed() || in_test_) return;
    const char* suite = suite_;
    std::printf("[  FAILED  ] %s: a fatal failure outside its tests; they were not run\n",
                suite != nullptr ? suite : "the global set-up");
    std::fflush(stdout);
    std::_Exit(1);
  }

  std::atomic<const char*> suite_{nullptr};
  std::atomic<bool> in_test_{false};
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // After the default printer, so that the failure's own text is printed first.
  testing::UnitTest::GetInstance()->listeners().Append(new SetUpFailureEndsTheRun);
  return RUN_ALL_TESTS();
}
