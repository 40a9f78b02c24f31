// The two-card split rules of the GDN mixers and the LM head: the key heads and rows each card
// takes and the bytes the peer's share costs, over a table of geometries and bandwidths.
#include "models/qwen4exp/state/card_split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/mmvq/native_mmvq.h"

namespace q = trevik::models::qwen4exp;
using trevik::pack::DenseTensors;

namespace card_split_cases {
namespace {

constexpr int32_t kQ8_0 = 8, kQ4_K = 12, kQ5_K = 13, kQ6_K = 14;

// Block bytes of the types the tables use, as the formats define them (values per block, bytes).
int64_t block_bytes(int32_t type, int64_t n_in, int64_t n_out) {
  switch (type) {
    case kQ8_0: return n_in / 32 * 34 * n_out;
    case kQ4_K: return n_in / 256 * 144 * n_out;
    case kQ6_K: return n_in / 256 * 210 * n_out;
    default: ADD_FAILURE() << "type " << type; return 0;
  }
}

// The GDN projections of every GDN layer of g, served natively in the given types.
DenseTensors gdn_tensors(const q::ModelGeometry& g, int32_t qkv, int32_t gate, int32_t out) {
  DenseTensors d;
  for (int64_t l = 0; l < g.layers; ++l) {
    if (!q::is_gdn_layer(g, l)) continue;
    const std::string b = "blk." + std::to_string(l) + ".";
    d.entries[b + "attn_qkv.weight"].alt_form = qkv;
    d.entries[b + "attn_gate.weight"].alt_form = gate;
    d.entries[b + "ssm_out.weight"].alt_form = out;
  }
  return d;
}

q::ModelGeometry four_layers() {
  q::ModelGeometry g;  // a = 16, b = 48, S = 128, K = 4, width 2560
  g.layers = 4;        // layers 0-2 GDN, 3 attention
  return g;
}

class CardSplit : public ::testing::Test {
 protected:
  void TearDown() override {
    q::set_gdn_split_declined(false);
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

TEST_F(CardSplit, KeptKeyHeadsByBandwidth) {
  struct Case {
    const char* what;
    int64_t S, b, hidden, K;
    bool shape_ok;  // conv channels and value width as the heads give them
    double b0, bp;
    int32_t kept;
  };
  const Case cases[] = {
      {"equal cards: the peer takes half", 128, 48, 2560, 4, true, 1e12, 1e12, 8},
      {"a peer of a tenth: no split", 128, 48, 2560, 4, true, 1e12, 1e11, 0},
      {"a faster peer: six of eight units", 128, 48, 2560, 4, true, 1e12, 3e12, 4},
      {"the peer never takes every unit", 128, 48, 2560, 4, true, 1e12, 1e15, 2},
      {"a quarter exactly splits", 128, 48, 2560, 4, true, 3e12, 1.0001e12, 12},
      {"S 96: units of 8 heads", 96, 48, 2560, 4, true, 1e12, 1e12, 8},
      {"width not a multiple of 256", 128, 48, 2500, 4, true, 1e12, 1e12, 0},
      {"conv width 1", 128, 48, 2560, 1, true, 1e12, 1e12, 0},
      {"value heads not a multiple of key heads", 128, 40, 2560, 4, true, 1e12, 1e12, 0},
      {"channels that do not follow the heads", 128, 48, 2560, 4, false, 1e12, 1e12, 0},
      {"an unknown peer bandwidth", 128, 48, 2560, 4, true, 1e12, 0, 0},
  };
  for (const Case& c : cases) {
    q::ModelGeometry g;
    g.gdn_state = c.S;
    g.gdn_value_heads = c.b;
    g.hidden = c.hidden;
    g.conv_kernel = c.K;
    g.conv_channels = c.S * (c.b + 2 * g.gdn_groups) + (c.shape_ok ? 0 : c.S);
    g.gdn_value_width = c.b * c.S;
    EXPECT_EQ(q::kept_key_heads_for(g, c.b0, c.bp), c.kept) << c.what;
  }
}

TEST_F(CardSplit, GdnBytesOfBothShares) {
  const q::ModelGeometry g = four_layers();
  const DenseTensors d = gdn_tensors(g, kQ8_0, kQ4_K, kQ6_K);
  // kept 8 of 16 key heads: 8 x 6144 / 16 = 3072 value columns, 8 x 10240 / 16 = 5120 channels.
  const int64_t kept_layer =
      block_bytes(kQ6_K, 3072, 2560) + block_bytes(kQ4_K, 2560, 3072) + block_bytes(kQ8_0, 2560, 5120);
  EXPECT_EQ(q::gdn_kept_bytes_for(d, g, 8), 3 * kept_layer);
  // The peer's 8 key heads: e = 3, eV = 24, H = 5 x 8 x 128, W = 3072; then its state slice, the
  // conv weights, ssm tables and 2 MiB of window rows per layer.
  const int64_t H = 5 * 8 * 128, eV = 24, W = 3072;
  const int64_t small = 4 * (H * 4 + 128 * 128 * eV + 3 * H + 128 + 2562 * eV) + (int64_t{2} << 20);
  const int64_t peer_layer =
      block_bytes(kQ6_K, W, 2560) + block_bytes(kQ4_K, 2560, W) + block_bytes(kQ8_0, 2560, H) + small;
  EXPECT_EQ(q::gdn_split_bytes_for(d, g, 8), 3 * peer_layer);
  // No split, every head kept, a missing projection or a form the products do not take: 0.
  EXPECT_EQ(q::gdn_split_bytes_for(d, g, 0), 0);
  EXPECT_EQ(q::gdn_kept_bytes_for(d, g, 16), 0);
  DenseTensors missing = d;
  missing.entries.erase("blk.2.ssm_out.weight");
  EXPECT_EQ(q::gdn_split_bytes_for(missing, g, 8), 0);
  EXPECT_EQ(q::gdn_kept_bytes_for(missing, g, 8), 0);
  DenseTensors f16 = gdn_tensors(g, 1, kQ4_K, kQ6_K);
  EXPECT_EQ(q::gdn_split_bytes_for(f16, g, 8), 0);
}

TEST_F(CardSplit, GdnSplitWeighsSavingAgainstExperts) {
  const q::ModelGeometry g = four_layers();
  const DenseTensors d = gdn_tensors(g, kQ8_0, kQ4_K, kQ6_K);
  // The peer's slices, the mean over the three GDN layers (all equal here).
  const double P = static_cast<double>(block_bytes(kQ4_K, 2560, 3072) + block_bytes(kQ8_0, 2560, 5120) +
                                       block_bytes(kQ6_K, 3072, 2560));
  const q::GdnSplitGain one = q::gdn_split_gain(d, g, 8, 1e12, 1e12, 1, 0);
  ASSERT_TRUE(one.valid);
  EXPECT_DOUBLE_EQ(one.tokens, 1.0);
  // One token: the whole slice read once at 0.71 of the card's bandwidth, three layers, in ms;
  // the same operations in the same order, so 1e-12 ms (about 1e-11 relative) covers any
  // contraction the compiler makes.
  EXPECT_NEAR(one.saved_ms, P / (0.71 * 1e12) * 3 * 1000.0, 1e-12);
  const q::GdnSplitGain wide = q::gdn_split_gain(d, g, 8, 1e12, 1e12, 16, 2'000'000'000);
  EXPECT_DOUBLE_EQ(wide.tokens, 6.0);
  EXPECT_LT(wide.saved_ms, 0.0);  // five more tokens on the peer cost more than the one saved read
  EXPECT_NEAR(wide.cost_ms, 0.526, 1e-12);
  EXPECT_FALSE(q::gdn_split_gain(d, g, 0, 1e12, 1e12, 1, 0).valid);
  q::ModelGeometry attention_only = g;
  attention_only.layers = 0;
  EXPECT_FALSE(q::gdn_split_gain(d, attention_only, 8, 1e12, 1e12, 1, 0).valid);
}

TEST_F(CardSplit, TheDeviceFormsReadTheCardsAndRememberARefusal) {
  trevik::hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  const q::ModelGeometry g = four_layers();
  const DenseTensors d = gdn_tensors(g, kQ8_0, kQ4_K, kQ6_K);
  ASSERT_GT(q::device_memory_bandwidth(1), 0.0);
  EXPECT_EQ(q::kept_key_heads(g, 0, 1), 8);
  EXPECT_EQ(q::kept_key_heads(g, 0, 0), 0);
  EXPECT_EQ(q::kept_key_heads(g, 0, -1), 0);
  EXPECT_EQ(q::gdn_split_bytes(d, g, 0, 1), q::gdn_split_bytes_for(d, g, 8));
  EXPECT_EQ(q::gdn_kept_bytes(d, g, 0, 1), q::gdn_kept_bytes_for(d, g, 8));
  EXPECT_EQ(q::gdn_split_bytes(d, g, 1, 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(q::gdn_split_worth(d, g, 0, 1, 1, 0));
  EXPECT_FALSE(q::gdn_split_worth(d, g, 0, 1, 1, 50'000'000'000));  // 13 ms of misses
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("GDN mixer split by key head: saves "), std::string::npos) << err;
  EXPECT_NE(err.find("-token window, costs 13.15 (50.00 GB of experts off the peer, read as decode misses) -> "
                     "whole on CUDA0"),
            std::string::npos)
      << err;
  EXPECT_TRUE(q::gdn_split_declined());
  EXPECT_EQ(q::gdn_split_bytes(d, g, 0, 1), 0);
  EXPECT_EQ(q::gdn_kept_bytes(d, g, 0, 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(q::gdn_split_worth(d, g, 0, 0, 1, 0));  // the same card: no weighing, no line
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(q::gdn_split_declined());
}

TEST_F(CardSplit, ScreenedHeadRows) {
  EXPECT_EQ(q::screened_split_rows_for(151936, 1e12, 5e11), 104448);  // the peer screens 47488
  EXPECT_EQ(q::screened_split_rows_for(151936, 1e12, 1e12), 0);       // the main card must be faster
  EXPECT_EQ(q::screened_split_rows_for(151936, 0, 5e11), 0);
  // A peer so slow that it would get fewer than 4096 rows.
  EXPECT_EQ(q::screened_split_rows_for(151936, 1e12, 2e10), 0);
  EXPECT_EQ(q::screened_split_rows_for(8192, 1e12, 5e11), 0);  // a small head: the peer is under 4096
  EXPECT_TRUE(q::screened_split_ok_for(kQ8_0, 151936, 2560, 4, 1e12, 5e11));
  EXPECT_TRUE(q::screened_split_ok_for(kQ8_0, 151936, 2048, 12, 1e12, 5e11));  // screened with 8 columns
  EXPECT_FALSE(q::screened_split_ok_for(kQ6_K, 151936, 2560, 4, 1e12, 5e11));
  EXPECT_FALSE(q::screened_split_ok_for(kQ8_0, 151936, 4096, 4, 1e12, 5e11));
}

TEST_F(CardSplit, PlainHeadRows) {
  // Row bytes 2720 (2560 wide Q8_0): tp = 2720 / 5e11 + 0.96 ns, t0 = 2720 / 1e12, x = 0.6787.
  const double tp = 2720 / 5e11 + 9.6e-10, t0 = 2720 / 1e12;
  const int64_t want = static_cast<int64_t>(248320 * (tp / (t0 + tp))) / 256 * 256;
  EXPECT_EQ(q::plain_split_rows_for(2720, kQ8_0, 248320, 2560, 4, 1e12, 5e11), want);
  EXPECT_EQ(want % 256, 0);
  EXPECT_GT(want, 248320 / 2);
  EXPECT_EQ(q::plain_split_rows_for(2720, kQ6_K, 248320, 2560, 4, 1e12, 5e11), 0);  // never splits
  EXPECT_EQ(q::plain_split_rows_for(2720, kQ8_0, 248320, 2560, 4, 1e12, 2e11), 0);  // over 75 %
  EXPECT_EQ(q::plain_split_rows_for(2720, kQ8_0, 300, 2560, 4, 1e12, 5e11), 0);     // under 256 rows
  EXPECT_EQ(q::plain_split_rows_for(0, kQ8_0, 248320, 2560, 4, 1e12, 5e11), 0);
  // A Q5_K head splits only where its kernel takes the width and the columns (at most 8).
  ASSERT_TRUE(trevik::kernels::q5k_head_supported(2560, 4));
  ASSERT_FALSE(trevik::kernels::q5k_head_supported(2560, 9));
  EXPECT_GT(q::plain_split_rows_for(1760, kQ5_K, 248320, 2560, 4, 1e12, 5e11), 0);
  EXPECT_EQ(q::plain_split_rows_for(1760, kQ5_K, 248320, 2560, 9, 1e12, 5e11), 0);
}

TEST_F(CardSplit, HeadSplitBytes) {
  // Screened: the column buffer, the screen scratch and the peer's rows with their 4 output floats.
  const int64_t screened = q::head_split_bytes_for(2720, kQ8_0, 151936, 2560, 4, 1e12, 5e11);
  EXPECT_EQ(screened, static_cast<int64_t>(trevik::kernels::q80p_rows_bytes(2560, 4)) + 32844 +
                          (151936 - 104448) * (2720 + 16));
  // Plain (a Q4_K head): a q8_1 input of 4 columns and the peer's rows.
  const int32_t r = q::plain_split_rows_for(1440, kQ4_K, 151936, 2560, 4, 1e12, 5e11);
  ASSERT_GT(r, 0);
  EXPECT_EQ(q::head_split_bytes_for(1440, kQ4_K, 151936, 2560, 4, 1e12, 5e11),
            static_cast<int64_t>(trevik::kernels::native_q8_1_bytes(2560, 4)) + (1440 + 16) * (151936 - r));
  EXPECT_EQ(q::head_split_bytes_for(2100, kQ6_K, 151936, 2560, 4, 1e12, 5e11), 0);
  trevik::hostcuda::configure_cards("5090,4090");
  trevik::platform::reset_device_caches();
  EXPECT_EQ(q::head_split_bytes(2720, kQ8_0, 151936, 2560, 4, 0, -1), 0);
  EXPECT_EQ(q::head_split_bytes(2720, kQ8_0, 151936, 2560, 4, 1, 1), 0);
  EXPECT_EQ(q::head_split_bytes(2720, kQ8_0, 151936, 2560, 4, 0, 1),
            q::head_split_bytes_for(2720, kQ8_0, 151936, 2560, 4, q::device_memory_bandwidth(0),
                                    q::device_memory_bandwidth(1)));
}

}  // namespace
}  // namespace card_split_cases
