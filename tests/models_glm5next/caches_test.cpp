// The glm5next session caches: their sizes and accessors, failed allocations, the order of the
// recurrent regions, the pooled rows a prefix holds, and the reset of a sequence.
#include "models/glm5next/caches.h"

#include <gtest/gtest.h>

#include "glm5next_fixture.h"
#include "models/glm5next/pack.h"

namespace trevik::test {
namespace {

using models::glm5next::CacheGeometry;
using models::glm5next::GlmCaches;

// The built pack's shape: 2 KDA and 2 MLA main layers, 8 heads of 16, conv 4, latent 512,
// indexer keys of 16 pooled by 4, one next-n block.
CacheGeometry tiny(int32_t pool_ratio = 4, int32_t nextn = 1) {
  models::glm5next::GlmGeometry g;
  g.block_count = 5;
  g.nextn_predict_layers = nextn;
  g.layer_kinds = {0, 1, 0, 1, 1};
  g.head_count = 8;
  g.kda_head_dim = 16;
  g.conv_kernel = 4;
  g.kv_lora_rank = 512;
  g.indexer_key_length = 16;
  g.indexer_kpool = pool_ratio;
  return CacheGeometry::from_geometry(g);
}

TEST_F(GlmTest, CacheSizesAndAccessors) {
  const CacheGeometry g = tiny();
  EXPECT_EQ(g.kda_layers, 2);
  EXPECT_EQ(g.mla_layers, 2);
  EXPECT_EQ(g.indexed_layers, 2);
  EXPECT_EQ(g.state_floats, 4096);
  EXPECT_EQ(g.conv_floats, 2304);
  EXPECT_EQ(g.latent_floats, 1024);
  EXPECT_EQ(g.drafter_latent_floats, 512);
  EXPECT_EQ(g.pooled_floats, 32);
  EXPECT_EQ(g.pending_floats, 192);
  EXPECT_EQ(g.session_bytes(100, 0), 0u);
  EXPECT_EQ(g.session_bytes(100, 2), 2 * 4 * (25 * 32 + 100 * 1536 + 192 + 2304 + 4096u));
  GlmCaches c;
  std::string error;
  ASSERT_TRUE(c.allocate(g, 100, 2, error)) << error;
  // Pools of 25 rows; per (sequence, layer) blocks of 2048 state, 1152 conv, 51200 latent,
  // 400 pooled and 96 pending floats.
  EXPECT_EQ(c.total_bytes(), 4u * 2 * (2 * 2048 + 2 * 1152 + 2 * 51200 + 51200 + 2 * 400 + 2 * 96));
  EXPECT_EQ(c.total_bytes(), g.session_bytes(100, 2));
  EXPECT_EQ(c.kda_state(1, 1) - c.kda_state(0, 0), 3 * 2048);
  EXPECT_EQ(c.kda_conv(1, 0) - c.kda_conv(0, 0), 2 * 1152);
  EXPECT_EQ(c.mla_latent(0, 1) - c.mla_latent(0, 0), 51200);
  EXPECT_EQ(c.drafter_latent(1, 0) - c.drafter_latent(0, 0), 51200);
  EXPECT_EQ(c.pooled_keys(1, 1) - c.pooled_keys(0, 0), 3 * 400);
  EXPECT_EQ(c.pending_rows(1, 0) - c.pending_rows(0, 0), 2 * 96);
  // The states and conv windows start at zero.
  const std::vector<uint8_t> zeros(2 * 2 * 2048 * 4, 0);
  EXPECT_EQ(device_bytes(c.kda_state(0, 0), zeros.size()), zeros);
  // A context shorter than a pool still keeps one pooled row; a pool ratio of 1 keeps no
  // pending rows and no drafter latent without next-n blocks.
  GlmCaches d;
  ASSERT_TRUE(d.allocate(tiny(4, 0), 3, 1, error)) << error;
  EXPECT_EQ(d.pooled_keys(0, 1) - d.pooled_keys(0, 0), 16);
  EXPECT_EQ(d.drafter_latent(0, 0), nullptr);
  ASSERT_TRUE(d.allocate(tiny(1), 8, 1, error)) << error;
  EXPECT_EQ(d.pending_rows(0, 0), nullptr);
  EXPECT_EQ(d.state_regions(0).size(), 2u);
  EXPECT_EQ(d.total_bytes(), 4u * (2 * 2048 + 2 * 1152 + 3 * 512 * 8 + 2 * 16 * 8));
}

TEST_F(GlmTest, CacheRefusalsAndFailedAllocations) {
  GlmCaches c;
  std::string error;
  for (const auto& [context, n, geometry] : std::vector<std::tuple<uint64_t, int32_t, CacheGeometry>>{
           {0, 1, tiny()}, {16, 0, tiny()}, {16, 1, CacheGeometry{}}}) {
    EXPECT_FALSE(c.allocate(geometry, context, n, error));
    EXPECT_EQ(error, "glm5next: cache alloc with an empty geometry");
  }
  const size_t before = card_used(0);
  const char* names[] = {
      "KDA state", "KDA conv", "MLA latent", "drafter latent", "indexer pooled keys", "indexer pending rows"};
  for (int nth = 1; nth <= 6; ++nth) {
    hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, nth);
    EXPECT_FALSE(c.allocate(tiny(), 64, 1, error));
    EXPECT_EQ(error, std::string("out of device memory for the ") + names[nth - 1] + " cache");
    hostcuda::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(c.kda_state(0, 0), nullptr);
    EXPECT_EQ(c.mla_latent(0, 0), nullptr);
    EXPECT_EQ(c.total_bytes(), 0u);
    EXPECT_EQ(c.context(), 0u);
    EXPECT_EQ(card_used(0), before) << nth;
  }
}

TEST_F(GlmTest, CacheRegionsAndReset) {
  GlmCaches c;
  std::string error;
  ASSERT_TRUE(c.allocate(tiny(), 64, 2, error)) << error;
  const auto regions = c.state_regions(1);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].first, c.kda_state(1, 0));
  EXPECT_EQ(regions[0].second, 2 * 2048);
  EXPECT_EQ(regions[1].first, c.kda_conv(1, 0));
  EXPECT_EQ(regions[1].second, 2 * 1152);
  EXPECT_EQ(regions[2].first, c.pending_rows(1, 0));
  EXPECT_EQ(regions[2].second, 2 * 96);
  EXPECT_TRUE(c.state_regions(2).empty());
  EXPECT_TRUE(c.state_regions(-1).empty());
  // A reset of sequence 1 zeroes its states and conv windows only.
  const std::vector<float> ones(2 * (2 * 2048 + 2 * 1152), 1.0f);
  ASSERT_EQ(cudaMemcpy(c.kda_state(0, 0), ones.data(), 2 * 2 * 2048 * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(c.kda_conv(0, 0), ones.data(), 2 * 2 * 1152 * 4, cudaMemcpyHostToDevice), cudaSuccess);
  testing::internal::CaptureStderr();
  c.reset_sequence(1, nullptr);
  c.reset_sequence(2, nullptr);
  c.reset_sequence(-1, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto floats = [](const float* p, size_t n) {
    std::vector<float> out(n);
    cudaMemcpy(out.data(), p, n * 4, cudaMemcpyDeviceToHost);
    return out;
  };
  EXPECT_EQ(floats(c.kda_state(0, 0), 2 * 2048), std::vector<float>(2 * 2048, 1.0f));
  EXPECT_EQ(floats(c.kda_state(1, 0), 2 * 2048), std::vector<float>(2 * 2048, 0.0f));
  EXPECT_EQ(floats(c.kda_conv(0, 0), 2 * 1152), std::vector<float>(2 * 1152, 1.0f));
  EXPECT_EQ(floats(c.kda_conv(1, 0), 2 * 1152), std::vector<float>(2 * 1152, 0.0f));
  c.release();
  EXPECT_EQ(c.kda_state(0, 0), nullptr);
  EXPECT_EQ(c.sequences(), 0);
  c.reset_sequence(0, nullptr);  // nothing held: nothing to do
}

TEST(GlmCacheRules, PooledBlocksHeldAndPartials) {
  using models::glm5next::pooled_blocks_held;
  struct Case {
    uint64_t context;
    int64_t n;
    int32_t ratio;
    int64_t held;
  };
  for (const Case& c :
       {Case{64, 0, 4, 1}, Case{64, 3, 4, 1}, Case{64, 4, 4, 2}, Case{64, 63, 4, 16}, Case{64, 64, 4, 16},
        Case{3, 10, 4, 1}, Case{64, 5, 0, 1}, Case{64, 5, -2, 1}, Case{64, 5, 1, 6}})
    EXPECT_EQ(pooled_blocks_held(c.context, c.n, c.ratio), c.held)
        << c.context << " " << c.n << " " << c.ratio;
  EXPECT_EQ(models::glm5next::mla_partial_floats(3, 8, 65), 2 * 3 * 8 * 514);
  EXPECT_EQ(models::glm5next::mla_partial_floats(3, 8, 64), 3 * 8 * 514);
}

}  // namespace
}  // namespace trevik::test
