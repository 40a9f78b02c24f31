// The prompt split's stage reader kept from read to read, in a served start on two emulated cards
// (the full-weight MoE pack with 36 experts a layer, layers 2-3 on CUDA1, chunks of 2): the first
// read sets CUDA1's reader up in the top slots its card lends, the second lays the same reader
// out again in that read's lent slots and leaves the first read's session bytes and pick; a
// reader that refuses its layout ends the read with its text before anything is read, gives
// every lent slot back with its expert and is stopped. The main card's part of a split read runs
// on the engine's kept reader, which goes back to reading alone: an ordinary read after the split
// reads needs no set-up and leaves the bytes of the ordinary read the fresh engine made; a kept
// reader whose layout is for another chunk ends the split read with the text that says so.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_stage_reader_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitStageReader : public split_serve_read::SplitServeRead {};

constexpr int32_t kLayers = 4, kExperts = 36;

// Where each expert is on the peer card, how many it holds and how many of those slots hold
// their expert's bytes.
struct PeerSlots {
  std::vector<int32_t> map;
  int32_t held = 0, right = 0;
};

PeerSlots peer_slots(qs::QfnEngine& e) {
  PeerSlots out;
  core::PeerExperts* peer = e.refs.second_card;
  if (peer == nullptr) return out;
  for (int32_t l = 0; l < kLayers; ++l)
    for (int32_t x = 0; x < kExperts; ++x) {
      const int32_t slot = peer->slot_for(l, x);
      out.map.push_back(slot);
      if (slot < 0) continue;
      ++out.held;
      const std::vector<uint8_t> held = split_serve_read::slot_bytes(peer->slots, slot);
      const void* blob = e.refs.expert_source->blob(l, x);
      if (blob != nullptr && !held.empty() && std::memcmp(held.data(), blob, held.size()) == 0) ++out.right;
    }
  return out;
}

