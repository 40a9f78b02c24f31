// Serving slots over a layer split: the full-weight MoE pack served with two slots on two
// emulated cards cut at layer 2 (layers 0-1 on CUDA0, 2-3 and the head on CUDA1). Batch windows
// of both slots run across the stages; one slot is parked (its cells and running state taken to
// host memory), runs another conversation, and is resumed. Every expert sits in a card's cache,
// so the hand-off carries the rows exactly: each window's ids and logits are those of the same
// script on one card, bit for bit.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/checkpoint_transfer.h"
#include "hostcuda/testing.h"
#include "kernels/sampler_params.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_slots_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitSlots : public TwoCardStageTest {};

// What one served run's script gave: per slot the ids of its first conversation (without the
// other conversation slot 1 ran while parked) and the logits of every window's last row.
struct Script {
  int code = -1;
  std::string err;
  int32_t stages = 0;
  std::vector<int32_t> ids[2], spoiler;
  std::vector<std::vector<float>> logits[2];
  int64_t cells_bytes = 0;
  size_t cells_records = 0;
  std::string refused;  // a cells image of one record fewer
  bool synced = false;  // the stages' sync waited for the last stage's stream
};

// One slot's conversation: the rows its next window carries and where they start.
struct Talk {
  std::vector<int32_t> rows;
  int64_t position = 0;
};

// One batch window over both slots, every row kept; the pick of each segment's last row goes
// into `ids` and is the next window's row.
bool batch_round(model::ModelSession* const* group, Talk* talk, const kernels::SamplerParams* const* samplers,
                 int64_t vocab, std::vector<int32_t>* ids, std::vector<std::vector<float>>* logits) {
  std::vector<int32_t> picks[2];
  std::vector<float> rows[2];
  model::DecodeRequest w[2];
  for (int i = 0; i < 2; ++i) {
    picks[i].assign(talk[i].rows.size(), -1);
    rows[i].assign(static_cast<size_t>(vocab), 0.0f);
    w[i].tokens = talk[i].rows.data();
    w[i].count = static_cast<int32_t>(talk[i].rows.size());
    w[i].position = talk[i].position;
    w[i].picks = picks[i].data();
    w[i].sampler = samplers[i];
    w[i].logits = rows[i].data();
  }
  const model::Result ran = group[0]->decode_batch(group, w, 2);
  if (!ran.ok()) {
    ADD_FAILURE() << "a batch window: " << ran.message;
    return false;
  }
  const int32_t kept[2] = {w[0].count, w[1].count};
  const model::Result keep = group[0]->keep_rows(group, kept, 2);
  if (!keep.ok()) {
    ADD_FAILURE() << "the kept rows: " << keep.message;
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    const int32_t next = picks[i].back();
    ids[i].push_back(next);
    logits[i].push_back(rows[i]);
    talk[i].position += w[i].count;
    talk[i].rows = {next};
  }
  return true;
}

