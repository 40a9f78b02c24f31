// A served prompt read in lent expert-cache slots, end to end: the staged start plans the main
// card's prompt path, a prompt chunk longer than --short-read reads through the prompt reader
// with its buffers laid out in the cache's top slots (their experts out of the residency table
// and read from the pack meanwhile), the window after it gives the reference forward pass's id,
// and when the prompt settles every lent slot holds its expert's pack bytes again.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_loan_read_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// The MoE pack with 28 experts a layer (112 in all, every one profiled into VRAM): its cache can
// hold a chunk's buffers (a 33-slot expert ring and the reader's scratch) in its top slots.
constexpr int64_t kLayers = 4, kExperts = 28;

class ServeLoanRead : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(ServeLoanRead, ALongServedPromptReadsInLentCacheSlotsAndTheyComeBackRefilled) {
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  // The reference reads the description's weights where they are: it stays for the test.
  const tools::packgen::PackSpec described = full_moe_description(kExperts);
  const qwen4exp_ref::Forward f(described, full_moe_shape(kExperts));

  q::Options o;
  ASSERT_TRUE(full_serve_options(pack, tree_.path("experts.prof"), kLayers, kExperts, o, error)) << error;
  o.short_read = 3;  // low, so that the cheap chunk takes the prompt reader
  o.prefill_given = true;  // --prefill 8: the read is laid out for its 8 tokens
  o.prefill_chunk = 8;
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9};

  bool reached = false;
  int32_t pick = -1;
  size_t lent_during = 0;
  bool overwritten = false;
  std::vector<int32_t> slots_before, slots_after;
  int64_t checked = 0;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) {
      ADD_FAILURE() << "not a qwen4exp session";
      return 1;
    }
    qs::QfnEngine& e = *s->engine;
    // The start made the main card's prompt card; 112 slots cannot keep 128 beside a loan, so
    // the plan lends nothing.
    if (e.prompt_cards.size() != 1 || e.refs.cache == nullptr || e.refs.vram_slot_of == nullptr) {
      ADD_FAILURE() << "the start made no prompt card over the cache";
      return 1;
    }
    qs::PromptCard& card = e.prompt_cards.front();
    EXPECT_EQ(card.cache, e.refs.cache);
    EXPECT_EQ(card.lent_first, -1);
    // The whole cache may lend here, and a reserve no card has keeps the buffers out of memory
    // of their own.
    card.lent_first = 0;
    e.opts.vram_reserve_mib = int64_t{1} << 30;
    EXPECT_EQ(e.opts.prefill_chunk, 8);  // a fixed chunk no card can lend for keeps its value
    const core::ExpertCache& cache = *e.refs.cache;
    slots_before = *e.refs.vram_slot_of;

    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = 8;
    chunk.start = 0;
    chunk.remaining = 8;
    const model::Result read = s->prefill_chunk(chunk);
    EXPECT_TRUE(read.ok()) << read.message;
    lent_during = card.lent.size();
    // The reader's buffers lay over the lent slots: some of them no longer hold their experts
    // (which ones depends on the buffers' layout and on what this read writes).
    for (const qs::LentEntry& lent : card.lent) {
      const int64_t layer = lent.index / kExperts, expert = lent.index % kExperts;
      const int64_t bytes = e.layer_blob_bytes(layer);
      std::vector<uint8_t> got(static_cast<size_t>(bytes));
      EXPECT_EQ(cudaMemcpy(got.data(), cache.slot_ptr(lent.slot), got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
      const void* want = e.refs.expert_source->blob(layer, expert);
      overwritten = overwritten || (want != nullptr && std::memcmp(got.data(), want, got.size()) != 0);
    }

    pick = served_row_kept(s, &prompt[8], 8);

    // The prompt settles: every lent slot comes back with its expert's pack bytes.
    s->warm_up();
    EXPECT_TRUE(card.lent.empty());
    slots_after = *e.refs.vram_slot_of;
    for (int64_t l = 0; l < kLayers; ++l)
      for (int64_t x = 0; x < kExperts; ++x) {
        const int32_t slot = slots_after[static_cast<size_t>(l * kExperts + x)];
        if (slot < 0) continue;
        std::vector<uint8_t> got(static_cast<size_t>(e.layer_blob_bytes(l)));
        EXPECT_EQ(cudaMemcpy(got.data(), cache.slot_ptr(slot), got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        const void* want = e.refs.expert_source->blob(l, x);
        EXPECT_TRUE(want != nullptr && std::memcmp(got.data(), want, got.size()) == 0)
            << "slot " << slot << " does not hold " << l << "/" << x;
        ++checked;
      }
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  EXPECT_NE(err.find("trevik batch: a read lends cache slots for a part of 8 tokens (chunk 8)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("prefill 8 tokens in 1 chunks"), std::string::npos) << err;
  EXPECT_GT(lent_during, 0u) << err;
  EXPECT_TRUE(overwritten) << "the read's buffers were not in the lent slots";
  // Every expert has its slot again, the one it had.
  EXPECT_EQ(slots_after, slots_before);
  EXPECT_EQ(checked, kLayers * kExperts);
  // The tie tolerance of the MoE pack's other served tests (1e-2: the engine's fp32 sums, FP8
  // hyper-connection read and fast exponentials are not modelled by the reference).
  qwen4exp_ref::expect_reference_ids(f, prompt, {pick}, 64, 1e-2);
}

}  // namespace
}  // namespace serve_loan_read_cases
}  // namespace trevik::test
