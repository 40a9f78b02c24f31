// The CPU share of a step: which plan entries become pool jobs, how rows are
// grouped into jobs and tokens converted, the outputs against the serial
// reference, and the refusal of a share past the 64-token buffer or the 576
// jobs.

#include "core/cpu_share.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/device_query.h"
#include "tests/kernels_cpu_pool/pool_fixture.h"

namespace trevik::core {
namespace {

using kernels::cpu::ActivationFormat;
using kernels::cpu::ExpertPool;
namespace pooltest = kernels::cpu::pooltest;
namespace type_id = kernels::cpu::type_id;

class CpuShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernels::cpu::cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
    layer_ = pooltest::make_layer(type_id::Q8_0, type_id::Q8_0, 256, 128, 6, 64, 17);
    hidden_ = static_cast<int>(layer_.f.n_in);
    for (const auto& x : layer_.x) activations_.insert(activations_.end(), x.begin(), x.end());
    pool_ = std::make_shared<ExpertPool>(3, 2);
    // Two layers of the same layout; the tests use layer 1.
    share_ = std::make_unique<CpuShare>("tier", pool_, std::vector<ActivationFormat>{layer_.f, layer_.f});
    plan_ = std::make_unique<StepPlan>();
  }

  // A plan of n misses in RAM on expert blobs taken in turn.
  void misses(int n) {
    plan_->count = n;
    for (int i = 0; i < n; ++i) {
      plan_->vram_ptr[i] = nullptr;
      plan_->peer_ptr[i] = nullptr;
      plan_->host_ptr[i] =
          reinterpret_cast<std::uint64_t>(layer_.blobs[static_cast<std::size_t>(i) % 6].data());
      plan_->ids[i] = i;
      plan_->hot[i] = plan_->bus[i] = plan_->read[i] = plan_->skipped[i] = 0;
    }
  }

  // The serial reference of entry i over the given tokens into rows of `want`.
  void expect_entry(int i, const std::vector<int>& tokens, const std::vector<int>& rows,
                    std::vector<float>& want) {
    for (std::size_t k = 0; k < tokens.size(); k += 8) {
      kernels::cpu::CpuJob job;
      job.blob = reinterpret_cast<const void*>(plan_->host_ptr[i]);
      float* out[8];
      for (std::size_t r = k; r < tokens.size() && r < k + 8; ++r) {
        job.in[job.rows] = layer_.xa[static_cast<std::size_t>(tokens[r])].data();
        out[job.rows] = want.data() + static_cast<std::size_t>(rows[r]) * hidden_;
        ++job.rows;
      }
      pooltest::reference_job(layer_.f, job, out);
    }
  }

  std::vector<float> nan_rows(int n) const {
    return std::vector<float>(static_cast<std::size_t>(n) * hidden_, NAN);
  }

  pooltest::Layer layer_;
  int hidden_ = 0;
  std::vector<float> activations_;
  std::shared_ptr<ExpertPool> pool_;
  std::unique_ptr<CpuShare> share_;
  std::unique_ptr<StepPlan> plan_;
};

TEST_F(CpuShareTest, OneTokenComputesEveryQualifyingEntry) {
  misses(5);
  plan_->vram_ptr[1] = &plan_;  // on the main card
  plan_->peer_ptr[2] = &plan_;  // on the second card
  plan_->skipped[3] = 1;        // dropped by routing
  std::string err;
  std::vector<float> out = nan_rows(5), want = nan_rows(5);
  const uint8_t booking = set_span_booking(1);  // as a decode window books its spans
  const int64_t cpu_ns = span_total_ns(1);
  ASSERT_TRUE(share_->cpu_experts_token(1, layer_.x[7].data(), *plan_, out.data(), 0, &err)) << err;
  EXPECT_TRUE(share_->batch_open());
  EXPECT_EQ(share_->job_count(), 2);
  EXPECT_EQ(share_->tokens_converted(), 1);
  share_->wait();
  EXPECT_FALSE(share_->batch_open());
  EXPECT_GT(span_total_ns(1), cpu_ns);  // the batch counts as this thread's CPU expert time
  set_span_booking(booking);
  expect_entry(0, {7}, {0}, want);
  expect_entry(4, {7}, {4}, want);
  EXPECT_EQ(pooltest::first_difference(out, want), -1);
}

