// The prompt path's chunk sizing rules: the ring's slot count and cap, the peer share's tokens
// and the CPU share's clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"

namespace qwen4exp_chunk_sizes_test {

namespace q = trevik::models::qwen4exp;

// The ring threshold and cap at their defaults for a test, restored afterwards.
struct Defaults {
  // The members take the values in force before the constructor body sets the defaults, because
  // member initialisers run first. That order is what lets the destructor put back the earlier
  // settings.
  int64_t threshold = q::prompt_ring_threshold();
  int32_t cap = q::prompt_ring_cap();
  Defaults() {
    q::set_prompt_ring_threshold(2048);
    q::set_prompt_ring_cap(384);
  }
  ~Defaults() {
    q::set_prompt_ring_threshold(threshold);
    q::set_prompt_ring_cap(cap);
  }
};

TEST(ChunkSizes, RingSlotsPerChunk) {
  Defaults defaults;
  struct Case {
    int64_t tokens;
    bool fused_cover_all;
    int32_t slots;
  };
  // Below the threshold of 2048 these counts follow 32 + 2 x floor(tokens / 32): 2047 tokens give
  // 32 + 2 x 63 = 158. From 2048 on they are fixed steps, 256 and then 384 at 16384 tokens, unless
  // the flag holds the count at 256.
  const Case cases[] = {{31, false, 32},     {32, false, 34},     {64, false, 36},      {2047, false, 158},
                        {2048, false, 256},  {16383, false, 256}, {16384, false, 384},  {16384, true, 256},
                        {100000, false, 384}, {0, false, 32}};
  for (const Case& c : cases) EXPECT_EQ(c.slots, q::prompt_ring_slots(c.tokens, c.fused_cover_all)) << c.tokens;
  q::set_prompt_ring_cap(100);
  EXPECT_EQ(100, q::prompt_ring_slots(2047, false)) << "the cap bounds the count";
  EXPECT_EQ(100, q::prompt_ring_slots(16384, false));
  // The step to 256 moves with the threshold, so 4096 tokens now fall below it and get 160, where
  // the growth has levelled off.
  q::set_prompt_ring_threshold(6144);
  q::set_prompt_ring_cap(384);
  EXPECT_EQ(160, q::prompt_ring_slots(4096, false)) << "below the raised threshold";
  EXPECT_EQ(256, q::prompt_ring_slots(6144, false));
}

TEST(ChunkSizes, RingCapClamp) {
  Defaults defaults;
  // The accepted range is 33 to 384, and a value outside it moves to the nearer end.
  for (auto [asked, cap] : {std::pair<int32_t, int32_t>{1000, 384}, {0, 33}, {33, 33}, {34, 34}, {-5, 33}}) {
    q::set_prompt_ring_cap(asked);
    EXPECT_EQ(cap, q::prompt_ring_cap()) << asked;
  }
}

TEST(ChunkSizes, PeerShareTokens) {
  Defaults defaults;
  EXPECT_EQ(2047, q::peer_share_tokens_for(4096, false, 12));
  EXPECT_EQ(767, q::peer_share_tokens_for(4096, true, 8)) << "NVFP4 on a compute capability 8.9 peer";
  EXPECT_EQ(2047, q::peer_share_tokens_for(4096, true, 12));
  EXPECT_EQ(2047, q::peer_share_tokens_for(4096, true, -1)) << "a failed query keeps the wide cap";
  EXPECT_EQ(100, q::peer_share_tokens_for(100, true, 8));
  q::set_prompt_ring_threshold(6144);
  // The share stops at 2559 here, not at 6143, one under the threshold, so a second bound applies.
  EXPECT_EQ(2559, q::peer_share_tokens_for(8192, false, 12));
}

TEST(ChunkSizes, CpuShareClamp) {
  EXPECT_EQ(1.0, q::clamp_cpu_share(1.5));
  EXPECT_EQ(0.0, q::clamp_cpu_share(-0.2));
  EXPECT_EQ(0.25, q::clamp_cpu_share(0.25));
  EXPECT_EQ(0.0, q::clamp_cpu_share(std::numeric_limits<double>::quiet_NaN())) << "NaN takes nothing";
}

}  // namespace qwen4exp_chunk_sizes_test
