/*
 * Checks how the memory split weighs a 42-layer model for two cards and where it puts the cut
 * between them. The model is built by hand, with no pack on disk. spec() turns its tensors, the
 * card list and a free-memory callback into byte counts per layer and per card, and leaves the
 * layer counts in the Hy4Split object. place() then takes a planner's cut, may move it, and adds
 * the stored counts up again, so the cases that move the cut call spec() first on the same object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/hy4flash/split.h"

namespace trevik::models::hy4flash {
namespace {

// Unsigned 64-bit from the start, since products such as 40 * kCardGiB do not fit in 32 bits.
constexpr uint64_t kCardGiB = 1ull << 30;

pack::TensorInfo tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape, uint64_t bytes) {
  pack::TensorInfo t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.bytes = bytes;
  return t;
}

// The shipped 42-layer, 512-expert shape by hand: one dense layer, 41 routed layers whose blobs
// are 1 MiB, window layers at even indexes, indexed layers at odd ones.
Hy4Params shipped() {
  Hy4Params hp;
  hp.layers = 42;
  hp.leading_dense = 1;
  hp.n_embd = 3072;
  hp.expert_count = 512;
  hp.sliding_window = 512;
  hp.indexer_key_length = 128;
  hp.window_layers.resize(42);
  hp.indexed_layers.resize(42);
  hp.expert_layout.resize(42);
  for (int l = 0; l < 42; ++l) {
    hp.window_layers[l] = l % 2 == 0;
    hp.indexed_layers[l] = l % 2 == 1;
    // Layer 0 keeps its default layout, which is how the dense layer ends up without expert bytes.
    if (l >= 1) hp.expert_layout[l] = {true, 8, 8, 0, 1 << 20};
    // 1000 bytes is deliberately unrelated to the shape: the weighing takes the stored size of
    // this tensor, so the 1000 stays visible in each expected layer sum.
    hp.tensors["blk." + std::to_string(l) + ".attn_q_a.weight"] =
        tensor("blk." + std::to_string(l) + ".attn_q_a.weight", 8, {3072, 1024}, 1000);
  }
  // Only layer 3 has a router, so the expectations can tell the router's bytes from the rest by
  // comparing layers 1 and 3.
  hp.tensors["blk.3.ffn_gate_inp.weight"] = tensor("blk.3.ffn_gate_inp.weight", 0, {3072, 512}, 3072 * 512 * 4);
  hp.tensors["output.weight"] = tensor("output.weight", 30, {3072, 1000}, 3072 * 1000 * 2);
  hp.tensors["output_norm.weight"] = tensor("output_norm.weight", 0, {3072}, 3072 * 4);
  hp.tensors["token_embd.weight"] = tensor("token_embd.weight", 30, {3072, 1000}, 3072 * 1000 * 2);
  return hp;
}

// Entries get device ordinals 0 .. n-1. With `same` they all name device 0, which makes a list of
// two entries on one physical card.
core::GpuCards cards(int n, bool same = false) {
  core::GpuCards c;
  c.mode = core::kGpuModeSplit;
  for (int i = 0; i < n; ++i) {
    core::GpuCardEntry e;
    e.cuda = same ? 0 : i;
    c.cards.push_back(e);
  }
  return c;
}

TEST(Hy4Split, CardBytesOfTheStoredForms) {
  // Stored as type 30 at two bytes a value, but counted as Q8_0: 3072 values are 96 blocks of 32,
  // each 34 bytes, for 1000 rows. The router below goes from 64 bytes of F32 to 32 of BF16.
  EXPECT_EQ(card_bytes_of(tensor("output.weight", 30, {3072, 1000}, 3072 * 1000 * 2)), 1000u * 96 * 34);
  EXPECT_EQ(card_bytes_of(tensor("blk.3.ffn_gate_inp.weight", 0, {4, 4}, 64)), 32u);
  // The bare name is 19 characters: not a layer's router, kept as F32.
  EXPECT_EQ(card_bytes_of(tensor("ffn_gate_inp.weight", 0, {4, 4}, 64)), 64u);
  EXPECT_EQ(card_bytes_of(tensor("blk.3.ffn_gate_inp.weight", 30, {4, 4}, 32)), 32u);
}

TEST(Hy4Split, SpecWeighsLayersCachesAndExperts) {
  const Hy4Params hp = shipped();
  Hy4Split s;
  SplitRequest q;
  q.max_context = 0;  // 8192 for the estimate
  q.drafter = true;
  q.drafter_bytes = 5000;
  // Unequal cards, 20 and 10 GiB, so a swap of the two in card_free would show.
  const auto free_of = [](int32_t cuda) { return cuda == 0 ? 20 * kCardGiB : 10 * kCardGiB; };
  // With --diag-gpu-cut: no expert bytes.
  q.diag_cut = true;
  const model::SplitSpec plain = s.spec(hp, cards(2), q, free_of);
  ASSERT_EQ(plain.layer_bytes.size(), 42u);
  // 512 window rows and 256 more at 1152 bytes each: 884736 bytes, whatever the context length.
  const uint64_t window = 1152ull * (512 + 256);
  // 12075264 bytes at the 8192 context, over thirteen times a window layer, so the order of layer
  // kinds matters to the cut.
  const uint64_t indexed = 128ull * 16512 + 1152ull * 8192 + 2048ull * 256 + 256;
  EXPECT_EQ(plain.layer_bytes[0], 1000 + window);
  EXPECT_EQ(plain.layer_bytes[1], 1000 + indexed);
  EXPECT_EQ(plain.layer_bytes[3], 1000 + indexed + 3072ull * 512 * 2);  // the router as BF16
  // The head: output.weight as Q8_0 rows and the norm; the embedding table stays in host memory.
  EXPECT_EQ(plain.card_fixed, (std::vector<uint64_t>{kCardGiB, 1000ull * 96 * 34 + 3072 * 4 + 5000 + kCardGiB}));
  EXPECT_EQ(plain.card_free, (std::vector<uint64_t>{20 * kCardGiB, 10 * kCardGiB}));
  EXPECT_EQ(s.layer_bytes, plain.layer_bytes);

  // Without it the experts share three quarters of what is left, by the layers' weights.
  q.diag_cut = false;
  const model::SplitSpec with = s.spec(hp, cards(2), q, free_of);
  uint64_t sum = with.card_fixed[0] + with.card_fixed[1];
  for (uint64_t b : plain.layer_bytes) sum += b;
  // The sum covers both cards' fixed bytes and all 42 layers before experts. The multiplication
  // comes before the division so that the integer result truncates in one place only.
  const uint64_t budget = (30 * kCardGiB - sum) * 3 / 4;
  double total = 0;
  // Index i of the table belongs to layer i + 1, as layer 0 is dense. A weight w counts as 2w - 1
  // but at least 0.1: 1.38 gives 1.76, while 0.5 would give 0 and is raised to 0.1.
  for (int i = 0; i < 41; ++i) total += (1 << 20) * std::max(2.0 * kExpertLayerWeights[i] - 1.0, 0.1);
  const double w1 = 2.0 * 1.38 - 1.0;  // t[0], layer 1
  // The cap is 512 experts of 1 MiB: a layer is never charged for more than all of its experts.
  const uint64_t share1 = std::min<uint64_t>(512ull << 20, static_cast<uint64_t>((1 << 20) * w1 / total * budget));
  EXPECT_EQ(with.layer_bytes[1] - plain.layer_bytes[1], share1);
  EXPECT_EQ(with.layer_bytes[0], plain.layer_bytes[0]);  // the dense layer has no experts
  EXPECT_GT(with.layer_bytes[2] - plain.layer_bytes[2], with.layer_bytes[16] - plain.layer_bytes[16]);  // 1.42 > 0.725

  // More than two cards, or both entries on one device: no expert bytes either.
  EXPECT_EQ(s.spec(hp, cards(3), q, free_of).layer_bytes, plain.layer_bytes);
  EXPECT_EQ(s.spec(hp, cards(2, true), q, free_of).layer_bytes, plain.layer_bytes);
}

TEST(Hy4Split, PlacesTheCut) {
  const Hy4Params hp = shipped();
  const auto free_of = [](int32_t) { return 40 * kCardGiB; };
  {  // a cut inside the dense layers moves past them and the bytes are summed again.
    Hy4Split s;
    SplitRequest q;
    q.diag_cut = true;
    // Called for what it stores: place() needs these layer and fixed bytes to sum the cards again
    // once the cut moves.
    s.spec(hp, cards(2), q, free_of);
    std::string error;
    testing::internal::CaptureStderr();
    // The planner's cut at layer 1 would leave the first card with dense layer 0 alone. The {7, 7}
    // are made-up planner bytes that must be replaced after the move.
    ASSERT_TRUE(s.place(hp, {0, 1}, {0, 1}, {7, 7}, nullptr, 0, error)) << error;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("layer split: the cut moved to layer 2, so the first card holds an expert layer"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("layer split: layers 0..1 on CUDA0, 2..41 with the head on CUDA1"), std::string::npos) << log;
    EXPECT_EQ(s.split_layer, 2);
    EXPECT_EQ(s.second_card, 1);
    uint64_t first = s.fixed_bytes[0] + s.layer_bytes[0] + s.layer_bytes[1];
    EXPECT_EQ(s.card_bytes[0], first);
    // Routed layers only: the first card runs layers 0 and 1 but counts just layer 1, the second
    // counts 2 .. 41.
    EXPECT_EQ(s.moe_first[0], 1);
    EXPECT_EQ(s.moe_count[0], 1);
    EXPECT_EQ(s.moe_first[1], 2);
    EXPECT_EQ(s.moe_count[1], 40);
    EXPECT_EQ(s.part_text(0).rfind("with their experts and caches (", 0), 0u);
    EXPECT_EQ(s.part_text(1).substr(s.part_text(1).size() - 18), ", head and drafter");
    EXPECT_EQ(s.part_text(2), "");
  }
  {  // the planner's own cut keeps the planner's bytes.
    Hy4Split s;
    std::string error;
    // No spec() call here: with the cut unmoved, the 7 and 9 pass through and nothing is summed.
    // Layers 1 .. 20 make 20 routed layers on the first card, 21 .. 41 make 21 on the second.
    ASSERT_TRUE(s.place(hp, {0, 21}, {0, 1}, {7, 9}, nullptr, 0, error)) << error;
    EXPECT_EQ(s.card_bytes, (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(s.moe_count[0], 20);
    EXPECT_EQ(s.moe_count[1], 21);
    EXPECT_EQ(s.part_text(1), "with their experts and caches (0.0 GiB), head and drafter");
  }
  struct Case {
    const char* what;
    std::vector<int32_t> starts;
    std::vector<int32_t> drafter;
    bool with_drafter;
    uint64_t free;
    std::string error;
  };
  // In the second case the cut is at 20, so target layer 30 is on the drafter's card and layer 5
  // is not. In the third, a cut at 0 moves to 2, and the 1 GiB of fixed bytes plus about 12 MiB
  // for two layers exceeds 1 GiB free. Both figures print as 1.0 GiB because the message rounds.
  const std::vector<Case> cases = {
      {"no layer left", {0, 42}, {}, false, 40 * kCardGiB,
       "gpu-mode split: the cut leaves the second card no layer (layer 42 of 42)"},
      {"the drafter reads below", {0, 20}, {30, 5}, true, 40 * kCardGiB,
       "gpu-mode split: the drafter reads target layer 5, which its card does not run; give the second part a "
       "--diag-gpu-cut past layer 5 (or --spec 0)"},
      {"a moved cut past the free memory", {0, 0}, {}, false, kCardGiB,
       "gpu-mode split: at the cut before layer 2, card 0 holds 1.0 GiB and has only 1.0 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hy4Split s;
    SplitRequest q;
    q.diag_cut = true;
    const uint64_t free = c.free;
    s.spec(hp, cards(2), q, [free](int32_t) { return free; });
    std::string error;
    // A null pointer stands for a run that names no drafter layers, which differs from passing an
    // empty list.
    EXPECT_FALSE(s.place(hp, c.starts, {0, 1}, {1, 1}, c.with_drafter ? &c.drafter : nullptr, 0, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
