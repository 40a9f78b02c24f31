// The second card's takes of experts the KV moved off the main card, around a split read that
// holds the card's top slots (a served start on two emulated cards over the full-weight MoE pack
// with 8 experts a layer: 2 a layer in the main cache, 4 on the peer card, 2 on neither). Takes
// asked for during the read wait: the one into a lent slot goes into the give-back's plan (the
// slot comes back with the new expert), the one into a kept slot is placed once the lent slots
// are back. A take asked for outside a read is placed at once.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/split_rules.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_peer_takes_cases {
namespace {

namespace q = models::qwen4exp;

constexpr int64_t kLayers = 4, kExperts = 8;

const tools::packgen::PackSpec& moe8_description() {
  static const tools::packgen::PackSpec described = [] {
    Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
    spec.experts = kExperts;
    return qwen4exp_pack_spec(spec);
  }();
  return described;
}

// Two 8 GB emulated cards, split chunks of 2 tokens allowed.
class SplitPeerTakes : public split_serve_read::SplitServeRead {};

// Whether the card's slot of expert f holds f's pack bytes.
bool slot_holds(const core::PeerExperts& card, core::ExpertSource& source, int32_t f) {
  const int32_t slot = card.slot_for(f / kExperts, f % kExperts);
  if (slot < 0) return false;
  const uint64_t from = card.slots.slot_offsets.empty() ? static_cast<uint64_t>(slot * card.slots.slot_bytes)
                                                        : card.slots.slot_offsets[static_cast<size_t>(slot)];
  const uint64_t to = card.slots.slot_offsets.empty() ? from + static_cast<uint64_t>(card.slots.slot_bytes)
                                                      : card.slots.slot_offsets[static_cast<size_t>(slot) + 1];
  std::vector<uint8_t> held(static_cast<size_t>(to - from));
  const void* blob = source.blob(f / kExperts, f % kExperts);
  return blob != nullptr &&
         cudaMemcpy(held.data(), card.slots.slot_ptr(slot), held.size(), cudaMemcpyDeviceToHost) == cudaSuccess &&
         std::memcmp(held.data(), blob, held.size()) == 0;
}

TEST_F(SplitPeerTakes, TakesDuringASplitReadLandAfterItAndOneOutsideAtOnce) {
  const std::string pack = tree_.path("moe8.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe8", moe8_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  // Experts 0-5 of every layer ranked, 0 and 1 first: they fill the 8 main slots, 2-5 go to the
  // peer card, 6 and 7 stay in RAM.
  std::vector<core::ExpertPair> ranked;
  for (int32_t e = 0; e < 6; ++e)
    for (int32_t l = 0; l < kLayers; ++l) ranked.emplace_back(l, e);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, kLayers, kExperts, ranked, error)) << error;
  o.serve = true;
  o.max_context = 64;
  // Both cards' links at the emulated cards' rates, not the probes' noise: a stage that probes
  // slower than the main card's link loses its layers to it on a pack this small.
  o.reproducible = true;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;
  o.prefill_cpu_share = 0;

