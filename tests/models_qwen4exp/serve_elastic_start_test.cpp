// A served start with elastic KV on the full-weight MoE pack: the start itself reads the two
// internal prompts that warm the prompt path, backs their positions, gives them back, and leaves
// the cache's slots, the statistics and the session as a fresh conversation finds them.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/description_copy.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_elastic_start_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
namespace gen = models::qwen4exp::generate;

constexpr int64_t kVocab = 8192;  // the warm-up's ids (1000..4999) are rows of their own

// The full-weight MoE pack with a vocabulary of 8,192 rows.
Qwen4expPackSpec elastic_pack_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
  spec.vocab_rows = kVocab;
  return spec;
}

// Its description, read from the copy an earlier process of the build kept where there is one.
const tools::packgen::PackSpec& elastic_pack_description() {
  static const tools::packgen::PackSpec described =
      description_copy("qwen4exp_elastic_moe_8192", [] { return qwen4exp_pack_spec(elastic_pack_spec()); });
  return described;
}

class ServeElasticStart : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    setenv("TREVIK_HOST_VOCAB_ROWS", std::to_string(kVocab).c_str(), 1);
    hostcuda::configure_cards("5090:2g");
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    StageTest::TearDown();
  }
  TempTree tree_;
};

// What the start leaves of slot 0 and the engine's statistics.
struct Seen {
  int64_t backed = -2, kv_bytes = -1;
  std::vector<float> route_counts;
  int64_t cpu_jobs = -1, cpu_entries = -1, vram_hits = -1, misses = -1, entries = -1, windows = -1, rows = -1;
};

Seen seen_of(qs::QfnEngine& e) {
  Seen s;
  s.backed = e.slot_state(0)->cells_backed();
  s.kv_bytes = e.kv_backed_bytes(0);
  s.route_counts = e.pool_window.route_counts;
  s.cpu_jobs = e.pool_window.cpu_jobs;
  s.cpu_entries = e.pool_window.cpu_entries;
  s.vram_hits = e.pool_window.vram_hits;
  s.misses = e.pool_window.misses;
  s.entries = e.pool_window.entries_total;
  s.windows = e.report_windows;
  s.rows = e.report_rows;
  return s;
}

