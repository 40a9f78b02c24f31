#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_query.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

// A 61-layer model of 1 GiB a layer and 2 GiB of fixed bytes per part, on two cards of the
// given free bytes.
void sixty_one(DsModel& m, uint64_t free0, uint64_t free1) {
  m.pack.layers = 61;
  m.pack.experts = 384;
  m.pack.layer_experts.assign(61, LayerExperts{8, 8, 0, 1 << 20});
  m.split.layer_bytes.assign(61, static_cast<uint64_t>(GiB));
  m.split.card_fixed = {2 * static_cast<uint64_t>(GiB), 2 * static_cast<uint64_t>(GiB)};
  m.card_free_bytes = {free0, free1};
}

struct Placed {
  bool ok = false;
  std::string error;
  std::string log;
};

Placed place(DsModel& m, int32_t proposed, std::vector<int32_t> devices = {0, 1}) {
  Placed p;
  testing::internal::CaptureStderr();
  p.ok = m.place_split({0, proposed}, devices, p.error);
  p.log = testing::internal::GetCapturedStderr();
  return p;
}

TEST(Ds41Split, Candidates) {
  EXPECT_EQ(cut_candidates(61), (std::vector<int32_t>{2, 8, 14, 20}));
  EXPECT_EQ(cut_candidates(8), (std::vector<int32_t>{2}));
  EXPECT_TRUE(cut_candidates(2).empty());
}

TEST(Ds41Split, TheCutMovesToACacheLayer) {
  const uint64_t G = static_cast<uint64_t>(GiB);
  {
    // 31 moves to 20, the nearest candidate, when it fits.
    DsModel m;
    sixty_one(m, 100 * G, 100 * G);
    const Placed p = place(m, 31);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(m.cut, 20);
    EXPECT_EQ(m.second_device, 1);
    EXPECT_EQ(m.layer_ranges[1], 20);
    EXPECT_EQ(m.layer_ranges[3], 41);
    EXPECT_EQ(m.part_bytes, (std::vector<int64_t>{22 * GiB, 43 * GiB}));
    EXPECT_NE(p.log.find("trevik deepseek41: layer split: the cut moved from layer 31 to 20: every card runs the "
                         "layers that read its own caches\n"),
              std::string::npos)
        << p.log;
    EXPECT_NE(p.log.find("layer split: layers 0..19 on CUDA0, 20..60 with the head on CUDA1\n"), std::string::npos);
    EXPECT_EQ(p.log.find("drafter card"), std::string::npos);
    EXPECT_EQ(m.card_text(0), "layers 0-19, with their experts and caches (22.0 GiB)");
    EXPECT_EQ(m.card_text(1), "layers 20-60, with their experts and caches (43.0 GiB), head");
    EXPECT_EQ(m.card_text(2), "");
  }
  {
    // Card 1 holds at most 44 GiB: 20 leaves it 43, 14 would leave it 49.
    DsModel m;
    sixty_one(m, 100 * G, 44 * G);
    ASSERT_TRUE(place(m, 31).ok);
    EXPECT_EQ(m.cut, 20);
    sixty_one(m, 17 * G, 100 * G);  // 20 needs 22 GiB on card 0, 14 needs 16
    ASSERT_TRUE(place(m, 31).ok);
    EXPECT_EQ(m.cut, 14);
  }
  {
    // 11 is as far from 8 as from 14: 8 is tried first.
    DsModel m;
    sixty_one(m, 100 * G, 100 * G);
    ASSERT_TRUE(place(m, 11).ok);
    EXPECT_EQ(m.cut, 8);
    sixty_one(m, 9 * G, 100 * G);  // 8 needs 10 GiB on card 0 and 14 needs 16: only 2 (4 GiB) fits
    ASSERT_TRUE(place(m, 11).ok);
    EXPECT_EQ(m.cut, 2);
  }
  {
    // A proposed candidate stands.
    DsModel m;
    sixty_one(m, 100 * G, 100 * G);
    const Placed p = place(m, 14);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(m.cut, 14);
    EXPECT_EQ(p.log.find("moved"), std::string::npos);
  }
  {
    // No cut fits: the nearest one's first short card is named.
    DsModel m;
    sixty_one(m, 3 * G, 100 * G);
    const Placed p = place(m, 31);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error,
              "gpu-mode split: no cut between the cache layers fits both cards: before layer 20, card 0 holds 22.0 "
              "GiB and has only 3.0 GiB");
    // Both parts on one card weigh against the first card's room.
    sixty_one(m, 60 * G, 0);
    const Placed same = place(m, 31, {0, 0});
    EXPECT_FALSE(same.ok);
    EXPECT_EQ(same.error,
              "gpu-mode split: no cut between the cache layers fits both cards: before layer 20, card 0 holds 65.0 "
              "GiB and has only 60.0 GiB");
  }
  {
    DsModel m;
    m.pack.layers = 2;
    m.pack.layer_experts.assign(2, LayerExperts{});
    const Placed p = place(m, 1);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "gpu-mode split: 2 layers leave no cut between the cache layers");
  }
}

