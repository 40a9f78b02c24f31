// Conversation snapshots of attention layers: bit-exact save and load over the formats and the
// layouts (whole, streamed, ring, shared pool, chunks that end inside a block), the unchanged
// prefix, the host bytes a save takes, and the refusals.
#include "models/qwen4exp/state/qsa_snapshot.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/qsa_setup.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;

class QsaSnapshotTest : public testing::Test {
 protected:
  void SetUp() override { q4::reset_native_settings_for_tests(); }
  void TearDown() override {
    for (auto& l : layers_) l.release();
    for (void* r : regions_) cudaFree(r);
    for (auto* a : shared_) delete a;
    q4::reset_native_settings_for_tests();
    q4::set_kv_stream_floor_cells_for_tests(0);
  }
  // Sets up `count` layers of `cells` (in one shared range when `shared`), filled with noise.
  void make(int64_t cells, int count, bool shared = false, int64_t ring = 0) {
    q4::SharedKvRange ctx;
    ctx.layers = count;
    if (shared) q4::set_shared_kv_range(&ctx);
    for (auto& l : layers_) l.release();
    layers_.assign(static_cast<size_t>(count), q4::QsaLayerState{});
    for (int i = 0; i < count; ++i) {
      void* region = nullptr;
      ASSERT_EQ(cudaMalloc(&region, q4::qsa_layer_bytes(g_, cells, i == 0, ring)), cudaSuccess);
      regions_.push_back(region);
      ASSERT_NE(q4::qsa_layer_setup(g_, cells, region, layers_[static_cast<size_t>(i)],
                                    i == 0 ? nullptr : &layers_[0], ring),
                0u);
    }
    q4::set_shared_kv_range(nullptr);
    if (ctx.arena) shared_.push_back(ctx.arena);
    if (q4::defer_backing()) return;  // nothing backed to write into
    for (int i = 0; i < count; ++i) noise(layers_[static_cast<size_t>(i)], static_cast<uint32_t>(i + 1));
  }
  // Every byte a snapshot reads: the planes (host copy when not whole) and the pooled rows.
  void noise(q4::QsaLayerState& l, uint32_t seed) {
    const bool host = l.mode != q4::kKvWhole;
    for (const q4::KvPlane& p : q4::kv_planes(l, g_)) {
      auto* plane = static_cast<uint8_t*>(host ? l.host_planes.*p.host : l.*p.device);
      const uint64_t pitch = host ? p.block_bytes : p.block_bytes * static_cast<uint64_t>(l.pool_stride);
      for (int64_t b = 0; b < l.blocks; ++b)
        fill(plane + static_cast<uint64_t>(b) * pitch, p.block_bytes, seed++ * 7919);
    }
    for (int64_t r = 0; r < l.pooled_rows; ++r)
      fill(reinterpret_cast<uint8_t*>(l.pooled_keys) + static_cast<uint64_t>(r * l.pooled_stride) * 4,
           static_cast<uint64_t>(g_.idx_dim) * 4, seed++ * 104729);
  }
  static void fill(uint8_t* p, uint64_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed | 1;
    for (auto& b : v) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    ASSERT_EQ(cudaMemcpy(p, v.data(), n, cudaMemcpyDefault), cudaSuccess);
  }
  static std::vector<uint8_t> all_of(const core::ConversationBuffer& b) {
    std::vector<uint8_t> v(b.size());
    EXPECT_TRUE(b.read(v.data(), 0, v.size()));
    return v;
  }
  static uint64_t storage(const core::KvCells& r) {
    uint64_t t = 0;
    for (const auto& p : r.parts) t += p.storage_bytes();
    return t;
  }
  // Save layer a, load into layer b, save b: both records equal part for part.
  void round_trip(q4::QsaLayerState& a, q4::QsaLayerState& b, int64_t n, bool pooled, const char* what) {
    core::KvCells ra, rb;
    std::string error;
    const uint64_t want = q4::QsaLayerState::snapshot_bytes(a, g_, n, pooled);
    ASSERT_TRUE(q4::QsaLayerState::save_snapshot(ra, a, g_, n, pooled, error)) << what << ": " << error;
    EXPECT_EQ(storage(ra), want) << what;
    ASSERT_TRUE(q4::QsaLayerState::load_snapshot(ra, b, g_, n, pooled, error)) << what << ": " << error;
    ASSERT_TRUE(q4::QsaLayerState::save_snapshot(rb, b, g_, n, pooled, error)) << what << ": " << error;
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(all_of(ra.parts[i]), all_of(rb.parts[i])) << what << " part " << i;
    EXPECT_GT(ra.parts[0].size(), 0u);
  }
  q4::StateGeometry g_;
  std::vector<q4::QsaLayerState> layers_;
  std::vector<void*> regions_;
  std::vector<q4::KvArena*> shared_;
};

