// The ernie55 model's sizing rules without a card: the context check and cache estimates, the
// card bytes of pack tensors, the router read-back, the expert place, the tier specs, the layer
// split's refusals and the session's fit and growth rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kernels/cpu/expert_pool.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {
namespace {

using namespace models::ernie55;

ErnieConfig shipped_config(int layers, int first_dense) {
  ErnieConfig c;
  c.block_count = layers;
  c.first_k_dense_replace = first_dense;
  c.n_embd = 4096;
  c.compress_ratios.assign(static_cast<size_t>(layers), 128);
  c.expert_layout.assign(static_cast<size_t>(layers), ErnieExpertLayer{});
  for (int l = first_dense; l < layers; ++l)
    c.expert_layout[static_cast<size_t>(l)] = {true, 39, 39, static_cast<uint64_t>(l) * 1000, 1088};
  return c;
}

TEST(Ernie55Context, Checks) {
  const auto check = [](int64_t want, uint64_t free, int sessions = 1) {
    return check_context(want, 1048576, free, 40, 3, 128, 512, 512, 64, 128, false, sessions);
  };
  EXPECT_EQ(check(1023, 0).error, "--max-context 1023 out of range [1024, 1048576]");
  EXPECT_EQ(check(1048577, 0).error, "--max-context 1048577 out of range [1024, 1048576]");
  EXPECT_TRUE(check(1048576, 0).error.empty());
  const ContextCheck c = check(65536, 0);
  EXPECT_TRUE(c.error.empty());
  EXPECT_EQ(c.context, 65536);
  EXPECT_EQ(c.kv_bytes, 83672576);  // 724 x 32,768 x 3 + 608 x 514 x 40
  // Two sessions hold at most 4,096 full rows.
  EXPECT_EQ(check(65536, 0, 2).kv_bytes, 724 * 4096 * 3 + 608 * 514 * 40);
  // Half the free memory must hold the startup cache.
  EXPECT_TRUE(check(65536, 2 * 83672576ull).error.empty());
  EXPECT_EQ(check(65536, 2 * 83672576ull - 2).error,
            "--max-context 65536 needs 79 MiB startup KV cache, more than half of 159 MiB free VRAM");
  // FP16 rows: 1,408 and 1,024 bytes.
  EXPECT_EQ(check_context(4096, 8192, 0, 1, 1, 4, 512, 512, 64, 128, true, 1).kv_bytes,
            1408 * 4096 + 1024 * (1024 + 2));
}

TEST(Ernie55Context, LayerEstimates) {
  ErnieConfig c = shipped_config(4, 1);
  c.compress_ratios = {4, 0, 4, 0};
  c.sliding_window = 8;
  EXPECT_EQ(layer_kv_bytes(true, c, false, 65536, 1), 724 * 32768);
  EXPECT_EQ(layer_kv_bytes(true, c, false, 65536, 3), 724 * 4096);
  // An HCA layer: its compressed rows, a window of at least 256, two more, and the state.
  EXPECT_EQ(layer_kv_bytes(false, c, false, 8192, 1), 608 * (2048 + 256 + 2) + 4 * 512 * 8);
  EXPECT_EQ(layer_kv_bytes(false, c, true, 8192, 1), 1024 * (2048 + 256 + 2) + 4 * 512 * 8);
  c.compress_ratios.clear();
  EXPECT_EQ(first_ratio(c), 128);
  EXPECT_FALSE(is_mla_layer(c, 0));
  EXPECT_EQ(count_mla_layers({0, 128, -1, 128}), 2);
}

TEST(Ernie55Plan, TensorCardBytes) {
  const auto t = [](uint32_t type, std::vector<uint64_t> shape, uint64_t bytes) {
    PackTensor p;
    p.type = type;
    p.shape = std::move(shape);
    p.bytes = bytes;
    return p;
  };
  EXPECT_EQ(tensor_card_bytes("output.weight", t(30, {4096, 1000}, 8192000)), 4096u * 1000 / 32 * 34);
  EXPECT_EQ(tensor_card_bytes("output.weight", t(30, {2050, 10}, 41000)), 41000u);  // not whole blocks
  EXPECT_EQ(tensor_card_bytes("output.weight", t(30, {64, 10, 1}, 1280)), 1280u);
  EXPECT_EQ(tensor_card_bytes("blk.3.ffn_gate_inp.weight", t(0, {64, 8}, 2048)), 1024u);
  EXPECT_EQ(tensor_card_bytes("ffn_gate_inp.weight", t(0, {64, 8}, 2048)), 2048u);  // 19 characters
  EXPECT_EQ(tensor_card_bytes("blk.3.attn_norm.weight", t(0, {64}, 256)), 256u);
}

TEST(Ernie55Plan, RouterReadBack) {
  TempTree tree;
  const std::string path = tree.path("f32.bin");
  // 100,000 values exact in BF16, then the same with one low half of 0x0001 far past the
  // first 256 KiB piece.
  std::vector<uint32_t> values(100000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i % 50000 + 1) << 16;
  std::vector<uint32_t> spoiled = values;
  spoiled[90000] |= 1;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(values.data(), 4, values.size(), f);
  std::fwrite(spoiled.data(), 4, spoiled.size(), f);
  std::fclose(f);
  const int fd = platform::file_open_read(path);
  ASSERT_GE(fd, 0);
  bool exact = false;
  std::string error;
  EXPECT_TRUE(read_f_tensor(fd, 0, 400000, exact, error));
  EXPECT_TRUE(exact);
  EXPECT_TRUE(read_f_tensor(fd, 400000, 400000, exact, error));
  EXPECT_FALSE(exact);
  EXPECT_TRUE(read_f_tensor(fd, 0, 6, exact, error));  // not whole values: not verified
  EXPECT_FALSE(exact);
  EXPECT_TRUE(read_f_tensor(-1, 0, 400, exact, error));
  EXPECT_FALSE(exact);
  EXPECT_FALSE(read_f_tensor(fd, 700000, 400000, exact, error));
  EXPECT_EQ(error, "failed to read F32 tensor while verifying BF16 representation");
  platform::file_close(fd);
}

TEST(Ernie55Model, ExpertPlaceAndEmbeddingRows) {
  ErnieModel m;
  m.cfg = shipped_config(3, 1);
  m.cfg.expert_layout[1].stride = 1000;
  m.cfg.expert_layout[2].stride = 1090;
  EXPECT_EQ(m.expert_blob_stride(), 1360u);  // the next multiple of lcm(16, 17)
  m.cfg.expert_layout[2].stride = 1088;
  EXPECT_EQ(m.expert_blob_stride(), 1088u);
  // The token rows widen BF16 into the high halves of floats; ids outside the vocabulary fail.
  std::vector<uint16_t> table = {0x3f80, 0xc000, 0x4040, 0x0000};
  m.cfg.n_vocab = 2;
  m.cfg.n_embd = 2;
  m.embd_rows = table.data();
  float row[2] = {7, 7};
  EXPECT_TRUE(m.embedding_row(1, row));
  EXPECT_FLOAT_EQ(row[0], 3.0f);
  EXPECT_FLOAT_EQ(row[1], 0.0f);
  row[0] = row[1] = 7;
  EXPECT_FALSE(m.embedding_row(2, row));
  EXPECT_FALSE(m.embedding_row(-1, row));
  EXPECT_EQ(row[0], 7.0f);
  EXPECT_EQ(m.card_text(0), "");
  EXPECT_EQ(m.peer_hooks(), nullptr);
}

TEST(Ernie55Model, TierSpecs) {
  ErnieModel m;
  m.cfg = shipped_config(43, 1);
  m.request.pool_workers = 2;
  m.model_path = "pack";
  {
    const core::ExpertTierSpec s = m.tier_spec(0);
    EXPECT_EQ(s.tag, "trevik ernie55");
    EXPECT_EQ(s.layers, 42);
    EXPECT_EQ(s.layer_entries.size(), 42u);
    EXPECT_EQ(s.layer_entries[0].offset, 1000u);
    EXPECT_FLOAT_EQ(s.layer_entries[0].gate_softcap, 4.0f);
    EXPECT_EQ(s.layer_weights, ernie55_layer_weights());
    EXPECT_EQ(s.model_layers, 42);
    EXPECT_EQ(s.first_layer, 0);
    EXPECT_EQ(s.pool, nullptr);
    EXPECT_EQ(s.pool_workers, 2);
    EXPECT_EQ(s.staging_slots, 2);
    EXPECT_EQ(s.vram_segment_bytes, 134217728u);
    EXPECT_EQ(s.largest_blob, 1088u);
    EXPECT_EQ(s.peer_chunk_tokens, 32768);
  }
  double mean = 0;
  for (float w : ernie55_layer_weights()) mean += w;
  EXPECT_NEAR(mean / 42, 1.0, 1e-3);
  // Split at layer 22: card 0 serves layers 1..21, card 1 layers 22..42, one pool for both.
  m.split_cut = 22;
  m.second_device = 1;
  const core::ExpertTierSpec a = m.tier_spec(0), b = m.tier_spec(1);
  EXPECT_EQ(a.layers, 21);
  EXPECT_EQ(b.layers, 21);
  EXPECT_EQ(b.first_layer, 21);
  EXPECT_EQ(b.layer_entries[0].offset, 22000u);
  EXPECT_EQ(a.layer_weights, std::vector<float>(ernie55_layer_weights().begin(), ernie55_layer_weights().begin() + 21));
  EXPECT_EQ(b.layer_weights, std::vector<float>(ernie55_layer_weights().begin() + 21, ernie55_layer_weights().end()));
  ASSERT_NE(a.pool, nullptr);
  EXPECT_EQ(a.pool, b.pool);
  ASSERT_EQ(b.gpus.cards.size(), 1u);
  EXPECT_EQ(b.gpus.cards[0].cuda, 1);
  EXPECT_EQ(a.gpus.cards[0].cuda, 0);
  // 40 MoE layers: no weights.
  ErnieModel other;
  other.cfg = shipped_config(41, 1);
  EXPECT_TRUE(other.tier_spec(0).layer_weights.empty());
}

TEST(Ernie55Split, PlacementRefusals) {
  ErnieModel m;
  m.cfg = shipped_config(43, 1);
  testing::internal::CaptureStderr();
  // A planned cut at the first expert layer moves on by one.
  m.split_layer_bytes.assign(43, 1 << 20);
  m.split_fixed_bytes = {1 << 30, 1 << 30};
  m.card_free = {int64_t{8} << 30, int64_t{8} << 30};
  std::string error;
  EXPECT_TRUE(m.place_split({0, 1}, {0, 1}, error)) << error;
  EXPECT_EQ(m.split_cut, 2);
  EXPECT_EQ(m.card_bytes, (std::vector<int64_t>{(1 << 30) + 2 * (1 << 20), (1 << 30) + 41 * (1 << 20)}));
  // The moved cut must still fit its card.
  m.card_free = {(int64_t{1} << 30) + (1 << 20), int64_t{8} << 30};
  EXPECT_FALSE(m.place_split({0, 1}, {0, 1}, error));
  EXPECT_EQ(error, "gpu-mode split: at the cut before layer 2, card 0 holds 1.0 GiB and has only 1.0 GiB");
  EXPECT_FALSE(m.place_split({0, 43}, {0, 1}, error));
  EXPECT_EQ(error, "gpu-mode split: the cut leaves the second card no layer (layer 43 of 43)");
  // A drafter reading layer 20 refuses a cut at 24 unless drafting is off.
  m.cfg.dspark.present = true;
  m.cfg.dspark.target_layers = {30, 20};
  m.request.spec = 8;
  EXPECT_FALSE(m.place_split({0, 24}, {0, 1}, error));
  EXPECT_EQ(error, "gpu-mode split: the drafter reads target layer 20, which its card does not run; give the second "
                   "part a --diag-gpu-cut at or below layer 20 (or --spec 0)");
  m.request.spec = 0;
  m.split_plan.needs = {5, 6};
  EXPECT_TRUE(m.place_split({0, 24}, {0, 3}, error));
  EXPECT_EQ(m.split_cut, 24);
  EXPECT_EQ(m.second_device, 3);
  EXPECT_EQ(m.card_bytes, (std::vector<int64_t>{5, 6}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("layer split: the cut moved to layer 2, so the first card holds an expert layer"), std::string::npos);
  EXPECT_NE(err.find("layer split: layers 0..23 on CUDA0, 24..42 with the head on CUDA3"), std::string::npos);
  m.card_bytes = {int64_t{3} << 30, int64_t{5} << 29};
  EXPECT_EQ(m.part_text(0), "with their experts and caches (3.0 GiB)");
  EXPECT_EQ(m.part_text(1), "with their experts and caches (2.5 GiB), head");
  EXPECT_EQ(m.part_text(2), "");
}

TEST(Ernie55Session, FitAndGrowthRules) {
  const double room = 1.5 * 1073741824.0;
  const int64_t per = 724 * 30;
  EXPECT_EQ(kv_fit(4096, 1 << 20, 1, &room, &per), 4096 + 74153);
  EXPECT_EQ(kv_fit(4096, 10000, 1, &room, &per), 10000);
  const double negative = -5.0;
  EXPECT_EQ(kv_fit(4096, 1 << 20, 1, &negative, &per), 4096);
  const double rooms[2] = {room, 1e6};
  const int64_t pers[2] = {per, 0};  // a card without DSA layers does not bound the fit
  EXPECT_EQ(kv_fit(0, 1 << 20, 2, rooms, pers), 74153);
  // Growth targets: the floor, multiples of 4,096, the context at most; off at or below the floor.
  EXPECT_EQ(grow_target(40000, 131072, 32768), 40960);
  EXPECT_EQ(grow_target(20000, 131072, 32768), 32768);
  EXPECT_EQ(grow_target(130000, 131072, 32768), 131072);
  EXPECT_EQ(grow_target(130000, 130500, 32768), 130500);
  EXPECT_EQ(grow_target(100, 32768, 32768), 32768);
  EXPECT_EQ(grow_target(5000, 65536, 4096), 8192);
}

// The quantized activations and feed-forward rows hold every writer's form.
TEST(Ernie55Session, ForwardBufferSizes) {
  ErnieConfig c;
  c.n_embd = 1024;
  c.n_ff = 96;
  c.expert_ff_length = 64;
  c.expert_latent_length = 1024;
  c.n_head = 8;
  c.output_group_count = 2;
  c.output_lora_rank = 256;
  c.mla_n_head = 8;
  c.q_lora_rank = 1024;
  c.mla_q_lora_rank = 3072;  // the widest row quantized
  // 128 MMQ rows of 3,072 values: 128 x 24 blocks of 144 bytes.
  EXPECT_EQ(forward_xq_bytes(c), 128u * 24 * 144);
  // The output projection's 2 groups x 256 rank x 8 rows and 256 x 128 rows outgrow F x 128 rows.
  EXPECT_EQ(forward_ff_bytes(c), 256u * 512);
  c.output_group_count = 32;
  c.n_head = 64;
  c.output_lora_rank = 1024;
  EXPECT_EQ(forward_ff_bytes(c), 32u * 1024 * 32);  // 32 groups x 1,024 x 8 rows of floats
  c.n_vocab = 2048;
  const std::vector<ForwardBuffer> head = forward_buffers(c, 4096, true), plain = forward_buffers(c, 4096, false);
  EXPECT_EQ(head.size(), plain.size() + 4);
  for (const ForwardBuffer& b : plain) EXPECT_GT(b.bytes, 0u) << b.name;
}

// The prompt workspace's measure: whole 2 MiB granules, the fp32 router only past 8 rows, the
// wide row buffers only past 128 rows.
TEST(Ernie55Session, PromptWorkspaceMeasure) {
  ErnieConfig c;
  c.n_embd = 1024;
  c.expert_ff_length = 64;
  c.expert_latent_length = 1024;
  c.n_expert_used = 4;
  c.n_head = 8;
  c.mla_n_head = 8;
  c.indexer_n_head = 8;
  c.output_group_count = 2;
  const uint64_t granule = 2097152;
  const uint64_t r8 = prompt_workspace_bytes(c, 8, 104448), r9 = prompt_workspace_bytes(c, 9, 104448);
  EXPECT_EQ(r8 % granule, 0u);
  EXPECT_EQ(r9 - r8, 1024u * 512 * 8 / granule * granule);  // the router's 4 MiB
  const uint64_t r128 = prompt_workspace_bytes(c, 128, 104448), r129 = prompt_workspace_bytes(c, 129, 104448);
  EXPECT_EQ(r128, r9);  // nothing below 2,048 rows grows with the rows in whole granules
  EXPECT_GE(r129 - r128, 11 * granule);  // eleven wide row buffers of their own
  // Staging of 16 places of 0 bytes still takes a granule per set.
  EXPECT_EQ(prompt_workspace_bytes(c, 8, 1) - prompt_workspace_bytes(c, 8, 0), 0u);
  EXPECT_GT(prompt_workspace_bytes(c, 8192, 104448), prompt_workspace_bytes(c, 4096, 104448));
}

}  // namespace
}  // namespace trevik::test