TEST(Ds41Split, DrafterCards) {
  const uint64_t G = static_cast<uint64_t>(GiB);
  // Asked for the first card: the drafter with its own head there.
  DsModel m;
  sixty_one(m, 100 * G, 100 * G);
  m.drafter_bytes = 2 * GiB;
  m.drafter_head_bytes = 3 * GiB;
  m.split.card_fixed[0] += 3 * G;  // the split figures carry the drafter where it was asked
  m.request.diag_drafter_gpu = 0;
  Placed p = place(m, 20);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(m.drafter_card, 0);
  EXPECT_EQ(m.part_bytes, (std::vector<int64_t>{25 * GiB, 43 * GiB}));
  EXPECT_EQ(m.part_text(0), "with their experts and caches (25.0 GiB), drafter");
  EXPECT_EQ(m.part_text(1), "with their experts and caches (43.0 GiB), head");
  EXPECT_NE(p.log.find("drafter card 0 (3.00 GiB beside it)"), std::string::npos) << p.log;
  // Asked for the second card.
  sixty_one(m, 100 * G, 100 * G);
  m.split.card_fixed[1] += 2 * G;
  m.request.diag_drafter_gpu = 1;
  p = place(m, 20);
  EXPECT_EQ(m.drafter_card, 1);
  EXPECT_EQ(m.part_bytes, (std::vector<int64_t>{22 * GiB, 45 * GiB}));
  EXPECT_EQ(m.part_text(1), "with their experts and caches (45.0 GiB), head and drafter");
  EXPECT_NE(p.log.find("drafter card 1 (2.00 GiB beside it)"), std::string::npos) << p.log;
  // Not asked: the card that leaves the most whole experts beside the parts. Card 1 is short of
  // room for the drafter (43 + 2 > 44): card 0 takes it.
  m.request.diag_drafter_gpu = -1;
  sixty_one(m, 100 * G, 44 * G);
  m.split.card_fixed[1] += 2 * G;
  ASSERT_TRUE(place(m, 20).ok);
  EXPECT_EQ(m.drafter_card, 0);
  // Room on both: card 1, whose part leaves more experts beside it, keeps it.
  sixty_one(m, 100 * G, 100 * G);
  m.split.card_fixed[1] += 2 * G;
  ASSERT_TRUE(place(m, 20).ok);
  EXPECT_EQ(m.drafter_card, 1);
  // Card 0 is short of its part with the drafter's head: card 1.
  sixty_one(m, 22 * G, 100 * G);
  m.split.card_fixed[1] += 2 * G;
  ASSERT_TRUE(place(m, 20).ok);
  EXPECT_EQ(m.drafter_card, 1);
}

TEST(Ds41Split, DrafterBytes) {
  test::TempTree tree;
  test::Ds41PackSpec s;
  s.drafter = true;
  s.engram = false;
  std::string error;
  ASSERT_TRUE(test::link_kept_ds41_pack(s, tree.path("d.trevik"), error)) << error;
  DsPack pack;
  ASSERT_TRUE(DsPack::read(tree.path("d.trevik"), pack, error)) << error;
  // Per stage: Q8_0 attention and shared expert (162,004,992 values), fp32 vectors (1,650,678),
  // three MXFP4 expert tensors of 128 experts with 16 spare bytes each; then fc (Q8_0, 2 targets),
  // the three fp32 head vectors and two bf16 Markov tables of 512 rows.
  const int64_t q8 = 162004992ll / 32 * 34, f32 = 1650678ll * 4, exps = 5120ll * 2304 / 32 * 17;
  const int64_t rest = 10240ll * 5120 / 32 * 34 + 15616 * 4 + 2 * 256 * 512 * 2;
  const int64_t whole = 3 * (q8 + f32 + 3 * (128 * exps + 16)) + rest;
  int64_t bytes = 0;
  ASSERT_TRUE(drafter_bytes(pack, 32, tree.path("profiles"), bytes, error)) << error;
  EXPECT_EQ(bytes, whole);  // no profile file: every expert counts
  tree.write("profiles/deepseek41-3x32-dspark.prof", "x");
  ASSERT_TRUE(drafter_bytes(pack, 32, tree.path("profiles"), bytes, error)) << error;
  EXPECT_EQ(bytes, 3 * (q8 + f32 + 3 * (32 * exps + 16)) + rest);
  ASSERT_TRUE(drafter_bytes(pack, 0, tree.path("profiles"), bytes, error));
  EXPECT_EQ(bytes, whole);
  pack.drafter_section = pack::PackSection{};
  ASSERT_TRUE(drafter_bytes(pack, 32, tree.path("profiles"), bytes, error));
  EXPECT_EQ(bytes, 0);
  pack.drafter_section = pack.pack.section("experts.layout");  // not a GGUF
  EXPECT_FALSE(drafter_bytes(pack, 32, "", bytes, error));
  EXPECT_EQ(error, "the drafter's section: not a GGUF file (bad magic)");
}