Script serve_script(q::Options o) {
  Script out;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != 2u) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    auto* first = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    if (first == nullptr) return 1;
    qs::QfnEngine& e = *first->engine;
    out.stages = e.stage_count;
    const int64_t vocab = e.refs.n_vocab;
    model::ModelSession* group[2] = {loaded.sessions[0].get(), loaded.sessions[1].get()};
    model::ModelSession& parked = *group[1];
    // Slot 0 greedy, slot 1 sampled at temperature 1.5 (its draw happens on the last stage).
    kernels::SamplerParams warm;
    warm.greedy = false;
    warm.temperature = 1.5f;
    warm.top_k = 0;
    warm.top_p = 1.0f;
    warm.seed = 1234;
    const kernels::SamplerParams* samplers[2] = {nullptr, &warm};
    // Each prompt as one segment of several rows from position 0, then a window of a row. Each
    // window of the script is a round over both cards, some 0.8 CPU-s on the emulated ones: one
    // window of a row shows what the slot's state holds as well as more would.
    Talk talk[2] = {{{7, 22, 41, 30}, 0}, {{5, 19, 3}, 0}};
    std::vector<int32_t> spoiled[2];
    std::vector<std::vector<float>> spoiled_logits[2];
    for (int r = 0; r < 2; ++r)
      if (!batch_round(group, talk, samplers, vocab, out.ids, out.logits)) return 1;
    // Slot 1 parks: its cells and running state at its position go to host memory.
    const Talk resume = talk[1];
    const int64_t at = resume.position;
    out.cells_bytes = parked.cells_bytes(static_cast<uint64_t>(at));
    std::vector<model::KvCells> cells;
    core::StateBytes image;
    {
      const model::Result read = parked.read_cells(cells, at);
      core::RunningStateRegions regions;
      const model::Result described = parked.checkpoint(at, true, regions);
      if (!read.ok() || !described.ok()) {
        ADD_FAILURE() << "parking: " << read.message << described.message;
        return 1;
      }
      image.resize(regions.leading.size() + regions.device_bytes());
      std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
      std::string error;
      if (!regions.copy_out(image.data(), error)) {
        ADD_FAILURE() << "the running state's copy: " << error;
        return 1;
      }
    }
    out.cells_records = cells.size();
    if (cells.empty()) {
      ADD_FAILURE() << "the parked slot's cells hold no record";
      return 1;
    }
    // The stages' sync waits for every card: work still queued on the last stage's stream has
    // run when it returns.
    if (e.stage_count > 1) {
      static std::atomic<int> ran{0};
      ran = 0;
      cudaLaunchHostFunc(
          e.stage_stream(e.stage_count - 1),
          [](void*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ran = 1;
          },
          nullptr);
      std::string error;
      out.synced = e.sync_stages("the test's sync", error) && ran.load() == 1;
    }
    // Another conversation on slot 1 meanwhile (its first window zeroes the slot on both cards).
    talk[1] = {{11, 2, 60}, 0};
    if (!batch_round(group, talk, samplers, vocab, spoiled, spoiled_logits)) return 1;
    out.ids[0].insert(out.ids[0].end(), spoiled[0].begin(), spoiled[0].end());
    out.logits[0].insert(out.logits[0].end(), spoiled_logits[0].begin(), spoiled_logits[0].end());
    out.spoiler = spoiled[1];
    // A cells image of another layout is refused before anything is written.
    {
      model::KvCells last = std::move(cells.back());
      cells.pop_back();
      out.refused = parked.write_cells(cells, at).message;
      cells.push_back(std::move(last));
    }
    // The first conversation resumes: its cells, then its running state.
    {
      const model::Result written = parked.write_cells(cells, at);
      core::RunningStateRegions regions;
      const model::Result described = parked.checkpoint(at, false, regions);
      std::string error;
      if (!written.ok() || !described.ok() || regions.leading.size() + regions.device_bytes() != image.size() ||
          !regions.copy_in(image.data(), error)) {
        ADD_FAILURE() << "resuming: " << written.message << described.message << error;
        return 1;
      }
      const model::Result restored = parked.restore(at, image);
      if (!restored.ok()) {
        ADD_FAILURE() << "resuming: " << restored.message;
        return 1;
      }
    }
    talk[1] = resume;
    if (!batch_round(group, talk, samplers, vocab, out.ids, out.logits)) return 1;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  out.code = code;
  out.err = err;
  return out;
}

q::Options served(const TempTree& tree, const std::string& pack) {
  q::Options o = served_options(tree, pack, 2);
  return o;
}

TEST_F(SplitSlots, BatchWindowsAndAParkedSlotOverTwoCardsGiveTheOneCardServersLogits) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // One card holding all 16 experts.
  q::Options one = on_one_card(served(tree_, pack));
  const Script alone = serve_script(one);
  ASSERT_EQ(alone.code, 0) << alone.err;
  EXPECT_EQ(alone.stages, 1);
  // The split: CUDA0's cache holds layers 0-1, CUDA1's layers 2-3.
  q::Options two = on_split(served(tree_, pack));
  const Script split = serve_script(two);
  ASSERT_EQ(split.code, 0) << split.err;
  ASSERT_EQ(split.stages, 2);
  // Two windows, the other conversation's one, then one after the resume.
  ASSERT_EQ(alone.ids[0].size(), 4u);
  ASSERT_EQ(alone.ids[1].size(), 3u);
  ASSERT_EQ(alone.spoiler.size(), 1u);
  EXPECT_EQ(split.ids[0], alone.ids[0]);
  EXPECT_EQ(split.ids[1], alone.ids[1]);
  EXPECT_EQ(split.spoiler, alone.spoiler);
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(split.logits[s].size(), alone.logits[s].size()) << "slot " << s;
    for (size_t w = 0; w < alone.logits[s].size(); ++w)
      EXPECT_EQ(split.logits[s][w], alone.logits[s][w]) << "slot " << s << ", window " << w;
  }
  // The parked slot's cells cover both cards' pools: the one card's records and bytes.
  EXPECT_EQ(split.cells_bytes, alone.cells_bytes);
  EXPECT_EQ(split.cells_records, alone.cells_records);
  EXPECT_EQ(split.refused, "cells of another layout");
  EXPECT_TRUE(split.synced);
}

}  // namespace
}  // namespace split_slots_cases
}  // namespace trevik::test
