/*
 * Planning code is tested on made-up cards and sizes, so no GPU is needed. Split plans cut a run
 * of layers across cards, and peer plans keep a main card and give experts or prompt layers to the
 * others; both are tried first as plain functions and then through recording hooks that show what
 * would be placed. The rope and route tests follow options from flag parsing through checks to
 * settled values. The last test retunes a prompt split from measured times. Expected refusal texts
 * are compared in full, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/prompt_split_model.h"
#include "model/rope_options.h"
#include "model/route_options.h"
#include "model/split_hooks.h"
#include "pack/gguf.h"
#include "tools/packgen/packgen.h"

namespace trevik::model {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

// Builds cards whose device index counts from 0 and whose number counts from 1, which is why a
// refusal about index 1 says GPU 2. Mode 1 is used for peer plans and mode 2 for split plans.
// Empty shares leave the planner to derive them from free_vram.
GpuCards cards_of(int32_t mode, std::vector<uint64_t> free_vram, std::vector<double> shares = {}) {
  GpuCards c;
  c.mode = mode;
  for (size_t i = 0; i < free_vram.size(); ++i) {
    GpuCardEntry e;
    e.cuda = static_cast<int32_t>(i);
    e.number = static_cast<int32_t>(i) + 1;
    e.label = "GPU " + std::to_string(i + 1);
    e.free_vram = free_vram[i];
    e.card.bandwidth_gbs = 1000;
    c.cards.push_back(e);
  }
  c.shares = shares;
  return c;
}

// Makes n layers of equal size. The free list here is the room a plan is checked against, and is
// separate from the cards' free_vram, which sets the shares.
SplitSpec layers_of(int32_t n, uint64_t bytes, std::vector<uint64_t> free) {
  SplitSpec s;
  s.layer_bytes.assign(static_cast<size_t>(n), bytes);
  s.card_free = std::move(free);
  return s;
}

TEST(SplitPlanTest, Table) {
  struct Case {
    const char* what;
    GpuCards cards;
    SplitSpec spec;
    std::vector<int32_t> starts;  // checked when the plan holds
    std::string error;
  };
  // In the first row the shares are 30/40 and 10/40, so 60 layers are cut at 45; the 25 GiB in the
  // spec would have given a different cut. The explicit row is refused although a cut at 40 would
  // fit, because given shares are not moved. Rows with ~0 as free memory rule out room as the
  // cause, leaving a share too small for one layer.
  const Case cases[] = {
      {"shares from free VRAM", cards_of(2, {30 * GiB, 10 * GiB}), layers_of(60, GiB / 2, {25 * GiB, 10 * GiB}),
       {0, 45}, ""},
      {"explicit shares are not refitted", cards_of(2, {30 * GiB, 10 * GiB}, {0.5, 0.5}),
       layers_of(60, GiB / 2, {25 * GiB, 10 * GiB}), {},
       "gpu-mode split: GPU 2 takes layers 30-59 at share 0.50 and needs 15.0 GiB, 10.0 GiB free; lower its "
       "gpu-share, max-context or parallel"},
      {"too few layers", cards_of(2, {GiB, GiB}), layers_of(1, 1, {GiB, GiB}), {},
       "gpu-mode split: 1 layers over 2 cards"},
      {"one card", cards_of(2, {GiB}), layers_of(4, 1, {GiB}), {}, "gpu-mode split: 4 layers over 1 cards"},
      {"a share cut swallowing every layer refuses the next card", cards_of(2, {1000 * GiB, GiB}),
       layers_of(10, GiB, {~0ull, ~0ull}), {},
       "gpu-mode split: GPU 2 would hold nothing: its share 0.00 (free VRAM) is less than a layer; raise its "
       "gpu-share or leave it out of gpu"},
      {"a share below a layer", cards_of(2, {GiB, 1000 * GiB}), layers_of(10, GiB, {~0ull, ~0ull}), {},
       "gpu-mode split: GPU 1 would hold nothing: its share 0.00 (free VRAM) is less than a layer; raise its "
       "gpu-share or leave it out of gpu"},
      {"missing free entries count as 0", cards_of(2, {GiB, GiB}), layers_of(4, 1, {GiB}), {},
       "gpu-mode split: GPU 2 takes layers 2-3 at share 0.50 and needs 0.0 GiB, 0.0 GiB free; lower its gpu-share, "
       "max-context or parallel"},
  };
  for (const Case& c : cases) {
    SplitPlan plan = plan_split_layers(c.cards, c.spec);
    EXPECT_EQ(plan.error, c.error) << c.what;
    // The starts are compared only for a plan that holds; the refused rows leave that column
    // empty.
    if (c.error.empty()) {
      EXPECT_EQ(plan.starts, c.starts) << c.what;
    }
  }
  SplitPlan held = plan_split_layers(cases[0].cards, cases[0].spec);
  // 45 layers of half a GiB need 22.5 GiB of the 25 free, and the remaining 15 need 7.5 of 10.
  EXPECT_EQ(held.needs, (std::vector<uint64_t>{45 * GiB / 2, 15 * GiB / 2}));
}

TEST(SplitPlanTest, RefitMovesTheCutsTheLeast) {
  // Equal shares put 10 layers on each card; the last card only fits 8.
  GpuCards cards = cards_of(2, {GiB, GiB, GiB});
  // The total room of 208 GiB is ample for 30 GiB of layers, so only the position of the cuts is
  // at stake.
  SplitSpec spec = layers_of(30, GiB, {100 * GiB, 100 * GiB, 8 * GiB});
  SplitPlan plan = plan_split_layers(cards, spec);
  EXPECT_EQ(plan.error, "");
  // The second cut moves from 20 to 22, which leaves the last card 8 layers of 1 GiB. The first
  // cut stays at 10, since the middle card has room for the 2 extra layers.
  EXPECT_EQ(plan.starts, (std::vector<int32_t>{0, 10, 22}));
  // No plan fits at all: the first card that does not fit is named.
  spec.card_free = {5 * GiB, 5 * GiB, 5 * GiB};
  plan = plan_split_layers(cards, spec);
  // 15 GiB of room cannot take 30 GiB. The message gives the ranges from the plain shares, layers
  // 0-9, and not those of some failed refit.
  EXPECT_EQ(plan.error,
            "gpu-mode split: GPU 1 takes layers 0-9 at share 0.33 and needs 10.0 GiB, 5.0 GiB free; lower its "
            "gpu-share, max-context or parallel");
}

TEST(SplitPlanTest, DiagnosticCut) {
  GpuCards cards = cards_of(2, {GiB, GiB});
  // The cut replaces the shares: equal cards would otherwise be cut at 30. Cut 1 is the lowest
  // allowed, leaving one layer on the first card.
  cards.diag_cut = 1;
  SplitPlan plan = plan_split_layers(cards, layers_of(60, 1, {GiB, GiB}));
  EXPECT_EQ(plan.error, "");
  EXPECT_EQ(plan.starts, (std::vector<int32_t>{0, 1}));
  // A cut at 60 would leave the second card without a layer, so 59 is the highest for 60 layers.
  cards.diag_cut = 60;
  EXPECT_EQ(plan_split_layers(cards, layers_of(60, 1, {GiB, GiB})).error,
            "--diag-gpu-cut 60: expected a layer from 1 to 59 with two cards");
  // A cut given by hand is still checked against free memory. The message then names the cut where
  // it would name a share.
  cards.diag_cut = 30;
  EXPECT_EQ(plan_split_layers(cards, layers_of(60, GiB, {GiB, GiB})).error,
            "gpu-mode split: GPU 1 takes layers 0-29 at --diag-gpu-cut 30 and needs 30.0 GiB, 1.0 GiB free; lower its "
            "gpu-share, max-context or parallel");
}

// Supplies a fixed spec and records what plan_split hands over for placement. Only part 0 has a
// text of its own, so both forms of card_text can be seen.
class RecordingSplit : public SplitHooks {
 public:
  SplitSpec split_spec(const GpuCards&) override { return layers_of(60, GiB, {GiB, GiB}); }
  bool place_split(const std::vector<int32_t>& s, const std::vector<int32_t>& d, std::string&) override {
    placed_starts = s;
    placed_devices = d;
    return true;
  }
  std::string part_text(uint64_t part) override { return part == 0 ? "embeddings" : ""; }
  std::vector<int32_t> placed_starts, placed_devices;
};

TEST(SplitPlanTest, HooksPlanAndDescribe) {
  RecordingSplit hooks;
  std::string error;
  GpuCards cards = cards_of(2, {GiB, GiB});
  EXPECT_EQ(hooks.card_text(0), "");
  cards.diag_same = true;
  // diag_same without a cut is refused, and a refused plan must leave active false.
  EXPECT_FALSE(hooks.plan_split(cards, error));
  EXPECT_EQ(error, "--diag-gpu-same needs two cards and --diag-gpu-cut L, the layer the second part starts at");
  EXPECT_FALSE(hooks.active);
  GpuCards three = cards_of(2, {GiB, GiB, GiB});
  three.diag_same = true;
  three.diag_cut = 30;
  // Three cards are refused even with a valid cut, as this setting is meant for two parts.
  EXPECT_FALSE(hooks.plan_split(three, error));
  cards.diag_cut = 30;
  // With diag_same set the plan is accepted, although each part needs 30 GiB and the spec gives 1
  // GiB free. The same cut and sizes without it are refused in the DiagnosticCut test.
  ASSERT_TRUE(hooks.plan_split(cards, error)) << error;
  EXPECT_EQ(hooks.placed_starts, (std::vector<int32_t>{0, 30}));
  // Both parts go to device 0, yet they remain two parts with their own starts and texts.
  EXPECT_EQ(hooks.placed_devices, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(hooks.card_text(0), "layers 0-29, embeddings");
  EXPECT_EQ(hooks.card_text(1), "layers 30-59");
  EXPECT_EQ(hooks.card_text(2), "");
  // Other modes plan nothing.
  RecordingSplit idle;
  // Returning true here means that there was nothing to do, not that a split exists; active tells
  // the two apart.
  EXPECT_TRUE(idle.plan_split(cards_of(1, {GiB, GiB}), error));
  EXPECT_FALSE(idle.active);
}

TEST(PeerPlanTest, ExpertsPerLayerByRoom) {
  // Three cards, 48 layers of 1 MiB: each second card holds 25 layers' worth at k = 4.
  GpuCards cards = cards_of(1, {GiB, GiB, GiB});
  PeerNeed need;
  need.kind = 1;
  need.sizes.assign(48, uint64_t{1} << 20);
  need.experts = 16;
  need.reserve = 0;
  const std::vector<uint64_t> rooms{0, uint64_t{100} << 20, uint64_t{100} << 20};
  std::string refusal;
  PeerPlacement plan = plan_peer_experts(cards, need, rooms, refusal);
  EXPECT_EQ(refusal, "");
  // At k = 4 a layer costs 4 MiB, so two rooms of 100 MiB hold 25 + 25 = 50 layers, enough for 48.
  // At k = 5 they would hold 20 + 20 = 40, which is too few.
  EXPECT_EQ(plan.experts_per_layer, 4);
  // Ranges are half open and follow one another across the second cards: 23 layers, then 25. The
  // main card at index 0 has an empty range.
  EXPECT_EQ(plan.range_first, (std::vector<int32_t>{0, 0, 23}));
  EXPECT_EQ(plan.range_end, (std::vector<int32_t>{0, 23, 48}));
  // 23 layers of 4 experts each make 92.
  EXPECT_EQ(peer_card_text(plan, 1, 48), "92 experts, layers 0-22");
  EXPECT_EQ(peer_card_text(plan, 0, 48), "");
}

TEST(PeerPlanTest, Refusals) {
  struct Case {
    const char* what;
    size_t cards;
    PeerNeed need;
    std::vector<uint64_t> rooms;
    std::string refusal;
  };
  // One expert in each of 4 layers costs 400, and with the reserve of 1000 the least usable room
  // is 1400. The first row offers 1399 and is refused by a single byte.
  PeerNeed tight;
  tight.kind = 1;
  tight.sizes.assign(4, 100);
  tight.experts = 8;
  tight.reserve = 1000;
  PeerNeed all = tight;
  all.main_holds_all = true;
  PeerNeed many = tight;
  many.sizes.assign(1, 100);
  PeerNeed no_items;
  no_items.kind = 2;
  // The advice depends on the number of cards: with two, dropping the second leaves only gpu 1,
  // while with three the card is to be left out. A need without items is reported like a main card
  // that holds everything.
  const Case cases[] = {
      {"no room", 2, tight, {0, 1399}, "gpu-mode peer: GPU 2 would hold nothing: no room for an expert; use gpu 1"},
      {"main holds all", 2, all, {0, 0}, "gpu-mode peer: GPU 2 would hold nothing: the main card holds every expert; use gpu 1"},
      {"more second cards than layers", 3, many, {0, 1 << 20, 1 << 20},
       "gpu-mode peer: GPU 2 would hold nothing: no room for an expert; leave it out of gpu"},
      {"no items", 2, no_items, {0, 1 << 20}, "gpu-mode peer: GPU 2 would hold nothing: the main card holds every expert; use gpu 1"},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> free(c.cards, GiB);
    std::string refusal;
    PeerPlacement plan = plan_peer_experts(cards_of(1, free), c.need, c.rooms, refusal);
    EXPECT_EQ(refusal, c.refusal) << c.what;
    // A refused plan must not carry a count that a caller could place.
    EXPECT_EQ(plan.experts_per_layer, 0) << c.what;
  }
  // Enough room for one expert of every layer.
  std::string refusal;
  // The boundary from the other side: exactly 1400 is enough.
  PeerPlacement plan = plan_peer_experts(cards_of(1, {GiB, GiB}), tight, {0, 1400}, refusal);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(plan.experts_per_layer, 1);
}

TEST(PeerPlanTest, ItemsAndPromptLayers) {
  PeerNeed need;
  // Kind 2 places single items by size, where kind 1 places the same number of experts in each
  // layer.
  need.kind = 2;
  need.sizes = {GiB, GiB, GiB, GiB};
  need.reserve = GiB / 2;
  need.layers = 40;
  need.first_layers = 4;
  std::string refusal;
  GpuCards cards = cards_of(1, {GiB, GiB});
  // 2.5 GiB of room less the reserve of 0.5 leaves space for two items of 1 GiB.
  PeerPlacement plan = plan_peer_experts(cards, need, {0, 2 * GiB + GiB / 2}, refusal);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(plan.card_items, (std::vector<int64_t>{0, 2}));
  // Items are taken from the front of the list; -1 marks those given to no second card.
  EXPECT_EQ(plan.item_card, (std::vector<int32_t>{1, 1, -1, -1}));
  ASSERT_EQ(plan.prompt_first.size(), 2u);
  // The first prompt layer is read back from the plan, so this checks the wording and the last
  // layer, 39, but not where the layers are divided.
  EXPECT_EQ(peer_card_text(plan, 1, 40),
            "2 experts (2.0 GiB), prompt layers " + std::to_string(plan.prompt_first[1]) + "-39");

  // Kind 0 with prompt layers: nothing per expert, the prompt layers still divided.
  PeerNeed layers_only;
  layers_only.layers = 40;
  // Both rooms are 0 and there is still no refusal, because no expert has to be stored.
  plan = plan_peer_experts(cards, layers_only, {0, 0}, refusal);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(plan.prompt_first.size(), 2u);
  EXPECT_EQ(peer_card_text(plan, 1, 40).rfind("prompt layers ", 0), 0u);
}

// Stands in for a model with 4 layers of 8 experts at 1 MiB each. All 32 MiB fit easily in the 1
// GiB that card_room reports, so the test is about the calls and not about limits.
class RecordingPeers : public PeerHooks {
 public:
  bool open_peer(uint64_t card, int32_t device, std::string&) override {
    opened.emplace_back(card, device);
    return true;
  }
  int64_t card_room(uint64_t) override { return int64_t{1} << 30; }
  PeerNeed peer_need() override {
    PeerNeed n;
    n.kind = 1;
    n.sizes.assign(4, uint64_t{1} << 20);
    n.experts = 8;
    return n;
  }
  bool peer_place(const PeerPlacement& plan, std::string&) override {
    placed = plan.experts_per_layer;
    return true;
  }
  std::string main_text() override { return "main"; }
  std::vector<std::pair<uint64_t, int32_t>> opened;
  int32_t placed = 0;
};

TEST(PeerPlanTest, PlaceAllDrivesTheHooks) {
  RecordingPeers peers;
  std::string error;
  // Before a placement there is no text, not even the one from main_text.
  EXPECT_EQ(peers.card_text(0), "");
  ASSERT_TRUE(peers.place_all(cards_of(2, {GiB, GiB}), error));  // split mode: nothing
  EXPECT_TRUE(peers.opened.empty());
  ASSERT_TRUE(peers.place_all(cards_of(1, {GiB, GiB}), error)) << error;
  // Only the second card is opened, with its index and its device number; the main card gets no
  // open_peer call.
  EXPECT_EQ(peers.opened, (std::vector<std::pair<uint64_t, int32_t>>{{1, 1}}));
  EXPECT_EQ(peers.placed, 8);
  EXPECT_EQ(peers.card_text(0), "main");
  // All 8 experts of the 4 layers fit, which gives 8 x 4 = 32.
  EXPECT_EQ(peers.card_text(1), "32 experts, layers 0-3");
}

// Takes the cuts already planned and moves them when a card's share is more than its rate
// supports. The last argument is the least number of layers worth keeping on a card.
TEST(PeerPlanTest, Rebalance) {
  // The second card begins with 20 of the 40 layers.
  const std::vector<int32_t> starts{0, 20};
  // Shares that no rate caps: unchanged.
  EXPECT_EQ(rebalance_layer_starts(starts, {0.5, 0.5}, {1.0, 1.0}, 40, 2), starts);
  // The second card's share outruns its rate: it keeps what its rate allows.
  EXPECT_EQ(rebalance_layer_starts(starts, {0.5, 0.5}, {1.0, 0.25}, 40, 2), (std::vector<int32_t>{0, 32}));
  // A capped card whose share falls below two layers gets none.
  EXPECT_EQ(rebalance_layer_starts(starts, {0.5, 0.5}, {1.0, 0.01}, 40, 2), (std::vector<int32_t>{0, 40}));
  // One share for two cards does not match the starts, so the cuts come back as they were.
  EXPECT_EQ(rebalance_layer_starts(starts, {0.5}, {1.0, 0.25}, 40, 2), starts);
}

TEST(RopeTest, OptionChecks) {
  struct Case {
    void (*set)(RopeOptions&);
    bool done;
  };
  // Zero for rope_scale and -1 for yarn_ext_factor pass, while 0.5 and -1.5 do not, so the checks
  // must let these two values through before testing the range. NAN needs care because it compares
  // false with every number, and a test for too small or too large would miss it.
  const Case cases[] = {
      {[](RopeOptions&) {}, false},
      {[](RopeOptions& o) { o.rope_scale = 0.5; }, true},
      {[](RopeOptions& o) { o.rope_scale = 0; }, false},
      {[](RopeOptions& o) { o.yarn_ext_factor = -1; }, false},
      {[](RopeOptions& o) { o.yarn_ext_factor = -1.5; }, true},
      {[](RopeOptions& o) { o.rope_scaling = "longrope"; }, true},
      {[](RopeOptions& o) { o.rope_freq_base = 1; }, true},
      {[](RopeOptions& o) { o.yarn_beta_slow = NAN; }, true},
  };
  for (const Case& c : cases) {
    RopeOptions o;
    c.set(o);
    ExitStatus s = check_rope_options(o, "test");
    EXPECT_EQ(s.done, c.done);
    if (s.done) {
      // The code has a meaning only when done is set, so it is not looked at for accepted options.
      EXPECT_EQ(s.code, 2);
    }
  }
}

// The record passed to resolve_rope is both input and output: it goes in as the model's own
// settings and comes out resolved. It is reset from model before each case, or a type or factor
// from one case would leak into the next.
TEST(RopeTest, Resolution) {
  RopeScaling model;
  model.freq_base = 1e6;
  model.orig_ctx = 32768;
  std::string error;
  // No flags, no keys: the model's record stays and nothing is to be said.
  RopeScaling r = model;
  ASSERT_TRUE(resolve_rope({}, {}, 8192, "test", r, error)) << error;
  EXPECT_EQ(r.type, RopeScaling::kNone);
  EXPECT_EQ(r.freq_base, 1e6);
  EXPECT_EQ(rope_settings_text({}), "");
  // none with --rope-scale 4 uses factor 1.
  RopeOptions none;
  none.rope_scaling = "none";
  none.rope_scale = 4;
  r = model;
  ASSERT_TRUE(resolve_rope(none, {}, 8192, "test", r, error));
  // The type decides: with none, the scale of 4 given beside it has no effect.
  EXPECT_EQ(r.factor, 1.0);
  // yarn with factor 4 from the keys: the magnitude correction is 1 + 0.1 ln 4.
  RopeKeys keys;
  keys.type = "yarn";
  keys.factor = 4;
  r = model;
  // The context of 131072 is the original 32768 times the factor 4.
  ASSERT_TRUE(resolve_rope({}, keys, 131072, "test", r, error)) << error;
  EXPECT_EQ(r.type, RopeScaling::kYarn);
  EXPECT_EQ(r.factor, 4.0);
  EXPECT_EQ(r.ext_factor, 1.0);
  // For factor 4 this is about 1.1386.
  EXPECT_NEAR(r.magnitude(), 1 + 0.1 * std::log(4.0), 1e-12);
  // linear from the flags overrides the key's type; the frequency base follows the flag.
  RopeOptions linear;
  linear.rope_scaling = "linear";
  linear.rope_scale = 2;
  linear.rope_freq_base = 5e5;
  r = model;
  // The keys still hold yarn with factor 4 from the case above, so this shows the flags winning
  // over them.
  ASSERT_TRUE(resolve_rope(linear, keys, 8192, "test", r, error));
  EXPECT_EQ(r.type, RopeScaling::kLinear);
  EXPECT_EQ(r.freq_base, 5e5);
  EXPECT_EQ(r.ext_factor, 0.0);
  EXPECT_EQ(rope_settings_text(linear), "rope linear 2 500000 0 0 -1 1 32 1");
  // A type the engine does not know fails the load.
  keys.type = "longrope";
  r = model;
  // No flags are given, so the key's type is the one used and its name has to appear in the error.
  EXPECT_FALSE(resolve_rope({}, keys, 8192, "test", r, error));
  EXPECT_EQ(error, "the model file carries rope.scaling.type 'longrope' - none, linear or yarn only");
  // A resolved record that fails its check.
  RopeScaling no_ctx;
  no_ctx.freq_base = 10000;
  no_ctx.orig_ctx = 0;
  RopeOptions yarn;
  yarn.rope_scaling = "yarn";
  yarn.rope_scale = 4;
  // Neither the flags nor the keys supply an original context, so the 0 in the record reaches the
  // final check. The freq_scale in the message is the inverse of the factor, 1/4.
  EXPECT_FALSE(resolve_rope(yarn, {}, 8192, "test", no_ctx, error));
  EXPECT_EQ(error,
            "invalid rope scaling configuration: the original (trained) context must be finite and > 0 (type yarn, "
            "factor 4, freq_scale 0.25, base 10000, original context 0)");
}

// The numbers are stored as f32, f64 and u32 and must all arrive as doubles. The values chosen are
// exact in each type, so plain equality can be used.
TEST(RopeTest, KeysOfAnyNumericType) {
  namespace pg = tools::packgen;
  pg::GgufSpec spec;
  spec.kv.emplace_back("general.architecture", pg::kv_string("qwen35"));
  spec.kv.emplace_back("qwen35.rope.freq_base", pg::kv_f32(1000000.0f));
  spec.kv.emplace_back("qwen35.rope.scaling.type", pg::kv_string("yarn"));
  spec.kv.emplace_back("qwen35.rope.scaling.factor", pg::kv_f64(4.0));
  spec.kv.emplace_back("qwen35.rope.scaling.original_context_length", pg::kv_u32(32768));
  const std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  auto gguf = pack::GgufFile::from_memory(bytes.data(), bytes.size(), "rope.gguf");
  const RopeKeys keys = read_rope_keys(*gguf, "qwen35");
  EXPECT_EQ(keys.type, "yarn");
  EXPECT_EQ(keys.factor, 4.0);
  EXPECT_EQ(keys.orig_ctx, 32768.0);
  EXPECT_EQ(keys.freq_base, 1000000.0);
  // Keys are looked up under the given family prefix. Another prefix finds nothing in the same
  // file and gives an empty type and factor 0, without an error.
  const RopeKeys none = read_rope_keys(*gguf, "gemma4");
  EXPECT_EQ(none.type, "");
  EXPECT_EQ(none.factor, 0.0);
}

TEST(RopeTest, Flags) {
  std::vector<std::string> args{"--rope-scaling", "yarn", "--yarn-beta-fast", "16", "--other"};
  ArgCursor cursor{&args, 0};
  RopeOptions o;
  EXPECT_TRUE(parse_rope_flag(args[0], cursor, o));
  // The parser leaves the cursor on the value it consumed, not after it; the caller's own step
  // then moves on to the next flag.
  EXPECT_EQ(cursor.index, 1u);
  cursor.index = 2;
  EXPECT_TRUE(parse_rope_flag(args[2], cursor, o));
  EXPECT_EQ(o.rope_scaling, "yarn");
  EXPECT_EQ(o.yarn_beta_fast, 16.0);
  cursor.index = 4;
  // An unknown flag is reported with false and is not an error here, so a caller can offer it to
  // another parser.
  EXPECT_FALSE(parse_rope_flag(args[4], cursor, o));
  std::vector<std::string> lone{"--rope-scale"};
  ArgCursor end{&lone, 0};
  // A missing value ends the process, so the call runs in a child process, where the exit code and
  // the error output can be checked.
  EXPECT_EXIT(parse_rope_flag(lone[0], end, o), ::testing::ExitedWithCode(2), "--rope-scale needs a value");
}

TEST(RouteTest, ParsingAndSettling) {
  struct Case {
    std::vector<std::string> args;
    int32_t k;
    int exit_code;        // after parsing
    bool done;            // after settling
    int32_t tail_skip;    // settled
    float prior;          // settled
    std::vector<std::string> notes;
  };
  // In the first row the word after --route-tail-skip is another flag and must not be taken as its
  // value; the bare flag settles to 7 with k 8. A skip of 16 already fails in parsing, while 9
  // parses and is refused only when it is settled against k. Notes put the prior first whatever
  // the order of the arguments. Rows that stop early leave their later columns unchecked.
  const Case cases[] = {
      {{"--route-tail-skip", "--route-prior"}, 8, 0, false, 7, 0.05f, {"--route-prior", "--route-tail-skip"}},
      {{"--route-tail-skip", "16"}, 8, 2, false, -1, 0.0f, {}},
      {{"--route-tail-skip", "9"}, 8, 0, true, 9, 0.0f, {}},
      {{"--route-prior", "0"}, 8, 2, false, 0, 0.05f, {"--route-prior"}},
      {{"--route-prior", "17"}, 8, 2, false, 0, 0.05f, {"--route-prior"}},
      {{"--route-prior", "16"}, 8, 0, false, 0, 16.0f, {"--route-prior"}},
      {{"--route-tail-skip"}, 0, 0, true, -1, 0.0f, {}},
      {{"--route-prior"}, 0, 0, false, 0, 0.05f, {"--route-prior"}},
  };
  for (const Case& c : cases) {
    RouteOptions o;
    int exit_code = 0;
    ArgCursor cursor{&c.args, 0};
    // parse_route_flag moves the index over a value it takes, and the loop's increment then steps
    // past the last word used.
    for (; cursor.index < c.args.size(); ++cursor.index)
      EXPECT_TRUE(parse_route_flag(c.args[cursor.index], cursor, o, exit_code));
    EXPECT_EQ(exit_code, c.exit_code) << c.args[0];
    // Options that failed to parse are not settled, since finish_route_options expects parsed
    // ones.
    if (exit_code != 0) continue;
    ExitStatus s;
    std::vector<LossyNote> notes;
    finish_route_options(s, o, notes, c.k, 0.05f, "test");
    EXPECT_EQ(s.done, c.done) << c.args[0];
    if (s.done) continue;
    EXPECT_EQ(o.route_tail_skip, c.tail_skip) << c.args[0];
    // Exact float comparison works because the default of 0.05f and the value 16 are passed
    // through without arithmetic.
    EXPECT_EQ(o.route_prior, c.prior) << c.args[0];
    std::vector<std::string> names;
    for (const LossyNote& n : notes) names.push_back(n.name);
    EXPECT_EQ(names, c.notes) << c.args[0];
  }
  RouteOptions o;
  o.route_tail_skip = 3;
  std::vector<LossyNote> notes;
  ExitStatus s;
  // The skip is set directly, without parsing. No prior was asked for, so the default of 0.1 must
  // not produce a second note.
  finish_route_options(s, o, notes, 8, 0.1f, "test");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].description, "--route-tail-skip 3 drops low-ranked missed experts");
}

TEST(PromptSplitTest, Retuning) {
  // A start of 20 with 40 layers puts 20 on the second card; a start of 40 would leave it none.
  PromptSplitModel m;
  m.layers = 40;
  m.lowest_start = 4;
  m.start = 20;
  m.on = 1;
  // Fewer than four chunks never retune.
  EXPECT_FALSE(m.retune(20, 3, 1.0, 0.5));
  // The model's own prediction of the current split is kept.
  const double t1 = 0.001, t2 = 0.001;
  // The measured times are built from the model itself, with 20 layers at 0.001 s over 8 chunks
  // giving 0.16 s for the second stage. Since the prediction is met and both cards are equally
  // fast, there is no reason to move.
  EXPECT_FALSE(m.retune(20, 8, m.time(20, t1, t2, 8), 20 * t2 * 8));
  EXPECT_EQ(m.start, 20);
  // A slow second stage: every layer back on the main card.
  EXPECT_TRUE(m.retune(20, 8, m.time(20, t1, 0.01, 8), 20 * 0.01 * 8));
  // The 20 layers on the slow card cost 0.2 s a chunk, while all 40 on the main card cost 0.04 s.
  // The result may pass over lowest_start, because 40 means no split at all.
  EXPECT_EQ(m.start, 40);
  // The pipeline model itself: k = 0 is the main card alone.
  EXPECT_DOUBLE_EQ(m.time(0, 0.5, 9.0, 4), 4 * 40 * 0.5);
}

}  // namespace
}  // namespace trevik::model