// One served start on a 2 GiB card with one slot whose 4,352-cell context is past the KV window,
// 8 experts of 16 in the cache. The start reads both internal prompts, each backing its
// positions and giving them back; afterwards the slot backs what it backed before, every listed
// slot holds its expert's bytes, the statistics are a fresh start's, and a request gives the
// reference's id. (A slot that backs no cells is zeroed after each give-back: before, that
// wrote the pooled keys' first rows into unmapped memory.)
TEST_F(ServeElasticStart, TheStartReadsTheWarmUpPromptsAndGivesTheirPositionsBack) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("elastic_moe_8192", elastic_pack_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  // 8 of the 16 experts in the cache (the first 8 of the profile), the others in RAM.
  o.expert_cache = 8;
  o.expert_profile = tree_.path("experts.prof");
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, 4, 4, error)) << error;
  o.serve = true;
  o.slots = 1;
  o.max_running = 1;
  // Past the 4,096-cell window, so the slot's KV is elastic. A chunk of 64 tokens makes the
  // internal prompts 65 and 289 tokens: the second is at least 257 at any chunk, and a smaller
  // chunk costs more (each chunk widens the dense weights again: 140 CPU-s at 8, 60 at 64).
  o.max_context = 4352;
  o.prefill_given = true;
  o.prefill_chunk = 64;

  // Before the engine starts, slot 0 gives its window back, as a slot does once its conversation
  // ended: the internal prompts then back their positions for real and must give them back.
  int64_t backed_before = -2, kv_bytes_before = -1, window = -1;
  std::string shrink_failed;
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  const gen::StageFn before_engine = [&](gen::Context& c) {
    auto* s = static_cast<q::NativeState*>(c.native_state);
    window = s->cells_backed();
    if (std::string e; !s->shrink_kv(0, e)) shrink_failed = e;
    backed_before = s->cells_backed();
    kv_bytes_before = static_cast<int64_t>(s->kv_bytes_at(0) + s->kv_bytes_backed());
    return gen::next_stage(c);
  };
  chain.stages.insert(chain.stages.end() - 1, gen::Stage{"before the engine", before_engine});

  bool reached = false;
  std::string failed, misplaced;
  int64_t listed = 0;
  bool due = false;
  std::vector<int64_t> lengths;
  int64_t changes = -1, cache_slots = -1, cpu_jobs_served = -1;
  size_t displaced = 1;
  Seen after;
  int32_t pick = -1;
  // The request's prompt: one token read, the second its window's (each prompt row costs about
  // a window's share of the test).
  const std::vector<int32_t> prompt = {7, 22};
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s0 =
        loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s0 == nullptr) {
      failed = "no qwen4exp session";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    due = e.warm_up_due();
    lengths = e.warm_lengths;
    changes = e.elastic_changes;
    after = seen_of(e);
    const core::ExpertCache& cache = *e.refs.cache;
    cache_slots = cache.usable_slots;
    displaced = e.displaced.size();
    const std::vector<int32_t>& slot_of = *e.refs.vram_slot_of;
    for (int64_t l = 0; l < 4; ++l)
      for (int64_t x = 0; x < 4; ++x) {
        const int32_t slot = slot_of[static_cast<size_t>(l * 4 + x)];
        if (slot < 0) continue;
        ++listed;
        std::vector<uint8_t> got(static_cast<size_t>(e.layer_blob_bytes(l)));
        const void* want = e.refs.expert_source->blob(l, x);
        const bool holds =
            slot < cache.usable_slots &&
            cudaMemcpy(got.data(), cache.slot_ptr(slot), got.size(), cudaMemcpyDeviceToHost) == cudaSuccess &&
            want != nullptr && std::memcmp(got.data(), want, got.size()) == 0;
        if (!holds) misplaced += std::to_string(l) + "/" + std::to_string(x) + " ";
      }
    // A request on the warmed slot, as the runtime serves it: its positions backed, the prompt
    // but its last token read, then that token's window.
    if (const model::Result b = s0->back_positions(static_cast<int64_t>(prompt.size())); !b.ok()) {
      failed = b.message;
      return 1;
    }
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = static_cast<int32_t>(prompt.size()) - 1;
    p.remaining = p.count;
    p.last_row = p.count;
    const model::Result read = s0->prefill_chunk(p);
    if (!read.ok()) {
      failed = read.message;
      return 1;
    }
    model::DecodeRequest w;
    w.tokens = &prompt.back();
    w.count = 1;
    w.position = p.count;
    w.last_pick = &pick;
    const model::Result ran = s0->decode_window(w);
    if (!ran.ok()) failed = ran.message;
    cpu_jobs_served = e.pool_window.cpu_jobs;
    return ran.ok() ? 0 : 1;
  });
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = q::run_engine(o, gpus, chain);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  model::set_serve_entry(nullptr);
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(failed, "") << err;
  ASSERT_EQ(code, 0) << err;

  // The start's warm-up, due on elastic KV, read both prompts at their full lengths.
  EXPECT_TRUE(due);
  EXPECT_EQ(lengths, (std::vector<int64_t>{65, 289}));
  EXPECT_NE(
      err.find(
          "trevik serve: prompt path warmed by two internal prompts of 65 and 289 tokens (both read) in "),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("prefill 289 tokens in "), std::string::npos) << err;
  // Each prompt backed its positions (the slot's growth step from none: 1,024 cells, in the free
  // VRAM) and gave them back; the slot then backs what it backed before the start.
  ASSERT_EQ(shrink_failed, "");
  EXPECT_GE(window, 4096);
  EXPECT_EQ(backed_before, 0);
  // What the start logged before its warm-up line (the request backs its positions after it).
  const std::string start = err.substr(0, err.find("trevik serve: prompt path warmed by"));
  const auto count = [&start](const std::string& text) {
    size_t n = 0;
    for (size_t at = start.find(text); at != std::string::npos; at = start.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("trevik serve: elastic KV: 1024 cells backed (+"), 2u) << err;
  EXPECT_EQ(count("trevik serve: elastic KV: 1024 -> 0 cells backed, the expert cache 8 -> 8 slots, in "), 2u)
      << err;
  EXPECT_EQ(count(" cells backed, the expert cache "), 2u) << err;
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(after.backed, backed_before);
  EXPECT_EQ(after.kv_bytes, kv_bytes_before);
  // Every expert the cache lists is in a mapped slot with its pack bytes; none waits for a refill.
  EXPECT_EQ(cache_slots, 8);
  EXPECT_EQ(listed, 8);
  EXPECT_EQ(misplaced, "");
  EXPECT_EQ(displaced, 0u);
  // No trace in the statistics: the counts of a start that has served nothing. (Prompts of these
  // lengths take the prompt reader, which counts nothing there; the restore of the counts a read
  // through windows moves is ServeWarmUpCounts'.) The request's windows do count.
  EXPECT_EQ(after.route_counts, std::vector<float>(after.route_counts.size(), 0.0f));
  EXPECT_EQ(after.cpu_jobs, 0);
  EXPECT_EQ(after.cpu_entries, 0);
  EXPECT_EQ(after.vram_hits, 0);
  EXPECT_EQ(after.misses, 0);
  EXPECT_EQ(after.entries, 0);
  EXPECT_EQ(after.windows, 0);
  EXPECT_EQ(after.rows, 0);
  EXPECT_GT(cpu_jobs_served, 0);

  // The request after the start: the reference's id (its largest logit, or one of its two largest
  // where they lie within 1e-2: the engine's fp32 sums, FP8 hyper-connection read and fast
  // exponentials move these logits of order one by well under that).
  qwen4exp_ref::Shape shape = qwen4exp_full_moe_shape();
  shape.vocab = kVocab;
  const qwen4exp_ref::Forward f(elastic_pack_description(), shape);
  qwen4exp_ref::expect_reference_ids(f, prompt, {pick}, kVocab, 1e-2);
}

