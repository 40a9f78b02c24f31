// Serving over a layer split: the full-weight MoE pack served on two emulated cards cut at layer
// 2 (layers 0-1 on CUDA0, 2-3 and the head on CUDA1), no slot sessions and no drafts. A served
// prompt read and solo windows generate across the two stages' verify engines; every expert sits
// in a card's cache, so the hand-off carries the rows exactly and each window's logits are the
// one-card server's bit for bit, greedy and sampled, and its greedy ids the reference's. Then the
// split's small rules: the stage count, the hand-off bytes and the split line.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/sampler_params.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_serve_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitServe : public TwoCardStageTest {};

// A served run's windows: the ids and last-row logits of its greedy and its sampled generation,
// and what the engine's chain looked like.
struct Windows {
  int code = -1;
  std::string err;
  std::vector<int32_t> greedy, sampled;
  std::vector<std::vector<float>> greedy_logits, sampled_logits;
  int32_t stages = 0;
  std::vector<int32_t> devices;  // of each stage engine, in chain order
  bool chained = false;          // each stage engine's next is the next stage's
  // The layer hook's stage table: the second stage's first layer, and whether it points the pool
  // window at that stage's slots and plan record.
  int64_t second_first = -1;
  bool second_slots = false, second_plan = false;
  // The stage's residency table after a spoiled copy was published again.
  std::vector<int32_t> published, host_table;
  // The engine's slot count against the two caches' and its settings line.
  int64_t total_slots = -1, caches_slots = -2;
  std::string settings;
};

// The prompt from position 0 (with `read`, all but its last token as one served prompt read,
// else through windows of one row), then `count` ids, each the pick of a window of the one
// before; every window's row kept.
bool generate(qs::QfnSession& s, const std::vector<int32_t>& prompt, int32_t count, bool read,
              const kernels::SamplerParams* sampler, int64_t vocab, std::vector<int32_t>& ids,
              std::vector<std::vector<float>>& logits) {
  model::ModelSession* self = &s;
  const int32_t one = 1;
  int32_t pick = -1;
  std::vector<float> row(static_cast<size_t>(vocab));
  const size_t n = prompt.size();
  size_t from = 0;
  if (read) {
    model::PrefillRequest r;
    r.ids = prompt.data();
    r.count = static_cast<int32_t>(n) - 1;
    r.remaining = static_cast<int64_t>(n);
    r.last_row = static_cast<int32_t>(n) - 1;
    r.more = true;
    const model::Result ran = s.prefill_chunk(r);
    if (!ran.ok()) {
      ADD_FAILURE() << "the prompt read: " << ran.message;
      return false;
    }
    from = n - 1;
  }
  for (size_t p = from; p + 1 < n + static_cast<size_t>(count); ++p) {
    const int32_t token = p < n ? prompt[p] : ids.back();
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = static_cast<int64_t>(p);
    w.last_pick = &pick;
    w.sampler = sampler;
    w.logits = row.data();
    model::Result ran = s.decode_window(w);
    if (ran.ok()) ran = s.keep_rows(&self, &one, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << "position " << p << ": " << ran.message;
      return false;
    }
    if (p + 1 >= n) {
      ids.push_back(pick);
      logits.push_back(row);
    }
  }
  return true;
}

Windows serve_windows(q::Options o, const std::vector<int32_t>& prompt) {
  Windows out;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    qs::QfnEngine& e = *s->engine;
    out.stages = e.stage_count;
    out.chained = true;
    for (int32_t i = 0; i < e.stage_count; ++i) {
      out.devices.push_back(e.stage_engine(i).device);
      out.chained = out.chained &&
                    e.stage_engine(i).next_stage == (i + 1 < e.stage_count ? &e.stage_engine(i + 1) : nullptr);
    }
    if (e.stage_count == 2 && e.refs.split_stages.size() == 1) {
      const qs::StageRefs& st = e.refs.split_stages.front();
      out.second_first = e.handoff.first_layer[1];
      out.second_slots = st.cache != nullptr && e.handoff.stages[1].slot_base == st.cache->slot_ptr(0);
      out.second_plan = e.handoff.stages[1].plan == &st.verify->host_plan;
      out.total_slots = e.total_slots();
      out.caches_slots = e.refs.cache->n_slots + st.cache->n_slots;
      out.settings = e.settings_line();
      if (e.refs.vram_slot_of != nullptr && st.residency_device != nullptr) {
        out.host_table = *e.refs.vram_slot_of;
        const size_t bytes = out.host_table.size() * sizeof(int32_t);
        std::string error;
        out.published.assign(out.host_table.size(), 0);
        if (cudaMemset(st.residency_device, 0xFF, bytes) != cudaSuccess || !e.publish_residency(error) ||
            cudaMemcpy(out.published.data(), st.residency_device, bytes, cudaMemcpyDeviceToHost) != cudaSuccess)
          out.published.clear();
      }
    }
    kernels::SamplerParams warm;
    warm.greedy = false;
    warm.temperature = 1.5f;
    warm.top_k = 0;
    warm.top_p = 1.0f;
    warm.seed = 1234;
    const int64_t vocab = e.refs.n_vocab;
    // Two ids each: the second window reads the states the first one's kept row left on both
    // cards (each window costs some 1.2 CPU-s on the emulated cards).
    return generate(*s, prompt, 2, true, nullptr, vocab, out.greedy, out.greedy_logits) &&
                   generate(*s, prompt, 2, false, &warm, vocab, out.sampled, out.sampled_logits)
               ? 0
               : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  out.code = code;
  out.err = err;
  return out;
}