  // During the read (its first chunk's rows in): the first lent expert h and a kept one h2 of
  // another layer, each with a colder routing score than an expert of its layer on neither card
  // (x1, x2).
  int32_t h = -1, h2 = -1, x1 = -1, x2 = -1, lent_slot = -1, kept_slot = -1;
  bool deferred = false, taken = false, placed_during = true;
  size_t queued = 0;
  // After the read, and after a take outside one.
  int64_t split_reads = -1, applied = -1;
  size_t left_queued = 99;
  bool x1_in_lent_slot = false, x2_in_kept_slot = false, h_gone = false, h2_gone = false;
  int32_t peer_held = 0, peer_right = 0;
  int32_t x3 = -1, h3 = -1, h3_slot = -1;
  bool x3_placed = false, x3_queued = true;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    core::PeerExperts* card = e.refs.second_card;
    if (card == nullptr || e.refs.vram_slot_of == nullptr || e.refs.expert_source == nullptr) return 1;
    std::vector<float>& scores = e.pool_window.route_counts;
    scores.assign(static_cast<size_t>(kLayers * kExperts), 5.0f);
    const auto lent = [&](int32_t f) {
      if (e.peer_loan != nullptr)
        for (const auto& [expert, slot] : *e.peer_loan)
          if (expert == f) return true;
      return false;
    };
    const auto on_neither = [&](int32_t f) {
      return card->slot_for(f / kExperts, f % kExperts) < 0 && !lent(f) &&
             (*e.refs.vram_slot_of)[static_cast<size_t>(f)] < 0;
    };
    const auto first_on_neither = [&](int32_t layer) {
      for (int32_t x = 0; x < kExperts; ++x)
        if (on_neither(layer * kExperts + x)) return layer * static_cast<int32_t>(kExperts) + x;
      return -1;
    };
    const std::vector<int32_t> prompt = {7, 22, 41, 30, 5, 61, 12};
    model::PrefillRequest read;
    read.ids = prompt.data();
    read.count = 6;
    read.start = 0;
    read.remaining = 7;
    read.last_row = 6;
    read.more = true;
    read.on_rows = [&](int64_t) {
      if (taken || e.peer_loan == nullptr || e.peer_loan->empty()) return;
      taken = true;
      deferred = e.peer_defer;
      h = e.peer_loan->front().first;
      lent_slot = e.peer_loan->front().second;
      for (int32_t f = 0; f < kLayers * kExperts && h2 < 0; ++f)
        if (f / kExperts != h / kExperts && card->slot_for(f / kExperts, f % kExperts) >= 0) {
          h2 = f;
          kept_slot = card->slot_for(f / kExperts, f % kExperts);
        }
      if (h2 < 0) return;
      x1 = first_on_neither(static_cast<int32_t>(h / kExperts));
      x2 = first_on_neither(static_cast<int32_t>(h2 / kExperts));
      if (x1 < 0 || x2 < 0) return;
      scores[static_cast<size_t>(h)] = scores[static_cast<size_t>(h2)] = 0.0f;
      scores[static_cast<size_t>(x1)] = scores[static_cast<size_t>(x2)] = 9.0f;
      std::string why;
      if (!e.peer_take({x1, x2}, why)) ADD_FAILURE() << why;
      queued = e.peer_pending.size();
      placed_during = card->slot_for(x2 / kExperts, x2 % kExperts) >= 0;
    };
    const int64_t reads_before = e.split_reads;
    const model::Result ran = s->prefill_chunk(read);
    if (!ran.ok()) {
      ADD_FAILURE() << ran.message;
      return 1;
    }
    split_reads = e.split_reads - reads_before;
    applied = e.peer_applied;
    left_queued = e.peer_pending.size();
    if (x1 >= 0 && x2 >= 0) {
      x1_in_lent_slot = card->slot_for(x1 / kExperts, x1 % kExperts) == lent_slot &&
                        slot_holds(*card, *e.refs.expert_source, x1);
      x2_in_kept_slot = card->slot_for(x2 / kExperts, x2 % kExperts) == kept_slot &&
                        slot_holds(*card, *e.refs.expert_source, x2);
      h_gone = card->slot_for(h / kExperts, h % kExperts) < 0;
      h2_gone = card->slot_for(h2 / kExperts, h2 % kExperts) < 0;
    }
    for (int32_t f = 0; f < kLayers * kExperts; ++f)
      if (card->slot_for(f / kExperts, f % kExperts) >= 0) {
        ++peer_held;
        peer_right += slot_holds(*card, *e.refs.expert_source, f) ? 1 : 0;
      }
    // Outside a read: the coldest held expert of layer 0 gives its slot to one on neither card.
    for (int32_t f = 0; f < kExperts && h3 < 0; ++f)
      if (card->slot_for(0, f) >= 0 && f != x1 && f != x2) {
        h3 = f;
        h3_slot = card->slot_for(0, f);
      }
    x3 = first_on_neither(0);
    if (h3 < 0 || x3 < 0) return 1;
    scores[static_cast<size_t>(h3)] = 0.0f;
    scores[static_cast<size_t>(x3)] = 9.0f;
    std::string why;
    if (!e.peer_take({x3}, why)) ADD_FAILURE() << why;
    x3_queued = !e.peer_pending.empty();
    x3_placed = card->slot_for(0, x3) == h3_slot && slot_holds(*card, *e.refs.expert_source, x3);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(split_reads, 1) << err;
  ASSERT_TRUE(taken) << "the read never lent the peer card's slots\n" << err;
  ASSERT_GE(x1, 0);
  ASSERT_GE(x2, 0);
  // During the read both takes were queued, nothing placed.
  EXPECT_TRUE(deferred);
  EXPECT_EQ(queued, 2u);
  EXPECT_FALSE(placed_during);
  // After it: the lent slot came back holding x1 (through the give-back), the kept slot got x2;
  // h and h2 left the card; every slot holds its expert's pack bytes.
  // The take into the lent slot goes into the give-back's plan when the stage's give-back starts
  // after it; a give-back already under way leaves it to the placement after the read. Either
  // way the slot comes back holding the new expert and the peer took both (the line below).
  EXPECT_LE(applied, 1);
  EXPECT_EQ(left_queued, 0u);
  EXPECT_TRUE(x1_in_lent_slot);
  EXPECT_TRUE(x2_in_kept_slot);
  EXPECT_TRUE(h_gone);
  EXPECT_TRUE(h2_gone);
  EXPECT_EQ(peer_held, 16);
  EXPECT_EQ(peer_right, peer_held);
  EXPECT_NE(err.find("trevik serve: elastic KV: the peer took 2 of the 2 experts the KV moved off CUDA0 ("),
            std::string::npos)
      << err;
  // Outside a read the take is placed at once.
  EXPECT_FALSE(x3_queued);
  EXPECT_TRUE(x3_placed);
  EXPECT_NE(err.find("trevik serve: elastic KV: the peer took 1 of the 1 experts the KV moved off CUDA0 ("),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace split_peer_takes_cases
}  // namespace trevik::test