// A pack loaded split over two cards: the layers from the cut on and the head on the second card.
TEST(Ds41Split, LoadsOverTwoCards) {
  testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  test::TempTree tree;
  std::string error;
  ASSERT_TRUE(test::link_kept_ds41_pack(test::Ds41PackSpec{}, tree.path("p.trevik"), error)) << error;
  model::LoadRequest r;
  r.files = {tree.path("p.trevik")};
  r.max_context = 8192;
  r.gpus.mode = core::kGpuModeSplit;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  DsModel m;
  model::LoadPlan plan;
  model::SessionList sessions;
  uint64_t before[2] = {0, 0};
  for (int card = 0; card < 2; ++card) {
    uint64_t total = 0;
    ASSERT_TRUE(core::device_memory(card, before[card], total, error)) << error;
  }
  testing::internal::CaptureStderr();
  const model::Result result = m.plan(r, plan, sessions);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result.code, 0) << result.message << "\n" << log;
  EXPECT_EQ(m.cut, 2);
  EXPECT_EQ(m.second_device, 1);
  uint64_t on[2] = {0, 0};
  for (const auto& [name, t] : m.device_tensors) {
    const bool second = name.rfind("blk.2.", 0) == 0 || name.rfind("blk.", 0) != 0;
    EXPECT_EQ(t.device, second ? 1 : 0) << name;
    const pack::TensorInfo* info = m.pack.find_tensor(name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(t.bytes, name == "blk.0.ffn_gate_inp.weight" ? 2 * static_cast<int64_t>(info->bytes)
                                                           : static_cast<int64_t>(info->bytes));
    on[t.device] += static_cast<uint64_t>(t.bytes);
  }
  const uint64_t reserve = geometry(m).workspace_bytes(4096) + static_cast<uint64_t>(GiB);
  // The KV pool of each card: what was free after the tensors and the first session's rows on
  // the card, before the session's expert tier of the card opened with every expert of its
  // layers (2 layers on card 0, 1 on card 1), less the workspaces of 4096 rows and 1 GiB.
  for (int card = 0; card < 2; ++card) {
    uint64_t free = 0, total = 0;
    ASSERT_TRUE(core::device_memory(card, free, total, error)) << error;
    const uint64_t experts = (card == 0 ? 64u : 32u) * static_cast<uint64_t>(m.pack.layer_experts[0].blob_bytes);
    EXPECT_LE(m.kv_pools[card].bytes, before[card] - on[card] - reserve) << card;
    EXPECT_GE(m.kv_pools[card].bytes, free + experts - reserve) << card;
    EXPECT_GE(before[card] - free, on[card] + experts) << card;
  }
  // The split figures: a layer's tensors and caches (layer 2 compresses at ratio 1), the parts'
  // fixed bytes (the head's tensors on the last).
  uint64_t layer[3] = {0, 0, 0}, head = 0;
  for (const auto& [name, t] : m.pack.tensors) {
    const int l = pack::layer_of_tensor_name(name);
    (l >= 0 ? layer[l] : head) += static_cast<uint64_t>(gpu_tensor_bytes(name, t));
  }
  ASSERT_EQ(m.split.layer_bytes.size(), 3u);
  EXPECT_EQ(m.split.layer_bytes[0], layer[0] + 71808);
  EXPECT_EQ(m.split.layer_bytes[2], layer[2] + 71808 + 49440 + 4096 + 8193 * 368);
  const uint64_t fixed = 72 * 8192 + 72 + static_cast<uint64_t>(GiB);
  EXPECT_EQ(m.split.card_fixed, (std::vector<uint64_t>{fixed, fixed + head}));
  EXPECT_EQ(m.card_text(0).rfind("layers 0-1, with their experts and caches (", 0), 0u) << m.card_text(0);
  EXPECT_NE(log.find("(per card where they stand)"), std::string::npos) << log;
}

}  // namespace
}  // namespace trevik::models::deepseek41