TEST_F(QsaSnapshotTest, DescriptorsCountCellsAndPooledRows) {
  make(64, 1);
  q4::SnapshotDescriptor d;
  std::string error;
  ASSERT_TRUE(q4::QsaLayerState::describe(layers_[0], g_, 5, true, d, error)) << error;
  EXPECT_EQ(d.cells, 8u);
  EXPECT_EQ(d.pooled_rows, 2u);
  EXPECT_EQ(d.k_bytes, 8u * 2 * 512);
  EXPECT_EQ(d.pooled_bytes, 2u * 512);
  ASSERT_TRUE(q4::QsaLayerState::describe(layers_[0], g_, 0, true, d, error));
  EXPECT_EQ(d.pooled_rows, 0u);
  EXPECT_FALSE(q4::QsaLayerState::describe(layers_[0], g_, 65, true, d, error));
  EXPECT_EQ(error, "conversation snapshot: invalid K/V extent");
  q4::StateGeometry bad = g_;
  bad.kv_heads = 0;
  EXPECT_FALSE(q4::QsaLayerState::describe(layers_[0], bad, 5, true, d, error));
  EXPECT_EQ(error, "conversation snapshot: invalid K/V geometry");
  q4::QsaLayerState mixed = layers_[0];
  mixed.is_k8v5 = 1;
  mixed.is_int8 = 1;
  EXPECT_FALSE(q4::QsaLayerState::describe(mixed, g_, 5, true, d, error));
  EXPECT_EQ(error, "conversation snapshot: K8V5 requires an identity layout and distinct format flags");
}

TEST_F(QsaSnapshotTest, RoundTripsEveryFormat) {
  for (const char* kv : {"fp16", "int8", "q4_0", "nvfp4", "k8v4", "k8v5"}) {
    q4::set_kv_format(kv);
    make(64, 2);
    round_trip(layers_[0], layers_[1], 37, true, kv);
    for (auto& l : layers_) l.release();
  }
}

TEST_F(QsaSnapshotTest, RoundTripsStreamedRingAndSharedLayers) {
  q4::set_kv_format("int8");
  q4::set_kv_stream_floor_cells_for_tests(64);
  q4::set_kv_resident(1);
  make(256, 2);  // streamed: the snapshot reads the pinned copy, all 256 cells
  ASSERT_EQ(layers_[0].mode, q4::kKvStreamed);
  round_trip(layers_[0], layers_[1], 250, true, "streamed");
  for (auto& l : layers_) l.release();
  make(256, 2, false, 40);  // draft rings keep no pooled keys
  ASSERT_EQ(layers_[0].mode, q4::kKvRing);
  round_trip(layers_[0], layers_[1], 200, false, "ring");
  // The ring of the loaded layer holds the newest blocks again: block 49 in slot 49 mod 10.
  std::vector<uint8_t> slot(2048), host(2048);
  cudaMemcpy(slot.data(), static_cast<uint8_t*>(layers_[1].k_int8) + 9 * 2048, 2048, cudaMemcpyDefault);
  cudaMemcpy(host.data(), static_cast<uint8_t*>(layers_[0].host_planes.k8) + 49 * 2048, 2048,
             cudaMemcpyDefault);
  EXPECT_EQ(slot, host);
  for (auto& l : layers_) l.release();
  q4::set_kv_resident(0);
  q4::set_elastic_step(4096);
  make(1024, 2, true);  // one shared pool: block rows two layers wide
  ASSERT_EQ(layers_[1].pool_stride, 4);
  round_trip(layers_[0], layers_[1], 1021, true, "shared");
}

TEST_F(QsaSnapshotTest, ChunksThatEndInsideABlock) {
  // 16 K/V heads of K8V5 make 17,408-byte blocks; a 4096-cell K stream (17.8 MB) crosses its
  // first 16 MiB chunk inside block 963, in a shared pool whose block rows are two layers wide.
  g_.kv_heads = 16;
  q4::set_kv_format("k8v5");
  q4::set_elastic_step(4096);
  make(4096, 2, true);
  ASSERT_EQ(layers_[0].pool_stride, 2);
  round_trip(layers_[0], layers_[1], 4096, false, "k8v5 shared");
}

