/*
 * Fills a DsModel by hand, with no pack read, and checks what the expert tier is given from it.
 * sixty_one sets the layers, cards and request; tier_spec turns them into one spec per card of a
 * split, or one spec for the whole model. The spec's callbacks write back into that same model,
 * into its host buffers and its cards_ready, so the tests call them and then look at the model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/deepseek41/model.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
namespace {

// The stride is the blob size rounded up to a common multiple of both types' block bytes. Q8_0
// blocks take 34 bytes and Q5_K blocks 176, so the step is 2992: 1 byte gives 2992, 2993 gives
// 5984. With Q8_0 for both the step is 34, and 35 gives 68. An empty blob keeps stride 0.
TEST(Ds41Tier, ExpertBlobStride) {
  const struct {
    uint32_t gate, down;
    int64_t blob;
    uint64_t stride;
  } cases[] = {
      {8, 13, 2992, 2992}, {8, 13, 1, 2992}, {8, 13, 2993, 5984}, {8, 13, 4177920, 1397 * 2992},
      {8, 8, 4177920, 4177920}, {8, 8, 35, 68}, {14, 12, 420, 5040}, {8, 13, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expert_blob_stride(LayerExperts{c.gate, c.down, 0, c.blob}), c.stride) << c.gate << " " << c.blob;
}

// A 61-layer model of Q8_0 gate/up and Q5_K down experts, split at `cut` (0: not split).
void sixty_one(DsModel& m, int32_t cut) {
  m.pack.layers = 61;
  m.pack.width = 5120;
  m.pack.experts = 384;
  m.pack.experts_used = 6;
  m.pack.expert_ffn = 256;
  // Appends without clearing, so the model must be a fresh one. Offset, blob size and clamp all
  // differ by layer, which lets a test tell which model layer an entry came from.
  for (int32_t l = 0; l < 61; ++l) {
    m.pack.layer_experts.push_back(LayerExperts{8, 13, static_cast<uint64_t>(l) << 30, 1000 + l});
    m.pack.swiglu_clamp_exp.push_back(static_cast<float>(l) + 0.5f);
  }
  m.pack_path = "/x/model.trevik";
  m.pack_fd2 = 7;
  m.cut = cut;
  m.main_device = 0;
  m.second_device = cut > 0 ? 1 : -1;
  m.cards.cards.resize(2);
  m.cards.cards[1].cuda = 1;
  m.request.pool_workers = 1;
  m.request.expert_profile = "/p/deepseek41-61x384.prof";
  m.request.vram_reserve_mib = 512;
  m.request.vram_reserve_set = true;
}

TEST(Ds41Tier, SpecsOfASplitModel) {
  DsModel m;
  sixty_one(m, 20);
  const core::ExpertTierSpec a = m.tier_spec(0);
  const core::ExpertTierSpec b = m.tier_spec(1);
  EXPECT_EQ(a.tag, "trevik deepseek41");
  EXPECT_EQ(a.name, "deepseek41");
  EXPECT_EQ(a.layers, 20);
  EXPECT_EQ(b.layers, 41);
  ASSERT_EQ(a.layer_entries.size(), 20u);
  ASSERT_EQ(b.layer_entries.size(), 41u);
  EXPECT_EQ(a.layer_entries[19].offset, uint64_t{19} << 30);
  // Entries count from the card's own first layer: entry 0 here is model layer 20, with blob 1000
  // + 20, and entry 40 is layer 60, with clamp 60.5.
  EXPECT_EQ(b.layer_entries[0].offset, uint64_t{20} << 30);
  EXPECT_EQ(b.layer_entries[0].blob_bytes, 1020u);
  EXPECT_EQ(b.layer_entries[0].gate_type, 8);
  EXPECT_EQ(b.layer_entries[0].down_type, 13);
  EXPECT_FLOAT_EQ(b.layer_entries[40].swiglu_limit, 60.5f);
  // A stride, not a raw size: the blobs of 1000 to 1019 bytes all round up to 2992.
  EXPECT_EQ(a.largest_blob, 2992u);
  EXPECT_EQ(b.first_layer, 20);
  EXPECT_EQ(b.model_layers, 61);
  EXPECT_EQ(a.first_layer, 0);
  // One card each, and one CPU pool for both, made once.
  ASSERT_EQ(a.gpus.cards.size(), 1u);
  EXPECT_EQ(a.gpus.cards[0].cuda, 0);
  EXPECT_EQ(b.gpus.cards[0].cuda, 1);
  ASSERT_NE(a.pool, nullptr);
  EXPECT_EQ(a.pool, b.pool);
  EXPECT_EQ(m.tier_spec(1).pool, a.pool);
  // Card 1 has neither the prepare nor the host-bytes callback; both grow the ring and report.
  EXPECT_TRUE(a.before_ram && a.held_host_bytes);
  EXPECT_FALSE(b.before_ram || b.held_host_bytes);
  ASSERT_TRUE(a.on_file_homes && b.on_file_homes && a.on_no_file_homes && b.on_no_file_homes);
  // cards_ready holds a bit per card: card 1 sets 2, then card 0 adds 1 and makes 3.
  b.on_no_file_homes();
  EXPECT_EQ(m.cards_ready, 2u);
  a.on_no_file_homes();
  EXPECT_EQ(m.cards_ready, 3u);
  // The tier's settings and this family's constants.
  EXPECT_EQ(a.experts_path, "/x/model.trevik");
  EXPECT_EQ(a.experts_fd, 7);
  EXPECT_EQ(a.vram_reserve_mib, 512);
  EXPECT_EQ(a.expert_profile, "/p/deepseek41-61x384.prof");
  EXPECT_EQ(a.promotions_per_token, 128);
  EXPECT_EQ(a.use_margin, 2);
  EXPECT_EQ(a.use_halving_tokens, 256);
  EXPECT_EQ(a.file_ring_entries, 240);
  EXPECT_EQ(a.peer_chunk_tokens, 16384);
  EXPECT_EQ(a.top_k, 6);
}

TEST(Ds41Tier, SpecOfOneCard) {
  DsModel m;
  sixty_one(m, 0);
  const core::ExpertTierSpec s = m.tier_spec(0);
  EXPECT_EQ(s.layers, 61);
  EXPECT_EQ(s.layer_entries.size(), 61u);
  EXPECT_EQ(s.gpus.cards.size(), 2u);  // the model's own choice
  // Without a split there is no pool to share, so the spec carries just the worker count.
  EXPECT_EQ(s.pool, nullptr);
  EXPECT_EQ(s.pool_workers, 1);
  EXPECT_EQ(s.model_layers, 0);
}

TEST(Ds41Tier, HostBuffersAndRingGrowth) {
  // Declared before the models, so it is destroyed after them and their destructors still run with
  // the emulated card in place.
  testing_support::ScopedCards cards("5090:sm2:1g");
  DsModel m;
  sixty_one(m, 0);
  m.pack.width = 64;  // small buffers
  m.request.slots = 3;
  m.request.vision = false;
  core::ExpertTierSpec s = m.tier_spec(0);
  std::string error;
  // Fills m.host, including the stride that sizes the ring slots below.
  ASSERT_TRUE(s.before_ram(error)) << error;
  PromptHostBuffers& h = m.host;
  EXPECT_EQ(h.stride, 2992u);
  EXPECT_EQ(h.chunk_rows, 8334);  // 50000 / 6, rounded up
  EXPECT_EQ(h.ring, nullptr);
  EXPECT_EQ(h.pinned_bytes, 2 * 2992u * 32 + 64u * 8334 * 4 + 64u * 8192);
  EXPECT_EQ(h.host_bytes, h.pinned_bytes + 8334u * 6144 + 64u * 8192);
  EXPECT_EQ(h.ids.size(), 64u * 2048);
  EXPECT_EQ(h.engram_stage, nullptr);  // no Engram table
  EXPECT_TRUE(h.images.empty());
  EXPECT_EQ(s.held_host_bytes(), h.host_bytes);
  // The tier asks for ring slots: the ring grows, never shrinks through the callback.
  const uint64_t before = h.pinned_bytes;
  ASSERT_TRUE(s.on_file_homes(4, error)) << error;
  EXPECT_EQ(h.ring_slots, 4);
  EXPECT_EQ(h.pinned_bytes, before + 4 * 2992u);
  void* ring = h.ring;
  // Two slots are fewer than the four held, so the callback keeps the ring and its address.
  ASSERT_TRUE(s.on_file_homes(2, error));
  EXPECT_EQ(h.ring, ring);
  ASSERT_TRUE(h.resize_ring(4, error));  // the same size: nothing new
  EXPECT_EQ(h.ring, ring);
  // A direct resize can shrink: zero slots drops the ring and takes its 4 * 2992 bytes off the
  // pinned count.
  ASSERT_TRUE(h.resize_ring(0, error));
  EXPECT_EQ(h.ring, nullptr);
  EXPECT_EQ(h.pinned_bytes, before);
  // 8 experts used: 6250 rows a chunk; an Engram table with layers stages its rows; vision
  // gives one image record per session.
  DsModel e;
  sixty_one(e, 0);
  e.pack.width = 64;
  e.pack.experts_used = 8;
  e.pack.engram.present = true;
  e.pack.engram.engram_layers = {1, 2};
  e.pack.engram.ngram_size = 3;
  e.pack.engram.heads_per_ngram = 2;
  e.pack.engram.row_bytes = 144;
  ASSERT_TRUE(e.host.allocate(e, 0, 3, true, error)) << error;
  EXPECT_EQ(e.host.chunk_rows, 6250);
  EXPECT_NE(e.host.engram_stage, nullptr);
  // The 4 is (3 - 1) n-gram lengths times 2 heads, so a part is 4 * 144 * 16384 = 9,437,184 bytes.
  EXPECT_EQ(e.host.engram_part, 4u * 144 * 16384);
  EXPECT_EQ(e.host.engram_rows[1].size(), 2u * 4 * 144 * 16384);
  EXPECT_EQ(e.host.images.size(), 3u);
  // Each call hands out another record; after the three sessions' worth the next call gets null.
  EXPECT_NE(e.host.take_image_buffers(), nullptr);
  EXPECT_NE(e.host.take_image_buffers(), nullptr);
  EXPECT_NE(e.host.take_image_buffers(), nullptr);
  EXPECT_EQ(e.host.take_image_buffers(), nullptr);
}

}  // namespace
}  // namespace trevik::models::deepseek41