TEST_F(CpuShareTest, TheKindSelectsTheEntriesBeingRead) {
  misses(4);
  plan_->read[1] = plan_->read[3] = 1;
  std::string err;
  for (int kind : {0, 1}) {
    std::vector<float> out = nan_rows(4), want = nan_rows(4);
    ASSERT_TRUE(share_->cpu_experts_token(1, layer_.x[2].data(), *plan_, out.data(), kind, &err)) << err;
    share_->wait();
    for (int i = 0; i < 4; ++i)
      if (plan_->read[i] == kind) expect_entry(i, {2}, {i}, want);
    EXPECT_EQ(pooltest::first_difference(out, want), -1) << kind;
  }
}

TEST_F(CpuShareTest, RowsMakeJobsOfEightAndConvertEachTokenOnce) {
  misses(3);
  // Entry 0: 9 rows (8 + 1 jobs); entries 1 and 2: 2 rows. Token 5 is routed
  // to all three experts.
  const std::vector<int> offsets = {0, 9, 11, 13};
  const std::vector<int> tokens = {5, 1, 2, 3, 4, 6, 7, 8, 63, 5, 9, 10, 5};
  std::vector<int> rows(tokens.size());
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int>(rows.size() - 1 - r);
  std::vector<float> out = nan_rows(13), want = nan_rows(13);
  std::string err;
  ASSERT_TRUE(share_->cpu_experts_rows(1, activations_.data(), *plan_, offsets.data(), tokens.data(),
                                       rows.data(), out.data(), 0, &err))
      << err;
  ASSERT_EQ(share_->job_count(), 4);
  EXPECT_EQ(share_->jobs()[0].rows, 8);
  EXPECT_EQ(share_->jobs()[1].rows, 1);
  EXPECT_EQ(share_->jobs()[2].rows, 2);
  EXPECT_EQ(share_->jobs()[3].rows, 2);
  EXPECT_EQ(share_->tokens_converted(), 11);
  // Token t sits at its own slot of the row buffer.
  EXPECT_EQ(static_cast<const std::uint8_t*>(share_->jobs()[1].in[0]) -
                static_cast<const std::uint8_t*>(share_->jobs()[0].in[0]),
            static_cast<std::ptrdiff_t>(58 * share_->row_stride()));
  EXPECT_EQ(share_->jobs()[0].in[0], share_->jobs()[3].in[1]);
  share_->wait();
  for (int i = 0; i < 3; ++i)
    expect_entry(i, std::vector<int>(tokens.begin() + offsets[i], tokens.begin() + offsets[i + 1]),
                 std::vector<int>(rows.begin() + offsets[i], rows.begin() + offsets[i + 1]), want);
  EXPECT_EQ(pooltest::first_difference(out, want), -1);
}

TEST_F(CpuShareTest, RoutingRecordsRunThroughTheRowsForm) {
  misses(100);  // more than one batch of 96 experts: the pool runs them inside begin_batch
  std::vector<kernels::cpu::RoutingRecord> routes(100);
  std::vector<float> out = nan_rows(800), want = nan_rows(800);
  int row = 0;
  for (int i = 0; i < 100; ++i) {
    routes[static_cast<std::size_t>(i)].count = 1 + i % 8;
    std::vector<int> tokens, rows;
    for (int k = 0; k < routes[static_cast<std::size_t>(i)].count; ++k) {
      routes[static_cast<std::size_t>(i)].token[k] = (i * 7 + k * 13) % 64;
      routes[static_cast<std::size_t>(i)].output_row[k] = row;
      tokens.push_back((i * 7 + k * 13) % 64);
      rows.push_back(row++);
    }
    expect_entry(i, tokens, rows, want);
  }
  std::string err;
  ASSERT_TRUE(share_->cpu_experts_batch(1, activations_.data(), *plan_, routes.data(), out.data(), 0, &err))
      << err;
  EXPECT_EQ(share_->job_count(), 100);
  EXPECT_FALSE(share_->batch_open());  // already run to its end
  EXPECT_EQ(pooltest::first_difference(out, want), -1);
  routes[3].count = 9;
  EXPECT_FALSE(share_->cpu_experts_batch(1, activations_.data(), *plan_, routes.data(), out.data(), 0, &err));
  EXPECT_EQ(err, "tier: a routing record names more than 8 tokens");
}