TEST_F(QsaSnapshotTest, UnchangedPrefixIsNotCopiedAgain) {
  q4::set_kv_format("int8");
  make(64, 1);
  q4::QsaLayerState& l = layers_[0];
  core::KvCells r;
  std::string error;
  ASSERT_TRUE(q4::QsaLayerState::save_snapshot(r, l, g_, 20, true, error)) << error;
  const auto k_before = all_of(r.parts[0]);
  const auto pooled_before = all_of(r.parts[4]);
  noise(l, 99);  // the conversation moved on: every byte differs now
  uint64_t reused = 0;
  ASSERT_TRUE(q4::QsaLayerState::save_snapshot(r, l, g_, 40, true, error, 7, &reused)) << error;
  // 7 unchanged cells reuse one block (4 cells) of each K/V stream and 4 x idx_dim pooled bytes.
  const uint64_t k_block = 2 * 256 * 4, s_block = 2 * 4 * 4 * 2;
  EXPECT_EQ(reused, 2 * k_block + 2 * s_block + 4 * 128);
  const auto k_after = all_of(r.parts[0]);
  ASSERT_EQ(k_after.size(), 40u * 512);
  EXPECT_TRUE(std::equal(k_after.begin(), k_after.begin() + k_block, k_before.begin()));
  std::vector<uint8_t> plane(40 * 512);
  cudaMemcpy(plane.data(), l.k_int8, plane.size(), cudaMemcpyDefault);
  EXPECT_TRUE(std::equal(k_after.begin() + k_block, k_after.end(), plane.begin() + k_block));
  EXPECT_FALSE(std::equal(k_after.begin(), k_after.begin() + k_block, plane.begin()));
  const auto pooled_after = all_of(r.parts[4]);
  EXPECT_TRUE(std::equal(pooled_after.begin(), pooled_after.begin() + 512, pooled_before.begin()));
  // Refusals.
  EXPECT_FALSE(q4::QsaLayerState::save_snapshot(r, l, g_, 40, true, error, 41));
  EXPECT_EQ(error, "conversation snapshot: invalid unchanged prefix");
  core::KvCells fresh;
  EXPECT_FALSE(q4::QsaLayerState::save_snapshot(fresh, l, g_, 40, true, error, 4));
  EXPECT_EQ(error, "conversation snapshot: invalid unchanged prefix");
  fresh.cells = 8;
  EXPECT_FALSE(q4::QsaLayerState::save_snapshot(fresh, l, g_, 40, true, error, 4));
  EXPECT_EQ(error, "conversation snapshot: missing reusable prefix");
}

TEST_F(QsaSnapshotTest, LoadRefusals) {
  q4::set_kv_format("int8");
  make(64, 1);
  core::KvCells r;
  std::string error;
  ASSERT_TRUE(q4::QsaLayerState::save_snapshot(r, layers_[0], g_, 40, true, error)) << error;
  q4::set_kv_format("fp16");
  q4::QsaLayerState fp16;
  void* region = nullptr;
  cudaMalloc(&region, q4::qsa_layer_bytes(g_, 64, true, 0));
  regions_.push_back(region);
  ASSERT_NE(q4::qsa_layer_setup(g_, 64, region, fp16, nullptr, 0), 0u);
  EXPECT_FALSE(q4::QsaLayerState::load_snapshot(r, fp16, g_, 40, true, error));
  EXPECT_EQ(error, "conversation snapshot: incompatible K/V geometry");
  fp16.release();
  q4::StateGeometry wide = g_;
  wide.head_dim = 128;
  EXPECT_FALSE(q4::QsaLayerState::load_snapshot(r, layers_[0], wide, 40, true, error));
  EXPECT_EQ(error, "conversation snapshot: incompatible K/V geometry");
  core::KvCells cut;
  ASSERT_TRUE(q4::QsaLayerState::save_snapshot(cut, layers_[0], g_, 40, true, error));
  cut.parts[1].resize(100);
  EXPECT_FALSE(q4::QsaLayerState::load_snapshot(cut, layers_[0], g_, 40, true, error));
  EXPECT_EQ(error, "conversation snapshot: invalid K/V payload size");
  // A layer backed for fewer cells than the snapshot.
  q4::set_kv_format("fp16");
  q4::set_elastic_step(2048);
  q4::set_defer_backing(true);
  make(4096, 1);
  EXPECT_EQ(layers_[0].own_arena->cells_backed, 0);
  core::KvCells big;
  EXPECT_FALSE(q4::QsaLayerState::save_snapshot(big, layers_[0], g_, 10, true, error));
  EXPECT_EQ(error, "conversation snapshot: 12 cells to copy, 0 backed");
}

}  // namespace
}  // namespace trevik::test