// A session of one attention layer whose KV gave back every cell, as a slot's does once its
// conversation ended: its reset writes nothing into the unmapped range (the pooled keys' rows
// included), and once it backs cells again its rows read zero.
TEST(ElasticSessionReset, ASessionThatBacksNoCellsResets) {
  q::set_elastic_step(4096);
  const q::StateGeometry g{};
  const int64_t cells = 16384;
  const uint64_t bytes = q::native_session_bytes(g, cells, 10, 0, 4);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
  q::NativeState s;
  const uint64_t used = q::NativeState::carve(g, cells, 10, block, s, 0, 4);
  q::set_elastic_step(0);
  ASSERT_NE(used, 0u);
  ASSERT_EQ(s.qsa_count, 1);
  const q::QsaLayerState& l = s.qsa_layers[static_cast<size_t>(s.qsa_first)];
  ASSERT_NE(l.shared_pool_arena, nullptr);
  ASSERT_NE(l.pooled_keys, nullptr);
  std::string error;
  ASSERT_TRUE(s.shrink_kv(0, error)) << error;
  ASSERT_EQ(s.cells_backed(), 0);
  s.reset(g, nullptr, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_TRUE(s.grow_kv(256, error)) << error;
  const size_t idx = static_cast<size_t>(g.idx_dim) * 4;
  std::vector<uint8_t> row(idx, 0xAB);
  ASSERT_EQ(cudaMemcpy(row.data(), l.pooled_keys, idx, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(row, std::vector<uint8_t>(idx, 0));
  s.release_layers();
  cudaFree(block);
}

}  // namespace
}  // namespace serve_elastic_start_cases
}  // namespace trevik::test
