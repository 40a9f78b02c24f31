// The load report's lines, their order and throttling.
#include <gtest/gtest.h>

#include <sstream>

#include "pack/load_ledger.h"

namespace trevik::pack {
namespace {

using Clock = std::chrono::steady_clock;

// Checks the text that the load report writes to stderr, by making ledger calls inside a capture
// and comparing the lines. Report feeds the ledger a clock that moves only when a test changes
// now, so the time-based throttle gives the same lines on every run. The cases follow a report
// from begin through shares and placed bytes to finish, and also call it outside that span, where
// it prints nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A report on a hand-driven clock, with its lines captured.
struct Report {
  Clock::time_point now{};
  // The lambda reads now through this object's address, so a Report has to stay where it was
  // built.
  LoadLedger ledger{[this] { return now; }};

  // May be called again on the same Report: the ledger's state carries over, while each call
  // returns just its own lines.
  template <class F>
  std::vector<std::string> run(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return lines_of(::testing::internal::GetCapturedStderr());
  }
};

core::LoadShare share(const std::string& name, uint64_t bytes) {
  core::LoadShare s;
  s.name = name;
  s.bytes = bytes;
  return s;
}

TEST(LoadLedger, CardThenRamLoad) {
  Report r;
  const uint64_t card = 104857600, ram = 20971520;
  auto lines = r.run([&] {
    r.ledger.begin(card + ram);
    r.ledger.set_shares({share("cuda0", card), share("ram", ram)});
    r.ledger.stages({"cuda0", "ram"});
    r.ledger.into("cuda0");
    r.ledger.placed(card / 2, 0);
    r.ledger.placed(card / 2, 0);
    r.ledger.into("ram");
    r.ledger.placed(ram, 1);
    r.ledger.finish();
  });
  // A share that is still partial prints after the weights line, but one that completes prints
  // before it. The last two lines are equal because finish repeats the final figure even when the
  // last placement already reached the total.
  const std::vector<std::string> want = {
      "trevik load: total 125829120",
      "trevik load: weights 0 125829120",
      "trevik load: share cuda0 0 104857600",
      "trevik load: share ram 0 20971520",
      "trevik load: stages cuda0 ram",
      "trevik load: into cuda0",
      "trevik load: weights 52428800 125829120",
      "trevik load: share cuda0 52428800 104857600",
      "trevik load: share cuda0 104857600 104857600",
      "trevik load: weights 104857600 125829120",
      "trevik load: into ram",
      "trevik load: share ram 20971520 20971520",
      "trevik load: weights 125829120 125829120",
      "trevik load: weights 125829120 125829120",
  };
  EXPECT_EQ(lines, want);
}

TEST(LoadLedger, ThrottlesByPercentOrTime) {
  Report r;
  auto lines = r.run([&] {
    r.ledger.begin(10000);
    for (int i = 0; i < 50; ++i) r.ledger.placed(1, -1);  // 0.5 %: no line
    // 51 of 10000 bytes is only 0.51 %, so nothing but the elapsed time can cause the next line.
    r.now += std::chrono::milliseconds(250);
    r.ledger.placed(1, -1);   // 250 ms passed: a line
    r.ledger.placed(99, -1);  // just under 1 % since that line
    r.ledger.placed(1, -1);   // 1 %
  });
  // The line at 51 is the new mark: 99 more bytes make 150, one short of 1 % of 10000, and the
  // next byte makes 151.
  const std::vector<std::string> want = {"trevik load: total 10000", "trevik load: weights 0 10000",
                                         "trevik load: weights 51 10000", "trevik load: weights 151 10000"};
  EXPECT_EQ(lines, want);
}

TEST(LoadLedger, Warnings) {
  Report zero;
  auto lines = zero.run([&] {
    zero.ledger.begin(0);
    zero.ledger.placed(1, -1);
    // Goes further over the total but adds no line, as the warning is given once.
    zero.ledger.placed(1, -1);
  });
  const std::vector<std::string> want_zero = {
      "trevik load: total 0", "trevik load: weights 0 0",
      "trevik load: warning: placed more than the announced total (1 of 0 bytes so far)"};
  EXPECT_EQ(lines, want_zero);

  Report less;
  lines = less.run([&] {
    less.ledger.begin(100);
    less.ledger.set_shares({share("cuda0", 100), share("ram", 0)});
    less.ledger.placed(40, 0);
    less.ledger.finish();
  });
  // After the warning, finish closes the report at its full figures: both last lines show 100 of
  // 100 although 40 bytes were placed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "trevik load: warning: placed less than the announced total (40 of 100 bytes so far)");
  EXPECT_EQ(lines[lines.size() - 2], "trevik load: share cuda0 100 100");
  EXPECT_EQ(lines.back(), "trevik load: weights 100 100");
}

TEST(LoadLedger, InactiveBeforeBeginAndAfterFinish) {
  Report r;
  auto lines = r.run([&] {
    r.ledger.set_shares({share("cuda0", 5)});
    r.ledger.placed(5, 0);
    r.ledger.into("cuda0");
    r.ledger.stages({"cuda0"});
  });
  EXPECT_TRUE(lines.empty());
  // The lines of this run are dropped; it only brings the ledger to its finished state.
  r.run([&] {
    r.ledger.begin(10);
    r.ledger.placed(10, -1);
    r.ledger.finish();
  });
  // A plan run after the report was finished prints nothing.
  lines = r.run([&] {
    r.ledger.placed(10, -1);
    r.ledger.into("ram");
  });
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(r.ledger.figures().active);
  EXPECT_FALSE(r.ledger.figures().warned);
}

TEST(LoadLedger, IntoOnceAndEmptySharesComplete) {
  Report r;
  auto lines = r.run([&] {
    r.ledger.begin(10);
    // A share of 0 bytes has nothing to wait for and is complete at once, while ram still waits
    // for 10.
    r.ledger.set_shares({share("cuda0", 0), share("ram", 10)});
    r.ledger.into("ram");
    r.ledger.into("ram");
    r.ledger.stages({});
  });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "trevik load: into ram"), 1);
  EXPECT_TRUE(r.ledger.figures().shares[0].complete);
  EXPECT_FALSE(r.ledger.figures().shares[1].complete);
  lines = r.run([&] { r.ledger.placed(0, 0); });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace trevik::pack