q::Options served(const TempTree& tree, const std::string& pack) {
  q::Options o = served_options(tree, pack, 0);
  o.short_read = 64;  // a served read of a few tokens goes through windows on one card too
  return o;
}

TEST_F(SplitServe, SoloWindowsOverTwoCardsGiveTheOneCardServersLogits) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // Two tokens: the greedy run reads one, the sampled run's windows start from position 0.
  const std::vector<int32_t> prompt = {7, 22};
  // One card holding all 16 experts.
  q::Options one = on_one_card(served(tree_, pack));
  const Windows alone = serve_windows(one, prompt);
  ASSERT_EQ(alone.code, 0) << alone.err;
  EXPECT_EQ(alone.stages, 1);
  // The split: CUDA0's 8 slots hold layers 0-1, CUDA1's cache layers 2-3.
  q::Options two = on_split(served(tree_, pack));
  const Windows split = serve_windows(two, prompt);
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.stages, 2);
  EXPECT_EQ(split.devices, std::vector<int32_t>({0, 1}));
  EXPECT_TRUE(split.chained);
  EXPECT_NE(split.err.find("trevik serve: layer split: layers 0-1 (CUDA0), 2-3 (CUDA1), one hand-off per window\n"),
            std::string::npos)
      << split.err;
  EXPECT_EQ(split.second_first, 2);
  EXPECT_TRUE(split.second_slots);
  EXPECT_TRUE(split.second_plan);
  // Both cards' caches count.
  EXPECT_EQ(split.total_slots, split.caches_slots);
  EXPECT_NE(split.settings.find(" expert_slots=" + std::to_string(split.caches_slots) + " "), std::string::npos)
      << split.settings;
  ASSERT_FALSE(split.host_table.empty());
  EXPECT_EQ(split.published, split.host_table) << "the stage's own copy published again";
  ASSERT_EQ(split.greedy.size(), 2u);
  ASSERT_EQ(alone.greedy.size(), 2u);
  EXPECT_EQ(split.greedy, alone.greedy);
  EXPECT_EQ(split.sampled, alone.sampled);
  // The same kernels on the same rows: the logits of every generated window bit for bit.
  EXPECT_EQ(split.greedy_logits, alone.greedy_logits);
  EXPECT_EQ(split.sampled_logits, alone.sampled_logits);
  // The reference's ids (1e-2: the tie tolerance of this pack's runs, as in its generate tests).
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  qwen4exp_ref::expect_reference_ids(f, prompt, split.greedy, 64, 1e-2);
  // The sampled draw at temperature 1.5 leaves the greedy path somewhere (else it shows nothing
  // of where the sampler sits).
  EXPECT_NE(split.sampled, split.greedy);
}

TEST(SplitServeRules, StagesHandOffBytesAndTheSplitLine) {
  EXPECT_EQ(qs::split_stage_count({}, {24}), 1) << "no further card: one stage";
  EXPECT_EQ(qs::split_stage_count({1}, {24}), 2);
  EXPECT_EQ(qs::split_stage_count({1, 2}, {16, 32}), 3);
  // 256 rows of float32: (2048 + 1) x 4 streams and 2048 outputs a row.
  EXPECT_EQ(qs::stage_handoff_bytes(2048, 4), uint64_t{(2049 * 4 + 2048) * 1024});
  EXPECT_EQ(qs::split_layers_line({24}, {1}, 48, false),
            "layer split: layers 0-23 (CUDA0), 24-47 (CUDA1), one hand-off per window");
  EXPECT_EQ(qs::split_layers_line({16, 32}, {1, 2}, 48, false),
            "layer split: layers 0-15 (CUDA0), 16-31 (CUDA1), 32-47 (CUDA2), one hand-off per window");
  EXPECT_EQ(qs::split_layers_line({24}, {0}, 48, true),
            "layer split: layers 0-23 (CUDA0), 24-47 (CUDA0), one hand-off per window");
}

}  // namespace
}  // namespace split_serve_cases
}  // namespace trevik::test
