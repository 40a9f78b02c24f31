// The share test's stops against the fake engine: a reused prefix, a failed
// first trial, and a balance equal to the configured share.
#include "tools/bench/probe_trials.h"

#include "fake_engine.h"

namespace trevik::tools::bench {
namespace {

// Calls share_test() directly on an EngineSession connected to the fake engine and checks the
// returned balance, the samples kept and the number of requests. A test joins scripted trials in
// the order warm-up, share 0, share 1, confirmation, starts the session with them and reads the
// results. A result of -1 means that no balance was found.
std::string trial(const std::string& share, double prompt_ms, int reused = 0) {
  return "expect PROBE set share=" + share +
         "\nout PROBE end workers=4\nexpect GEN 1 temperature=0 \nout DONE 1 8192 " +
         std::to_string(prompt_ms) + " 1 length 0 0 " + std::to_string(reused) + "\n";
}

class ShareTest : public test::FakeEngineTest {
 public:
  // Must be started through start() before a trial can run.
  EngineSession session{"trevik-probe"};
  const ProbeFixtures fixtures{{1, 2}, {3}, {4}};

  // The engine reports a context of 1, yet the trials run: share_test() leaves the context check
  // to its caller.
  void start(const std::string& serve) {
    script("[serve]\nout READY 1 stop\n" + serve);
    std::string error;
    ASSERT_TRUE(session.start(fake, {}, tree.path("engine.log"), error)) << error;
  }
  // Quits the session first so that the record is complete, which makes this the last call of a
  // test.
  size_t requests() {
    session.quit();
    return serve_run().requests.size();
  }
};

TEST_F(ShareTest, BalanceAtTheConfiguredShareNeedsNoConfirmation) {
  // Equal times at both ends give 1000 / (1000 + 1000) = 0.5, the configured share, so there is
  // nothing to confirm.
  start(trial("0.500", 1200) + trial("0.000", 1000) + trial("1.000", 1000));
  std::vector<ShareSample> samples;
  EXPECT_DOUBLE_EQ(share_test(session, fixtures, 0.5, samples), 0.5);
  ASSERT_EQ(samples.size(), 2u);  // the warm-up is not counted
  EXPECT_DOUBLE_EQ(share_gain(samples, 0.5, 0.5), 0);
  EXPECT_EQ(requests(), 7u);  // three trials of two requests, then QUIT
}

TEST_F(ShareTest, AReusedPrefixStopsTheTestWithoutAText) {
  testing::internal::CaptureStderr();
  start(trial("0.600", 1200) + trial("0.000", 1000, 5));
  std::vector<ShareSample> samples;
  EXPECT_DOUBLE_EQ(share_test(session, fixtures, 0.6, samples), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test::contains(err, "  chunk share 0.00: 1000 ms (8192 tok/s), prefix reused\n")) << err;
  EXPECT_TRUE(test::contains(err, "trevik-probe: error: prefill share: \n")) << err;
  // The spoiled trial at share 0 is still recorded.
  EXPECT_EQ(samples.size(), 1u);
}

TEST_F(ShareTest, AConfirmationThatFailsKeepsTheBalance) {
  // The ends give 3000 / 4000 = 0.75. Confirmation stops at its second trial, leaving three
  // samples: share 0, share 1 and 0.60.
  start(trial("0.600", 2000) + trial("0.000", 3000) + trial("1.000", 1000) + trial("0.600", 2000) +
        "expect PROBE set share=0.750\nout ERR PROBE: bad setting share=0.750\n");
  std::vector<ShareSample> samples;
  EXPECT_DOUBLE_EQ(share_test(session, fixtures, 0.6, samples), 0.75);
  EXPECT_EQ(samples.size(), 3u);
}

TEST_F(ShareTest, NoPromptTimeFailsTheTrial) {
  testing::internal::CaptureStderr();
  start(trial("0.600", 0));
  std::vector<ShareSample> samples;
  EXPECT_DOUBLE_EQ(share_test(session, fixtures, 0.6, samples), -1);
  EXPECT_TRUE(
      test::contains(testing::internal::GetCapturedStderr(), "trevik-probe: error: prefill share: \n"));
  EXPECT_DOUBLE_EQ(share_test(session, {}, 0.6, samples), -1);  // no ids: no trial
}

}  // namespace
}  // namespace trevik::tools::bench