TEST_F(CpuShareTest, APlanAllOnCardsStartsNothingAndClearsTheMark) {
  misses(2);
  std::vector<float> out = nan_rows(2);
  std::string err;
  ASSERT_TRUE(share_->cpu_experts_token(1, layer_.x[0].data(), *plan_, out.data(), 0, &err));
  EXPECT_TRUE(share_->batch_open());
  plan_->vram_ptr[0] = &plan_;
  plan_->peer_ptr[1] = &plan_;
  std::vector<float> untouched = nan_rows(2);
  const std::vector<int> offsets = {0, 1, 2}, tokens = {0, 1}, rows = {0, 1};
  ASSERT_TRUE(share_->cpu_experts_rows(1, activations_.data(), *plan_, offsets.data(), tokens.data(),
                                       rows.data(), untouched.data(), 0, &err));
  EXPECT_FALSE(share_->batch_open());
  EXPECT_EQ(share_->job_count(), 0);
  EXPECT_EQ(share_->tokens_converted(), 0);
  EXPECT_EQ(pooltest::first_difference(untouched, nan_rows(2)), -1);
  EXPECT_FALSE(std::isnan(out[0]));  // the earlier batch was finished first
}

TEST_F(CpuShareTest, ASharePastTheBufferOrTheJobsIsRefused) {
  std::string err;
  misses(2);
  std::vector<float> out = nan_rows(4);
  const std::vector<int> offsets = {0, 2, 4}, rows = {0, 1, 2, 3};
  for (int bad : {64, -1, 1000}) {
    const std::vector<int> tokens = {0, 1, 2, bad};
    EXPECT_FALSE(share_->cpu_experts_rows(1, activations_.data(), *plan_, offsets.data(), tokens.data(),
                                          rows.data(), out.data(), 0, &err));
    EXPECT_EQ(err, "tier: a CPU share larger than 64 tokens or 576 jobs");
    EXPECT_FALSE(share_->batch_open());
    EXPECT_EQ(pooltest::first_difference(out, nan_rows(4)), -1);
  }
  // A token outside 0..63 on an entry that is not the CPU's does not count.
  plan_->vram_ptr[1] = &plan_;
  const std::vector<int> tokens = {0, 1, 2, 64};
  EXPECT_TRUE(share_->cpu_experts_rows(1, activations_.data(), *plan_, offsets.data(), tokens.data(),
                                       rows.data(), out.data(), 0, &err));
  share_->wait();
  // 72 entries of 64 rows need exactly 576 jobs; a 73rd entry is one too many.
  for (int entries : {72, 73}) {
    misses(entries);
    std::vector<int> offs(static_cast<std::size_t>(entries) + 1), toks, outs;
    for (int i = 0; i < entries; ++i) {
      offs[static_cast<std::size_t>(i) + 1] = 64 * (i + 1);
      for (int t = 0; t < 64; ++t) {
        toks.push_back(t);
        outs.push_back(64 * i + t);
      }
    }
    std::vector<float> big = nan_rows(64 * entries);
    const bool ok = share_->cpu_experts_rows(1, activations_.data(), *plan_, offs.data(), toks.data(),
                                             outs.data(), big.data(), 0, &err);
    EXPECT_EQ(ok, entries == 72) << entries;
    if (ok) {
      EXPECT_EQ(share_->job_count(), 576);
      share_->wait();
    } else {
      EXPECT_EQ(err, "tier: a CPU share larger than 64 tokens or 576 jobs");
      EXPECT_EQ(pooltest::first_difference(big, nan_rows(64 * entries)), -1);
    }
  }
  EXPECT_FALSE(share_->cpu_experts_token(2, layer_.x[0].data(), *plan_, out.data(), 0, &err));
  EXPECT_EQ(err, "tier: no CPU layout for layer 2");
}

}  // namespace
}  // namespace trevik::core