TEST_F(SplitStageReader, TheSecondReadLaysTheKeptReaderOutAgainAndARefusalEndsTheReadWithItsText) {
  // 36 experts a layer: 8 in CUDA0's cache, the rest on CUDA1, whose cache then has room to
  // lend the stage's reader its buffers beside its weights and state. The other split-read tests
  // take the same pack, so a build describes it once for them all.
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, kLayers, kExperts, error)) << error;
  o.serve = true;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;         // every read through the prompt reader
  o.prefill_cpu_share = 0;  // every prompt expert on a card
  o.reproducible = true;
  // Four tokens in chunks of 2 ([0, 2) over the stage, [2, 4) kept), then a window of the fifth.
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 5};
  // The ordinary reads take one chunk of 2 and a window of the third token: what they show (the
  // main card's reader set up once, then reading alone again after the split reads with the
  // fresh engine's bytes) needs no second chunk, and each chunk costs some 2 CPU-s here.
  const std::vector<int32_t> ordinary = {7, 22, 41};
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_EQ(e.refs.prompt_stages.size(), 1u);
      const core::ExpertCache& cache = e.refs.second_card->slots;
      const qs::PromptStage& stage = *e.refs.prompt_stages.front();
      const PeerSlots before = peer_slots(e);
      // An ordinary read of the short prompt: the split switched off for it.
      const int64_t split_chunk = e.split_chunk;
      const auto ordinary_read = [&](split_serve_read::Left& out) {
        e.split_chunk = 0;
        const bool read = split_serve_read::read_and_keep(*s, ordinary, out);
        e.split_chunk = split_chunk;
        return read;
      };

      // The fresh engine's ordinary read sets the main card's reader up.
      split_serve_read::Left alone;
      ASSERT_TRUE(ordinary_read(alone));
      ASSERT_EQ(alone.split_reads, 0);
      ASSERT_NE(e.reader.prefill, nullptr);
      q::Prefill* const main = e.reader.prefill.get();
      ASSERT_GT(e.reader.capacity, 0);
      EXPECT_EQ(main->handoff_tokens(), 0);
      kernels::cpu::ExpertPool* const pool = main->state().pool;
      const int64_t main_layouts = e.reader_layouts;

      // The first split read sets the stage's reader up in the card's lent slots and runs the
      // main card's layers on the kept reader (its hand-off buffers are the chain's), which it
      // leaves reading alone.
      split_serve_read::Left fresh;
      ASSERT_TRUE(split_serve_read::read_and_keep(*s, prompt, fresh));
      ASSERT_EQ(fresh.split_reads, 1);
      EXPECT_EQ(e.reader_layouts, main_layouts + 1) << "the stage's reader set up, the main card's kept";
      EXPECT_EQ(e.reader.prefill.get(), main);
      EXPECT_GE(main->handoff_tokens(), 2) << "the main card's layers ran on the kept reader";
      EXPECT_EQ(e.reader.tokens, 2);
      EXPECT_EQ(main->layer_begin(), 0);
      EXPECT_FALSE(main->cancel_hook) << "no hook of the split stays on the reader";
      EXPECT_FALSE(main->rows_hook);
      EXPECT_FALSE(main->chunk_hook);
      EXPECT_EQ(main->first_chunk_cap, 0);
      EXPECT_EQ(main->state().pool, pool) << "the reader's CPU pool back";
      ASSERT_EQ(e.split_readers.size(), 1u);
      qs::QfnEngine::SplitReader& kept = e.split_readers.front();
      ASSERT_NE(kept.prefill, nullptr);
      EXPECT_EQ(kept.layouts, 1);
      EXPECT_EQ(kept.relayouts, 0);
      EXPECT_EQ(kept.capacity, 2);
      q::Prefill* reader = kept.prefill.get();
      const cudaStream_t stream = kept.stream;
      ASSERT_NE(stream, nullptr) << "the reader stays set up on its stream";
      ASSERT_TRUE(reader->state().borrowed);
      const int64_t layouts = e.reader_layouts, relayouts = e.reader_relayouts;

      // The second read lays that reader out again in its lent slots: no set-up, the same reader
      // and stream, its buffers from the front of the first lent slot below the image, and the
      // session bytes and pick of the first read.
      split_serve_read::Left relaid;
      ASSERT_TRUE(split_serve_read::read_and_keep(*s, prompt, relaid));
      EXPECT_EQ(relaid.split_reads, 1);
      EXPECT_EQ(kept.layouts, 1) << "the kept reader is not set up again";
      EXPECT_EQ(kept.relayouts, 1);
      EXPECT_EQ(e.reader_layouts, layouts);
      EXPECT_EQ(e.reader_relayouts, relayouts + 1);
      EXPECT_EQ(kept.prefill.get(), reader);
      EXPECT_EQ(kept.stream, stream);
      const auto front = reinterpret_cast<uint64_t>(reader->state().gemm_half);
      const int64_t slot = qs::cache_slot_at(cache, front);
      ASSERT_GE(slot, 0);
      EXPECT_EQ(front, reinterpret_cast<uint64_t>(cache.slot_ptr(slot))) << "the buffers start at a lent slot";
      EXPECT_LT(front, stage.image_base);
      ASSERT_FALSE(fresh.k.empty());
      EXPECT_EQ(relaid.k, fresh.k) << "K";
      EXPECT_EQ(relaid.v, fresh.v) << "V";
      EXPECT_EQ(relaid.gdn, fresh.gdn) << "the GDN states";
      EXPECT_EQ(relaid.pick, fresh.pick);
      const PeerSlots after = peer_slots(e);
      ASSERT_GT(before.held, 0);
      EXPECT_EQ(after.map, before.map);
      EXPECT_EQ(after.right, before.held);

      // An ordinary read after the split reads: no set-up, the same reader, and the bytes and
      // pick of the fresh engine's ordinary read. The buffers are kept from here on, so that the
      // main reader's layout stands from read to read.
      e.keep_buffers = true;
      split_serve_read::Left again;
      ASSERT_TRUE(ordinary_read(again));
      EXPECT_EQ(again.split_reads, 0);
      EXPECT_EQ(e.reader_layouts, main_layouts + 1) << "the main card's reader is not set up again";
      EXPECT_EQ(e.reader.prefill.get(), main);
      ASSERT_FALSE(alone.k.empty());
      EXPECT_EQ(again.k, alone.k) << "K";
      EXPECT_EQ(again.v, alone.v) << "V";
      EXPECT_EQ(again.gdn, alone.gdn) << "the GDN states";
      EXPECT_EQ(again.pick, alone.pick);

      // A reader that refuses its layout ends the read before the stages start, with its text
      // and the fallback still allowed; the slots come back with their experts and the reader
      // is stopped. The refusal: the reader's own record of its set-up chunk lowered to 1, so
      // that it refuses a layout for chunks of 2 while the engine's record still allows one.
      model::PrefillRequest r;
      const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
      r.ids = prompt.data();
      r.count = n;
      r.start = 0;
      r.remaining = n + 1;
      r.last_row = n;
      r.more = true;
      const qs::SplitPlan plan = e.plan_split_read(s->slot, 0, n, false);
      ASSERT_EQ(plan.chunk, 2);
      const int64_t reads = e.split_reads;
      reader->state().capacity_tokens = 1;
      bool fallback = false;
      std::string why;
      const bool read = e.read_across(s->slot, r, plan, fallback, why);
      EXPECT_FALSE(read);
      EXPECT_TRUE(fallback) << "nothing was read: the read may still go to CUDA0";
      EXPECT_EQ(why, "prompt split: CUDA1: prefill: relayout needs borrowed buffers and a chunk of at most 1");
      EXPECT_EQ(e.split_reads, reads);
      EXPECT_EQ(kept.capacity, 0) << "a reader without a layout is stopped";
      EXPECT_EQ(kept.stream, nullptr);
      EXPECT_EQ(kept.relayouts, 1);
      EXPECT_EQ(kept.layouts, 1);
      const PeerSlots back = peer_slots(e);
      EXPECT_EQ(back.map, before.map);
      EXPECT_EQ(back.right, before.held) << "every lent slot holds its expert again";

      // The main card's kept reader laid out for another chunk than the split's: the read ends
      // before the stages start, with the text that says so, nothing read and every lent slot
      // back; the reader is stopped. The mismatch: the reader's own record of its chunk lowered
      // to 1 while the engine's record of its layout stands.
      ASSERT_TRUE(e.reader.laid);
      main->state().chunk_tokens = 1;
      fallback = false;
      why.clear();
      EXPECT_FALSE(e.read_across(s->slot, r, plan, fallback, why));
      EXPECT_TRUE(fallback);
      EXPECT_EQ(why, "prompt split: the main card's prompt buffers are not laid out for the split's chunk");
      EXPECT_EQ(e.split_reads, reads);
      EXPECT_EQ(e.reader.capacity, 0) << "the main card's reader is stopped";
      EXPECT_FALSE(e.reader.laid);
      const PeerSlots last = peer_slots(e);
      EXPECT_EQ(last.map, before.map);
      EXPECT_EQ(last.right, before.held);
      e.keep_buffers = false;
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_TRUE(reached) << err;
  EXPECT_EQ(code, 0) << err;
}

}  // namespace
}  // namespace split_stage_reader_cases
}  // namespace trevik::test
