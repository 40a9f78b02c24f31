// The qwen4exp start's load stages on builder packs (set-up, layer plan, per-layer embeddings,
// sessions and the card stages): the chain is cut after them and reads what they left in the
// Context; the load plan they queued is run and the token embedding's rows compared with the
// pack's bytes. Beside them the pure rules: profile re-ranking
// for a peer card, the prompt reserve, a card's room and the layers a card leaves out.
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "platform/gpu/device_scope.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <tuple>
#include <cstring>
#include <optional>
#include <set>

#include "../support/emulated_cards.h"
#include "../support/engine_run.h"
#include "hostcuda/testing.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "../vision/encoder_fixture.h"
#include "../vision/projector_fixture.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "platform/cgroup_paths.h"
#include "platform/log.h"
#include "platform/memory_figures.h"
#include "pack/gguf.h"
#include "core/expert_cache.h"
#include "kernels/qsa/qsa_records.h"
#include "core/expert_source.h"
#include "pack/weight_loader.h"
#include "ngram/ple_table.h"
#include "vision/gpu_encoder.h"
#include "vision/vision_host.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace load_stages_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

// The start chain setup, layer plan, `weights`, sessions, then `inspect`.
gen::StageList weights_chain(gen::StageFn weights, gen::StageFn inspect) {
  return gen::StageList{{{"setup", gen::setup},
                         {"layer plan", gen::layer_plan},
                         {"weights", std::move(weights)},
                         {"sessions", gen::sessions},
                         {"inspect", std::move(inspect)}}};
}
// The chain through the expert cache's fill: setup, layer plan, `weights`, sessions, GPU report,
// cache size and fill, then `inspect`.
gen::StageList filled_cache_chain(gen::StageFn weights, gen::StageFn inspect) {
  return gen::StageList{{{"setup", gen::setup},
                         {"layer plan", gen::layer_plan},
                         {"weights", std::move(weights)},
                         {"sessions", gen::sessions},
                         {"gpu report", gen::gpu_report},
                         {"cache size", gen::cache_size},
                         {"cache fill", gen::cache_fill},
                         {"inspect", std::move(inspect)}}};
}
using core::ExpertPair;

constexpr int64_t kRows = 64;  // the vocabulary rows the host flavour asks of the packs here

std::vector<ExpertPair> numbered(int n) {
  std::vector<ExpertPair> v;
  for (int i = 0; i < n; ++i) v.emplace_back(i / 16, i % 16);
  return v;
}

std::vector<int> order_of(const std::vector<ExpertPair>& pairs) {
  std::vector<int> v;
  for (const ExpertPair& p : pairs) v.push_back(p.first * 16 + p.second);
  return v;
}

TEST(SplitByRatio, MovesThePeersShareBehindTheHead) {
  {
    std::vector<ExpertPair> p = numbered(10);
    int64_t head = 0, rank = 0;
    EXPECT_EQ(gen::split_by_ratio(p, 0.5, head, rank), 5);
    EXPECT_EQ(head, 10);
    EXPECT_EQ(rank, 10);
    EXPECT_EQ(order_of(p), (std::vector<int>{0, 2, 4, 6, 8, 1, 3, 5, 7, 9}));
  }
  {
    std::vector<ExpertPair> p = numbered(20);
    int64_t head = 0, rank = 0;
    EXPECT_EQ(gen::split_by_ratio(p, 0.25, head, rank), 5);
    EXPECT_EQ(order_of(p), (std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 3, 7, 11, 15, 19}));
  }
  {
    // Only the first 8700 of 9000 are examined; the 300 beyond the head come before the moved.
    std::vector<ExpertPair> p;
    for (int i = 0; i < 9000; ++i) p.emplace_back(i, 0);
    int64_t head = 0, rank = 0;
    EXPECT_EQ(gen::split_by_ratio(p, 0.5, head, rank), 4350);
    EXPECT_EQ(head, 8700);
    EXPECT_EQ(rank, 9000);
    ASSERT_EQ(p.size(), 9000u);
    EXPECT_EQ(p[0].first, 0);
    EXPECT_EQ(p[4349].first, 8698);
    EXPECT_EQ(p[4350].first, 8700);
    EXPECT_EQ(p[4649].first, 8999);
    EXPECT_EQ(p[4650].first, 1);
    EXPECT_EQ(p[8999].first, 8699);
  }
  {
    std::vector<ExpertPair> none;
    int64_t head = 7, rank = 7;
    EXPECT_EQ(gen::split_by_ratio(none, 0.5, head, rank), 0);
    EXPECT_EQ(head, 0);
    EXPECT_EQ(rank, 0);
  }
}

TEST(LayerPlanRules, PromptReserveRoomAndLayersOutside) {
  // The prompt reserve in MiB: chunk x 680 / 1024 + 160 without a profile; split cards from a
  // 1024-token chunk add the expert ring.
  EXPECT_EQ(gen::prompt_reserve_mib(1024, false, false, 1 << 20), 840);
  EXPECT_EQ(gen::prompt_reserve_mib(2048, false, false, 1 << 20), 1520);
  EXPECT_EQ(gen::prompt_reserve_mib(4096, false, false, 1 << 20), 2880);
  EXPECT_EQ(gen::prompt_reserve_mib(2048, true, true, 1 << 20), 0);
  EXPECT_EQ(gen::prompt_reserve_mib(0, false, true, 1 << 20), 0);
  EXPECT_EQ(gen::prompt_reserve_mib(1023, false, true, 1 << 20), 1023 * 680 / 1024 + 160);
  const int64_t ring = q::prompt_ring_slots(1024, false);
  EXPECT_EQ(gen::prompt_reserve_mib(1024, false, true, (3 << 20) + 1), ring * 3 + 1 + 840);  // rounded up

  // A card's room: free less (prompt + reserve + keep + extra) MiB, never below 0.
  const uint64_t gib8 = uint64_t{8} << 30;
  constexpr int64_t M = 1 << 20;
  EXPECT_EQ(gen::card_room(gib8, 840, 700, false, false, 160, 1000), static_cast<int64_t>(gib8) - 2540 * M);
  EXPECT_EQ(gen::card_room(gib8, 840, 700, true, true, 160, 600), static_cast<int64_t>(gib8) - (840 + 700 + 856) * M);
  EXPECT_EQ(gen::card_room(gib8, 840, 700, true, false, 160, 0), static_cast<int64_t>(gib8) - (840 + 700 + 96) * M);
  EXPECT_EQ(gen::card_room(uint64_t{1} << 30, 840, 700, false, false, 160, 0), 0);

  // The names a card of layers [first, end) leaves out.
  EXPECT_TRUE(gen::outside_layers("blk.7.attn_q.weight", 0, 7));
  EXPECT_FALSE(gen::outside_layers("blk.7.attn_q.weight", 0, 8));
  EXPECT_FALSE(gen::outside_layers("blk.7.ple_proj.weight", 0, 7));
  EXPECT_FALSE(gen::outside_layers("output_norm.weight", 2, 3));
  EXPECT_TRUE(gen::outside_layers("blk.1.attn_norm.weight", 2, 4));
  EXPECT_TRUE(gen::outside_layers("blk.12.attn_norm.weight", 2, 4));
}

// What the cut chain saw after the layer plan.
struct Seen {
  q::ModelGeometry shape;
  int64_t top_k = 0;
  std::set<std::string> skip, skip_full, hc_skip;
  std::vector<ExpertPair> pairs, save_pairs;
  bool profile_in_use = false, have_plan = false;
  int64_t prompt_reserve = -1;
  uint64_t dense_bytes = 0, full_bytes = 0;
  int64_t main_room = -1;
  uint64_t free = 0, largest_blob = 0;
  int expert_cache = 0;
  bool loaded = false;     // the plan ran
  bool rows_equal = false;  // the embedding's VRAM rows hold the pack's rows
};

struct Outcome {
  int code = -1;
  std::string err;
  std::optional<Seen> seen;
  bool has(const std::string& text) const { return err.find(text) != std::string::npos; }
};

class LoadStages : public StageTest {
 protected:
  std::string write(Qwen4expPackSpec q) {
    q.embedding_rows = kRows;
    const std::string path = tree_.path("m.trevik");
    std::string error;
    EXPECT_TRUE(write_qwen4exp_pack(q, path, error)) << error;
    return path;
  }
  std::string profile(const char* name = "tiny.prof") {
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(write_qwen4exp_profile(path, 4, 16, error)) << error;
    return path;
  }
  q::Options options(const std::string& pack) {
    q::Options o;
    o.model = pack;
    o.tokens = {1, 2, 3};
    o.spec = 3;
    o.spec_given = true;
    o.prefill_chunk = 256;
    o.prefill_given = true;
    o.expert_profile = profile();
    o.pcie_frac = 0.4;
    return o;
  }
  Outcome run(q::Options& o, bool load = false) {
    Outcome out;
    const auto inspect = [&](gen::Context& c) {
      Seen s;
      s.shape = c.shape;
      s.top_k = c.top_k;
      s.skip = *c.skip_tensors;
      s.skip_full = *c.skip_tensors_full;
      s.hc_skip = *c.hc_skip;
      s.pairs = *c.profile_pairs;
      s.save_pairs = *c.profile_save_pairs;
      s.profile_in_use = c.profile_in_use;
      s.have_plan = c.plan != nullptr && c.loader != nullptr && c.post_steps != nullptr;
      s.prompt_reserve = c.prompt_reserve_mib;
      s.dense_bytes = c.dense_bytes;
      std::string error;
      EXPECT_TRUE(pack::DenseIndex::total_bytes(c.dense_index->index, s.full_bytes, error, nullptr)) << error;
      s.main_room = c.stage_room(-1, false, 0);
      size_t free = 0, total = 0;
      EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
      s.free = free;
      s.largest_blob = pack::expert_layout().largest_blob;
      s.expert_cache = c.options->expert_cache;
      if (load) {
        s.loaded = c.loader->execute(*c.plan, error) && cudaDeviceSynchronize() == cudaSuccess;
        EXPECT_TRUE(s.loaded) << error;
        const q::NativeEmbedding* e = q::native_embedding();
        if (s.loaded && e != nullptr && e->head_rows != nullptr) {
          pack::GgufFile f(c.options->model_files.front());
          const pack::GgufTensor* t = f.find_tensor("token_embd.weight");
          std::vector<uint8_t> got(e->bytes);
          EXPECT_EQ(cudaMemcpy(got.data(), e->head_rows, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
          s.rows_equal = t != nullptr && e->bytes == kRows * e->row_bytes &&
                         std::memcmp(got.data(), f.tensor_data(*t), got.size()) == 0 &&
                         std::memcmp(e->table, f.tensor_data(*t), got.size()) == 0;
        }
      }
      out.seen = s;
      return 0;
    };
    gen::StageList chain{{{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"inspect", inspect}}};
    const StagesRun r = run_stages(o, chain);
    out.code = r.code;
    out.err = r.err;
    return out;
  }
  TempTree tree_;
};

TEST_F(LoadStages, SetUpAndLayerPlanOnABuilderPack) {
  Qwen4expPackSpec spec;
  spec.dense_i8 = {"blk.0.ssm_out.weight", "blk.3.ssm_out.weight"};
  spec.extra_dense = {"blk.0.hc_attn_down.weight", "blk.2.hc_ffn_up.weight", "output_hc_up.weight",
                      "blk.1.hc_other.weight"};
  q::Options o = options(write(spec));
  const Outcome r = run(o, true);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.seen);
  const Seen& s = *r.seen;
  EXPECT_EQ(s.shape.hidden, 2048);
  EXPECT_EQ(s.shape.layers, 4);
  EXPECT_EQ(s.top_k, 4);
  EXPECT_TRUE(s.have_plan);
  // The skip set: the int8 copies of native matrices, the head and the embedding; then the
  // hyper-connection matrices this one card holds only as 8-bit copies.
  const std::set<std::string> before{"blk.0.ssm_out.weight", "blk.3.ssm_out.weight", "output.weight",
                                     "token_embd.weight"};
  EXPECT_EQ(s.skip_full, before);
  const std::set<std::string> hc{"blk.0.hc_attn_down.weight", "blk.2.hc_ffn_up.weight", "output_hc_up.weight"};
  EXPECT_EQ(s.hc_skip, hc);
  std::set<std::string> all = before;
  all.insert(hc.begin(), hc.end());
  EXPECT_EQ(s.skip, all);
  EXPECT_LT(s.dense_bytes, s.full_bytes);
  EXPECT_GT(s.dense_bytes, 0u);
  // 64 ranked pairs; a profile in use keeps no prompt reserve and turns the cache to auto.
  EXPECT_EQ(s.pairs.size(), 64u);
  EXPECT_TRUE(s.save_pairs.empty());
  EXPECT_TRUE(s.profile_in_use);
  EXPECT_EQ(s.prompt_reserve, 0);
  EXPECT_EQ(s.expert_cache, -1);
  // The card's free memory less the 700 MiB reserve (no prompt reserve with a profile).
  EXPECT_EQ(s.main_room, static_cast<int64_t>(s.free) - (700LL << 20));
  EXPECT_TRUE(s.rows_equal);
  EXPECT_TRUE(r.has("trevik load: planning\n")) << r.err;
  EXPECT_TRUE(r.has(platform::format_string(" experts (largest blob %.2f MB), token embedding Q8_0 in mapped host "
                                            "memory (0 MiB, ",
                                            static_cast<double>(s.largest_blob) / 1e6)))
      << r.err;
  EXPECT_TRUE(r.has("its first 64 rows in VRAM (0.1 MiB)")) << r.err;
  EXPECT_TRUE(r.has("trevik generate: profile " + o.expert_profile + ": 64 ranked pairs, built for 64 slots\n"))
      << r.err;
  EXPECT_EQ(q::native_embedding(), nullptr);  // the chain has returned
}

TEST_F(LoadStages, RefusalsAndNotes) {
  const std::string pack = write({});
  struct Case {
    const char* what;
    std::function<void(q::Options&)> change;
    int code;
    std::string text;  // "%P": the pack path
  };
  const std::string rule =
      "trevik generate: error: %P runs its experts in verify windows: it needs --spec T (T >= 2; --serve also "
      "takes 0) and --prefill CHUNK\n";
  const Case cases[] = {
      {"two tokens without --prefill", [](q::Options& o) { o.prefill_chunk = 0; }, 2, rule},
      {"one token without --prefill passes", [](q::Options& o) { o.prefill_chunk = 0, o.tokens = {1}; }, 0,
       "trevik load: planning\n"},
      {"a one-shot draft length of 1", [](q::Options& o) { o.spec = 1; }, 2, rule},
      {"a profile of another geometry",
       [&](q::Options& o) {
         std::string error;
         EXPECT_TRUE(write_qwen4exp_profile(o.expert_profile, 4, 8, error)) << error;
       },
       1, "trevik: error: "},
      {"no profile: no profile line", [](q::Options& o) { o.expert_profile.clear(), o.mmap_experts = true; }, 0,
       "trevik load: planning\n"},
      // One peer card with two shares: every fourth of the 64 ranked pairs goes behind the rest.
      {"a peer card's hot share",
       [](q::Options& o) {
         o.peer_cards = {1};
         o.peer_card = 1;
         o.cards.shares = {0.75, 0.25};
       },
       0,
       "trevik generate: peer hot share 0.25 (gpu-share): 16 of the first 64 ranked pairs moved behind rank 64 (the "
       "peer's)\n"},
  };
  for (const Case& c : cases) {
    q::Options o = options(pack);
    c.change(o);
    const Outcome r = run(o);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    std::string want = c.text;
    if (const size_t at = want.find("%P"); at != std::string::npos) want.replace(at, 2, pack);
    EXPECT_TRUE(r.has(want)) << c.what << "\n" << r.err;
    if (std::string(c.what).rfind("a peer card", 0) == 0) {
      ASSERT_TRUE(r.seen);
      ASSERT_EQ(r.seen->pairs.size(), 64u);
      EXPECT_EQ(r.seen->pairs[47], (ExpertPair{3, 14}));  // the last that stays
      for (int i = 0; i < 16; ++i) EXPECT_EQ(r.seen->pairs[48 + i], (ExpertPair{i / 4, (i % 4) * 4 + 3})) << i;
    }
    if (std::string(c.what).rfind("no profile", 0) == 0) {
      EXPECT_FALSE(r.has("ranked pairs")) << r.err;
      ASSERT_TRUE(r.seen);
      EXPECT_TRUE(r.seen->pairs.empty());
    }
  }
}

TEST_F(LoadStages, ASavedProfileIsPreferredWhenItReads) {
  const std::string pack = write({});
  q::Options o = options(pack);
  o.serve = true;
  o.profile_save = tree_.path("saved.prof");
  {
    // A save that is not a profile: a warning, and the engine's profile.
    FILE* f = fopen(o.profile_save.c_str(), "wb");
    fputs("not a profile", f);
    fclose(f);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.has("trevik generate: warning: " + o.profile_save + " not used (")) << r.err;
    EXPECT_TRUE(r.has("): the engine's profile instead\n")) << r.err;
    EXPECT_EQ(r.seen->pairs.size(), 64u);
    EXPECT_EQ(r.seen->save_pairs.size(), 64u);
  }
  {
    std::vector<ExpertPair> ranked{{3, 1}, {0, 2}};
    std::string error;
    ASSERT_TRUE(core::write_expert_profile(o.profile_save, 4, 16, ranked, error)) << error;
    q::Options again = options(pack);
    again.serve = true;
    again.profile_save = o.profile_save;
    const Outcome r = run(again);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.seen->pairs, ranked);
    EXPECT_TRUE(r.has("profile " + again.profile_save + ": 2 ranked pairs")) << r.err;
  }
}

TEST_F(LoadStages, TheFamilyChainRunsItsStagesInOrder) {
  q::Options o = options(write({}));
  o.mmap_experts = true;
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStderr();
  const model::ExitStatus s = q::Adapter(&gen::family_stages()).run(o, gpus);
  const std::string err = testing::internal::GetCapturedStderr();
  // Set-up, the layer plan, then the weights stage, whose layer check the builder pack fails.
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(err.find("trevik load: planning\n"), std::string::npos) << err;
  const std::string last = o.model + ": layer 0: missing blk.0.hc_attn_down.weight\n";
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
  const std::vector<gen::Stage>& list = gen::family_stages().stages;
  // The per-layer embeddings and the card stages follow the weights; dispatch ends the start.
  std::vector<std::string> names;
  for (const gen::Stage& st : list) names.push_back(st.name);
  EXPECT_EQ(names, (std::vector<std::string>{"setup", "layer plan", "weights", "per-layer embeddings", "sessions",
                                             "gpu report", "cache size", "cache fill", "token path",
                                             "resident plan", "resident load", "prompt split", "dispatch"}));
}

TEST(CacheSizing, WindowRowsAndRamFloor) {
  EXPECT_EQ(gen::window_rows_for(4, 3), 32);
  EXPECT_EQ(gen::window_rows_for(0, 5), 5);
  EXPECT_EQ(gen::window_rows_for(-1, 0), 2);
  EXPECT_EQ(gen::window_rows_for(40, 3), 256);
  EXPECT_EQ(gen::window_row_capacity(12, 4, 3), 12);
  EXPECT_EQ(gen::window_row_capacity(0, 4, 3), 32);
  // 37 GiB above the floor with room for page tables counts 36.
  const uint64_t G = uint64_t{1} << 30;
  EXPECT_EQ(gen::ram_above_floor(45 * G, 8 * G, true), 36 * G);
  EXPECT_EQ(gen::ram_above_floor(45 * G, 8 * G, false), 37 * G);
  EXPECT_EQ(gen::ram_above_floor(4 * G, 8 * G, true), 0u);
}

TEST(CacheSizing, AutomaticSlotsRowsAndTheirLines) {
  constexpr int64_t M = int64_t{1} << 20, G = int64_t{1} << 30;
  const auto base = [] {
    gen::CacheSizeInputs in;
    in.free = 10 * G;
    in.slot = 8 * M;
    in.experts_total = 4 * G;
    in.max_context = 8192;
    return in;
  };
  const auto line_with = [](const gen::CacheSizePlan& p, int kind, const std::string& text) {
    for (const gen::SizingLine& l : p.lines)
      if (l.kind == kind && l.text.find(text) != std::string::npos) return true;
    return false;
  };
  {
    // No serving, modules loaded eagerly: no module reserve, 700 MiB kept; (10 GiB - 700 MiB) / 8 MiB.
    gen::CacheSizeInputs in = base();
    in.modules_eager = true;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.module, 0);
    EXPECT_EQ(p.slots, (10 * G - 700 * M) / (8 * M));
    EXPECT_EQ(p.rows, 2);
    EXPECT_TRUE(line_with(p, 0, "expert cache auto: 10.00 GiB free, 700 MiB reserved (+0 MiB for the draft head, +0 "
                                "MiB for what loads after) -> 1192 slots"));
  }
  {
    // A reserve below the floor is raised, with the note; a profile caps the slots at its pairs.
    gen::CacheSizeInputs in = base();
    in.reserve_mib = 100;
    in.profile = true;
    in.pairs = 300;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.module, 96 * M);
    EXPECT_EQ(p.slots, 300);
    EXPECT_TRUE(line_with(p, 0, "352 MiB reserved (100 asked, raised to hold 96 MiB that loads into it and the 256 "
                                "MiB floor) (+0"));
  }
  {
    // Serving 4 slots on one card: 120 MiB of modules; a 4096-token chunk without a profile keeps
    // 2880 MiB of prompt buffers; the draft head and what loads after count before the cache.
    gen::CacheSizeInputs in = base();
    in.serve = true;
    in.slots = 4;
    in.solo_slot = true;
    in.draft_length = 3;
    in.chunk = 4096;
    in.prompt_reserve_mib = 100;
    in.head = 50 * M;
    in.experts_total = G;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.module, 120 * M);
    EXPECT_EQ(p.prompt_mib, 2880);
    EXPECT_EQ(p.rows, 32);  // the experts fit at the full 32 rows
    // Pipelined windows: 24 rows beyond 8 at 6 MiB, and 8 MiB a row of batch rows.
    EXPECT_EQ(p.batch_row_bytes, 32 * 8 * M);
    EXPECT_EQ(p.after, 100 * M + 24 * 6 * M + 32 * 8 * M);
    EXPECT_EQ(p.slots, (10 * G - (700 + 2880) * M - p.after - 50 * M) / (8 * M));
    EXPECT_FALSE(line_with(p, 0, "batch windows:"));
  }
  {
    // Experts that fit only with fewer rows: 32 rows cost 144 MiB, 24 cost 96 MiB (the module
    // images only raise the reserve's floor, below the 700 MiB asked).
    gen::CacheSizeInputs in = base();
    in.serve = true;
    in.slots = 4;
    in.solo_slot = true;
    in.draft_length = 3;
    in.experts_total = 10 * G - 700 * M - 100 * M;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.rows, 24);
    EXPECT_EQ(p.batch_row_bytes, 4 * M);  // what is left beside the experts
    EXPECT_TRUE(line_with(p, 0, "batch windows: 24 rows (32 would leave experts out of VRAM)"));
  }
  {
    // Slot sessions that take more than half the cache: the warning names both counts. The
    // experts do not fit, so the windows keep the slots' own 3 rows.
    gen::CacheSizeInputs in = base();
    in.serve = true;
    in.slots = 3;
    in.free = 2 * G;
    in.reserve_given = true;
    in.extra_slot_bytes = 2 * G;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.slots, 168);  // (2048 - 700) / 8
    EXPECT_EQ(p.rows, 3);
    EXPECT_TRUE(line_with(p, 0, "batch windows: 3 rows (24 would leave experts out of VRAM)"));
    EXPECT_TRUE(line_with(p, 2, "the 3 batch slots' sessions (the first is the solo one) take 2.0 GiB of CUDA0 beyond "
                                "it, leaving an expert cache of 168 slots (1.3 GiB) where 424 would fit without them. "
                                "Lower --max-context or drop --slot-full-context (or use fewer --parallel slots)"));
    in.extra_slot_bytes = G;  // 296 without them: under twice the 168
    EXPECT_FALSE(line_with(plan_auto_cache(in), 2, "batch slots' sessions"));
  }
  {
    // Too few slots for a working cache: the default reserve is lowered once.
    gen::CacheSizeInputs in = base();
    in.free = 1900 * M;
    in.chunk = 256;
    in.profile = true;
    in.pairs = 1000;
    in.chunk256_bytes = 64 * M;
    in.reserve_mib = 1000;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    // need = 64 MiB / 8 MiB + 128 = 136 slots; room = 1900 - 1088 = 812 MiB; 812 MiB kept.
    EXPECT_TRUE(p.reserve_lowered);
    EXPECT_EQ(p.reserve_mib, 812);
    EXPECT_EQ(p.slots, (1900 - 812) / 8);
    EXPECT_TRUE(line_with(p, 1, "expert cache auto: the 1000 MiB reserve leaves too few slots on this card (a working "
                                "cache needs 136): a 812 MiB reserve instead -> 136 slots"));
  }
  {
    // A resident RAM copy is mapped: its page tables take VRAM for the experts VRAM cannot hold.
    gen::CacheSizeInputs in = base();
    in.serve = true;
    in.resident_copy = true;
    in.map_cost = 2 * M;
    in.experts_total = 20 * G;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.after, 2 * M * (20 * G - (10 * G - 700 * M)) / G);  // 2 MiB a GiB of 10940 MiB
    in.map_cost = 0;
    EXPECT_EQ(plan_auto_cache(in).after, 0);
  }
  {
    // Nothing left: the error line, and the start goes on without a cache.
    gen::CacheSizeInputs in = base();
    in.free = 300 * M;
    in.reserve_given = true;
    in.reserve_mib = 400;
    in.session_bytes = 300 * M;
    const gen::CacheSizePlan p = plan_auto_cache(in);
    EXPECT_EQ(p.slots, 0);
    EXPECT_TRUE(line_with(p, 3, "no VRAM is left for the expert cache: it needs at least 1 slots (8 MiB), about 108 "
                                "MiB more than this card has free. To make room: a smaller --max-context (the session, "
                                "mostly its KV cache, takes 300 MiB at 8192 tokens), --kv q4_0, a smaller draft "
                                "vocabulary (the draft head takes 0 MiB now), a smaller --vram-reserve-mib (400 now; "
                                "300 is enough on a small card), images on the CPU, or close other programs that use "
                                "the GPU"));
  }
}

TEST(CacheSizing, ExplicitCountsAndSizedSlots) {
  constexpr int64_t M = int64_t{1} << 20;
  std::vector<gen::SizingLine> lines;
  EXPECT_EQ(gen::split_explicit_slots(10, 1000 * M, 100, 700, 8 * M, lines), 10);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(gen::split_explicit_slots(100, 1000 * M, 100, 700, 8 * M, lines), 25);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "layer split: --expert-cache 100 leaves no room for the prompt path's buffers (100 MiB) and the 700 MiB "
            "reserve on CUDA0: 25 slots instead (a smaller --vram-reserve-mib leaves more of them)");
  // Blobs of 1000 and 2000 bytes (layers 0 and 1) take slots of 1024 and 2048.
  const std::vector<ExpertPair> pairs{{0, 1}, {1, 2}, {0, 3}, {1, 4}};
  const std::vector<uint64_t> blobs{1000, 2000};
  int64_t alone = 0;
  // The budget is the count's uniform slots: 2 x 2048 holds three of the smaller slots.
  EXPECT_EQ(gen::sized_slots(pairs, blobs, 1 << 20, 2, 2048, alone), (std::vector<uint64_t>{1024, 2048, 1024}));
  EXPECT_EQ(alone, 4);
  EXPECT_EQ(gen::sized_slots(pairs, blobs, 3500, 10, 2048, alone), (std::vector<uint64_t>{1024, 2048}));
  EXPECT_EQ(alone, 2);
}

TEST_F(LoadStages, TheCacheTakesTheProfileAndSlotZeroVerifies) {
  const std::string pack = write({});
  struct Case {
    const char* what;
    int32_t expert_cache;  // --expert-cache
    size_t profile_pairs;
    int64_t slots;
    bool fail_first = false;  // the first creation fails: a quarter smaller
  };
  const Case cases[] = {{"auto, half the pairs profiled", -1, 32, 32},
                        {"8 of them", 8, 64, 8},
                        {"a failed creation", -1, 32, 24, true}};
  for (const Case& k : cases) {
    q::Options o = options(pack);
    {
      std::vector<ExpertPair> ranked;
      for (int i = 0; i < static_cast<int>(k.profile_pairs); ++i) ranked.emplace_back((i * 5) % 4, (i * 7) % 16);
      std::string error;
      ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 16, ranked, error)) << error;
    }
    o.expert_cache = k.expert_cache;
    o.vram_elastic = k.expert_cache > 0;  // not serving: switched off with its reason
    o.mmap_experts = true;
    // Stands in for the weights and sessions stages: the experts' bytes.
    const auto weights = [&](gen::Context& c) {
      c.expert_bytes = pack::expert_layout().total_bytes;
      return gen::next_stage(c);
    };
    const auto fault = [&](gen::Context& c) {
      if (k.fail_first) hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
      return gen::next_stage(c);
    };
    core::ExpertSource* source_seen = nullptr;
    int64_t slots = -1, filled = 0;
    bool first_ok = false, corrupt_caught = false;
    std::string corrupt_text;
    const auto inspect = [&](gen::Context& c) {
      core::ExpertSource& source = *c.expert_source;
      source_seen = &source;
      slots = c.cache->n_slots;
      filled = c.cached_bytes;
      std::string error;
      EXPECT_TRUE(c.loader->execute(*c.plan, error) && cudaDeviceSynchronize() == cudaSuccess) << error;
      EXPECT_EQ(c.post_steps->size(), 1u);
      first_ok = !c.post_steps->empty() && c.post_steps->front()(error);
      EXPECT_TRUE(first_ok) << error;
      // Every profiled slot holds its pair's blob.
      for (const ExpertPair& p : *c.profile_pairs) {
        const int32_t s = c.cache->slot_of(p.first, p.second);
        if (s < 0) continue;
        EXPECT_TRUE(c.cache->verify_slot(s, source.blob(p.first, p.second), error,
                                         static_cast<int64_t>(pack::expert_layout().blob_bytes[p.first])))
            << error;
      }
      const ExpertPair first = c.profile_pairs->front();
      EXPECT_EQ(cudaMemset(static_cast<uint8_t*>(c.cache->slot_ptr(c.cache->slot_of(first.first, first.second))) + 9,
                           0x5a, 1),
                cudaSuccess);
      corrupt_caught = !c.post_steps->front()(corrupt_text);
      return 0;
    };
    gen::StageList chain{{{"setup", gen::setup},
                          {"layer plan", gen::layer_plan},
                          {"weights", weights},
                          {"gpu report", gen::gpu_report},
                          {"fault", fault},
                          {"cache size", gen::cache_size},
                          {"cache fill", gen::cache_fill},
                          {"inspect", inspect}}};
    const auto [code, err] = run_stages(o, chain);
    hostcuda::clear_faults();
    ASSERT_EQ(code, 0) << k.what << "\n" << err;
    EXPECT_EQ(err.find("; trying a smaller expert cache: 24 slots\n") != std::string::npos, k.fail_first) << err;
    EXPECT_EQ(err.find("trevik generate: warning: expert cache: 24 slots (") != std::string::npos &&
                  err.find(" GiB) after 1 smaller tries - a bigger page file lets it use more of the free VRAM\n") !=
                      std::string::npos,
              k.fail_first)
        << err;
    EXPECT_EQ(slots, k.slots) << k.what;
    // Every layer's blob is the same size in the builder pack.
    const uint64_t bytes = pack::expert_layout().blob_bytes[0] * static_cast<uint64_t>(k.slots);
    EXPECT_EQ(filled, static_cast<int64_t>(bytes)) << k.what;
    EXPECT_TRUE(first_ok) << k.what;
    EXPECT_TRUE(corrupt_caught) << k.what;
    EXPECT_NE(corrupt_text.find("differs from the arena at byte 9"), std::string::npos) << corrupt_text;
    EXPECT_NE(err.find(platform::format_string("pre-filled %lld of %lld slots from the profile (%.0f MB, read in the "
                                               "start's pass; slot 0 verified after it)",
                                               static_cast<long long>(k.slots), static_cast<long long>(k.slots),
                                               static_cast<double>(bytes) / 1e6)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("PROFILE, ranked by routing frequency, no eviction.\n"), std::string::npos) << err;
    EXPECT_NE(source_seen, nullptr);
    EXPECT_EQ(err.find("trevik generate: warning: --vram-elastic is off: it works between requests of --serve\n") !=
                  std::string::npos,
              k.expert_cache > 0)
        << err;
    EXPECT_NE(err.find("trevik generate: GPU 0: "), std::string::npos) << err;
    EXPECT_NE(err.find("trevik generate: experts via mmap (--mmap-experts)\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST_F(LoadStages, GpuReportLinesAndPreflight) {
  struct Case {
    const char* what;
    int version;
    bool warned;
  };
  const std::string pack = write({});
  for (const Case& k : {Case{"13.2", 13020, false}, Case{"12.8", 12080, true}}) {
    testing_support::ScopedCards cards("5090");
    hostcuda::set_runtime_version(k.version);
    q::Options o = options(pack);
    o.mmap_experts = true;
    gen::StageList chain{{{"setup", gen::setup},
                          {"layer plan", gen::layer_plan},
                          {"gpu report", gen::gpu_report},
                          {"inspect", [](gen::Context& c) { return c.expert_source != nullptr ? 0 : 7; }}}};
    const auto [code, err] = run_stages(o, chain);
    hostcuda::set_runtime_version(0);
    EXPECT_EQ(code, 0) << k.what << "\n" << err;
    EXPECT_NE(err.find("trevik generate: GPU 0: NVIDIA GeForce RTX 5090, compute capability 12.0\n"),
              std::string::npos)
        << err;
    const std::string warning =
        "trevik generate: warning: this engine was compiled with CUDA 13.0 headers but loaded a CUDA 12.8 runtime "
        "(libcudart): GPU properties can read wrong and some kernels go unused. Rebuild it against one toolkit "
        "(cmake -DCUDAToolkit_ROOT=<the toolkit>, with its libcudart.so present)\n";
    EXPECT_EQ(err.find(warning) != std::string::npos, k.warned) << k.what << "\n" << err;
  }
  testing_support::ScopedCards two("5090,5090");
  std::string error;
  EXPECT_TRUE(gen::card_preflight(1, error)) << error;
  EXPECT_FALSE(gen::card_preflight(2, error));
  EXPECT_EQ(error, "CUDA2: CUDA device is not visible");
  EXPECT_FALSE(gen::card_preflight(0, error));
  EXPECT_EQ(error, "CUDA0: CUDA device is not visible");
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

// The GPU report names the card (a card without a name says so) and opens the expert source:
// the mapped pack file, or the experts read into a RAM arena; a model without experts opens none.
TEST_F(LoadStages, GpuReportNamesTheCardAndOpensTheExpertSource) {
  struct Case {
    const char* what;
    const char* cards;
    int64_t experts;
    bool mmap;
    const char* source;  // "mmap", "arena" or "none"
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a card without a name", "5090:name=", 16, true, "mmap",
       {"trevik generate: GPU 0: (an unnamed GPU), compute capability 12.0\n",
        "trevik generate: experts via mmap (--mmap-experts)\n"}},
      {"the experts in a RAM arena", "5090", 16, false, "arena",
       {"trevik generate: GPU 0: NVIDIA GeForce RTX 5090, compute capability 12.0\n", "trevik generate: expert arena: ",
        "trevik generate: loaded 0.11 GiB at "}},
      {"a dense model", "5090", 0, false, "none", {"trevik generate: GPU 0: NVIDIA GeForce RTX 5090, "}},
  };
  for (const Case& k : cases) {
    testing_support::ScopedCards cards(k.cards);
    Qwen4expPackSpec spec;
    spec.experts = k.experts;
    q::Options o = options(write(spec));
    o.expert_profile.clear();  // a profile would map the experts for the resident RAM copy
    o.mmap_experts = k.mmap;
    std::string seen = "?";
    gen::StageList chain{{{"setup", gen::setup},
                          {"layer plan", gen::layer_plan},
                          {"gpu report", gen::gpu_report},
                          {"inspect", [&](gen::Context& c) {
                             seen = c.expert_source == nullptr ? "none" : c.experts_mapped ? "mmap" : "arena";
                             return 0;
                           }}}};
    const auto [code, err] = run_stages(o, chain);
    EXPECT_EQ(code, 0) << k.what << "\n" << err;
    EXPECT_EQ(seen, k.source) << k.what;
    for (const std::string& line : k.lines)
      EXPECT_NE(err.find(line), std::string::npos) << k.what << ": " << line << "\n" << err;
    EXPECT_EQ(err.find("experts via mmap") != std::string::npos, std::string(k.source) == "mmap") << k.what;
    EXPECT_EQ(err.find("expert arena: ") != std::string::npos, std::string(k.source) == "arena") << k.what;
  }
}

TEST(WeightsRules, PinnableRamImagePositionsAndTheTotal) {
  const uint64_t G = uint64_t{1} << 30;
  EXPECT_EQ(gen::pinnable_ram_refusal(40 * G, true, 24 * G),
            "the experts need 40.0 GiB of RAM, 24.0 GiB can be pinned; use --resident-experts or --mmap-experts");
  EXPECT_EQ(gen::pinnable_ram_refusal(40 * G, false, 0), "");  // an unknown figure skips the check
  EXPECT_EQ(gen::pinnable_ram_refusal(40 * G, true, 40 * G), "");
  // --max-running 0 or 1: two rows of max_context + 64 positions; 20: nine.
  for (const auto& [running, rows] : {std::pair{0, 2}, std::pair{1, 2}, std::pair{20, 9}}) {
    const std::vector<int32_t> t = gen::image_position_table(100, running);
    ASSERT_EQ(t.size(), static_cast<size_t>(164 * rows * 3)) << running;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[163 * 3 + 2], 163);
    EXPECT_EQ(t[164 * 3], 0);  // the next row starts again
    EXPECT_EQ(t[(164 + 5) * 3 + 1], 5);
  }
  gen::WeightSizes s;
  s.dense = 1000;
  s.int8 = 200;
  s.hc = 30;
  s.head = 4;
  s.native = 5000;
  EXPECT_EQ(gen::weight_byte_total(s), 6234u);
  s.head_twice = true;  // split layers with the MTP drafter drafting
  EXPECT_EQ(gen::weight_byte_total(s), 6238u);
}

// The weights stage asks how much RAM can be pinned (the free figure outside the CMA pool, less
// the RAM reserve) before it lays anything out: a fake meminfo gives the figure. Below the
// experts' bytes the start ends with the refusal; with room, with the experts mapped from the
// pack, or with no figure at all it goes on to the layer check (which the builder pack fails).
TEST_F(LoadStages, TheWeightsStageAsksForPinnableRam) {
  constexpr uint64_t M = uint64_t{1} << 20, G = uint64_t{1} << 30;
  const uint64_t guard = platform::ram_guard_bytes();
  const auto meminfo = [](uint64_t available, uint64_t cma) {
    return "MemTotal:       67108864 kB\nMemFree:        " + std::to_string(available / 1024) +
           " kB\nMemAvailable:   " + std::to_string(available / 1024) + " kB\nCmaTotal:       " +
           std::to_string(cma / 1024) + " kB\nCmaFree:        " + std::to_string(cma / 1024) + " kB\n";
  };
  struct Case {
    const char* what;
    std::string meminfo;  // empty: no such file
    bool mmap;
    bool refused;
  };
  const std::string refusal =
      "trevik: error: the experts need 0.1 GiB of RAM, 0.0 GiB can be pinned; use --resident-experts or "
      "--mmap-experts\n";
  const Case cases[] = {
      // 4 GiB above the reserve, all but 16 MiB of it in the CMA pool.
      {"pinnable RAM below the experts", meminfo(guard + 4 * G, 4 * G - 16 * M), false, true},
      {"the same RAM outside the CMA pool", meminfo(guard + 4 * G, 0), false, false},
      {"experts mapped from the pack", meminfo(guard + 4 * G, 4 * G - 16 * M), true, false},
      {"no figure", "", false, false},
  };
  const std::string pack = write({});
  for (const Case& k : cases) {
    platform::HostCgroupPaths paths;
    paths.meminfo = tree_.path("meminfo");
    if (!k.meminfo.empty()) {
      FILE* f = std::fopen(paths.meminfo.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(k.meminfo.c_str(), f);
      std::fclose(f);
    } else {
      std::remove(paths.meminfo.c_str());
    }
    platform::override_host_cgroup_paths(paths);
    q::Options o = options(pack);
    o.expert_profile.clear();  // a profile would turn the resident RAM copy on, which maps the experts
    o.mmap_experts = k.mmap;
    gen::StageList chain{{{"setup", gen::setup},
                          {"layer plan", gen::layer_plan},
                          {"weights", gen::weights},
                          {"inspect", [](gen::Context&) { return 7; }}}};
    const auto [code, err] = run_stages(o, chain);
    platform::clear_host_cgroup_paths_override();
    EXPECT_EQ(code, 1) << k.what << "\n" << err;
    EXPECT_EQ(err.find(refusal) != std::string::npos, k.refused) << k.what << "\n" << err;
    // Past the check the layer kinds are read; a refusal comes before them.
    EXPECT_EQ(err.find("trevik: error: " + o.model + ": layer 0") != std::string::npos, !k.refused)
        << k.what << "\n" << err;
  }
}

TEST_F(LoadStages, TheWeightsStageChecksTheLayerKinds) {
  q::Options o = options(write({}));
  o.mmap_experts = true;
  gen::StageList chain{{{"setup", gen::setup},
                        {"layer plan", gen::layer_plan},
                        {"weights", gen::weights},
                        {"inspect", [](gen::Context&) { return 7; }}}};
  const auto [code, err] = run_stages(o, chain);
  // The builder pack's layers hold only norms and ssm_out rows: the first layer's kind fails.
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("trevik: error: " + o.model + ": layer 0"), std::string::npos) << err;
  EXPECT_EQ(err.find("laid out in"), std::string::npos) << err;
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST(SplitStageRules, RangesPairsAndPcie) {
  const std::vector<int64_t> points{20, 36};
  EXPECT_EQ(gen::stage_of_layer(points, 0), 0);
  EXPECT_EQ(gen::stage_of_layer(points, 19), 0);
  EXPECT_EQ(gen::stage_of_layer(points, 20), 1);  // a split point belongs to the stage it starts
  EXPECT_EQ(gen::stage_of_layer(points, 35), 1);
  EXPECT_EQ(gen::stage_of_layer(points, 47), 2);
  EXPECT_EQ(gen::stage_of_layer({}, 47), 0);
  EXPECT_EQ(gen::stage_ranges(points, 48), (std::vector<std::pair<int64_t, int64_t>>{{20, 36}, {36, 48}}));
  const std::vector<ExpertPair> pairs{{36, 1}, {3, 2}, {20, 3}, {19, 4}, {47, 5}, {21, 6}};
  const auto parts = gen::divide_pairs(pairs, points);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (std::vector<ExpertPair>{{3, 2}, {19, 4}}));
  EXPECT_EQ(parts[1], (std::vector<ExpertPair>{{20, 3}, {21, 6}}));
  EXPECT_EQ(parts[2], (std::vector<ExpertPair>{{36, 1}, {47, 5}}));
  EXPECT_DOUBLE_EQ(gen::stage_pcie_frac(0.4, 10, false), 0.275);
  EXPECT_DOUBLE_EQ(gen::stage_pcie_frac(0.4, 25, false), 0.55);
  EXPECT_DOUBLE_EQ(gen::stage_pcie_frac(0.4, 25, true), 0.4);
  EXPECT_DOUBLE_EQ(gen::stage_pcie_frac(0.4, 0, false), 0.4);
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST_F(LoadStages, ALayerSplitOverTwoCards) {
  testing_support::ScopedCards cards("5090,5090");
  q::Options o = options(write({}));
  o.serve = true;
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards.clear();
  for (int i = 0; i < 2; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    o.cards.cards.push_back(e);
  }
  // The builder pack's layers are tiny beside each card's fixed bytes: the cut is given.
  o.cards.diag_cut = 2;
  std::vector<int64_t> points;
  std::set<std::string> skip, full;
  int64_t later_room = -1, main_room = -1;
  size_t free0 = 0, free1 = 0;
  const auto inspect = [&](gen::Context& c) {
    points = *c.split_points;
    skip = *c.skip_tensors;
    full = *c.skip_tensors_full;
    later_room = c.stage_room(1, true, 600);
    main_room = c.stage_room(-1, false, 1000);
    size_t total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
    cudaSetDevice(1);
    EXPECT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
    cudaSetDevice(0);
    return 0;
  };
  gen::StageList chain{{{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"inspect", inspect}}};
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  ASSERT_EQ(points, std::vector<int64_t>{2}) << err;
  const int64_t k = 2;
  EXPECT_NE(err.find("trevik generate: layer split: K=" + std::to_string(k) + " by the shares; dense weights and "
                     "sessions "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("trevik generate: layer split: CUDA0 loads the dense weights of layers 0-" +
                     std::to_string(k - 1) + " only\n"),
            std::string::npos)
      << err;
  // The main card leaves out the dense rows of the later stage's layers, and holds no 8-bit-only
  // hyper-connection set on split cards.
  for (int64_t l = 0; l < 4; ++l) {
    const std::string norm = "blk." + std::to_string(l) + ".attn_norm.weight";
    EXPECT_EQ(skip.count(norm) == 1, l >= k) << norm;
    EXPECT_EQ(full.count(norm), 0u) << norm;
  }
  EXPECT_EQ(skip.count("output_norm.weight"), 0u);
  // The later stage keeps 96 + 600 MiB, the main card 1000 MiB, each beside the 700 MiB reserve.
  EXPECT_EQ(main_room, static_cast<int64_t>(free0) - ((1000LL + 700) << 20));
  EXPECT_EQ(later_room, static_cast<int64_t>(free1) - ((696LL + 700) << 20));
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST(SessionRules, WindowSlotsAndTheKvLine) {
  EXPECT_EQ(gen::kv_window_cells(0, true, false, 512, false, false, 65536), 32768);
  EXPECT_EQ(gen::kv_window_cells(3, true, false, 512, false, false, 65536), 4096);
  EXPECT_EQ(gen::kv_window_cells(3, true, false, 512, false, false, 4096), 0);  // at the window: off
  EXPECT_EQ(gen::kv_window_cells(3, false, false, 512, false, false, 65536), 0);
  EXPECT_EQ(gen::kv_window_cells(3, true, true, 512, false, false, 65536), 0);
  EXPECT_EQ(gen::kv_window_cells(3, true, false, 0, false, false, 65536), 0);
  EXPECT_EQ(gen::kv_window_cells(3, true, false, 512, true, false, 65536), 0);
  EXPECT_EQ(gen::kv_window_cells(3, true, false, 512, false, true, 65536), 0);
  EXPECT_EQ(gen::slots_off_reason(3, false, false), "it needs --serve");
  EXPECT_EQ(gen::slots_off_reason(0, true, false), "it needs 1 or more slots");
  EXPECT_EQ(gen::slots_off_reason(2, true, true), "it needs each stage of a layer split on its own GPU");
  EXPECT_EQ(gen::slots_off_reason(2, true, false), "");
  testing::internal::CaptureStderr();
  gen::kv_load_line("cuda0", 500, 8192, "slot", 900);
  gen::kv_load_line("cuda1", 500, 4096, "", 100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "trevik load: kv slot cuda0 500 8192 900\ntrevik load: kv cuda1 500 4096 500\n");
}

TEST_F(LoadStages, SessionsSlotsAndTheHead) {
  Qwen4expPackSpec spec;
  spec.head_rows = kRows;
  struct Case {
    const char* what;
    bool serve;
    int32_t slots;
    std::vector<std::string> lines;
    int32_t slots_after;
    int fault = 0;  // the device allocation after the weights that fails (the main session takes one)
  };
  const Case cases[] = {
      {"2 of 4 fit", true, 4,
       {"trevik generate: warning: 4 slots: slot 2's session does not fit on CUDA0 (",
        " GiB free); 2 slots\n", "trevik generate: 2 slots: "},
       2, 3},
      {"three slots", true, 3,
       {"trevik generate: slots: slot 0 on CUDA0 is the solo session (", "trevik generate: slots: slot 2 on CUDA0 holds 4096 tokens (",
        "trevik generate: slots: 3 slot sessions on CUDA0 (", "trevik generate: 3 slots: "},
       3},
      {"slots without --serve", false, 2, {"trevik generate: warning: 2 slots are off: it needs --serve\n"}, 0},
  };
  const std::string pack = write(spec);
  // The ring table of a 4096-cell layer is made once per process and shared: made here, it is
  // not among the allocations the fault below counts, whichever test ran before.
  ASSERT_NE(q::identity_ring_table(1, 1024), nullptr);
  for (const Case& k : cases) {
    q::Options o = options(pack);
    o.serve = k.serve;
    o.slots = k.slots;
    o.max_context = 4096;
    o.mmap_experts = true;
    pack::DenseTensors tensors;
    const auto weights = [&](gen::Context& c) {
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      // The main session's allocation, slot 1's, then slot 2's fails.
      if (k.fault > 0) hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, k.fault);
      return gen::next_stage(c);
    };
    int64_t n_vocab = 0, extra = -1, slot_bytes = 0;
    bool solo = false, head_equal = false;
    int32_t slots_after = -1;
    const auto inspect = [&](gen::Context& c) {
      n_vocab = c.n_vocab;
      extra = c.extra_slot_bytes;
      solo = c.solo_slot;
      slots_after = c.options->slots;
      slot_bytes = static_cast<int64_t>(
          q::native_slot_bytes(q::state_geometry_from(c.shape, q::vocab_rows()), 4096, 0, c.shape.layers));
      std::string error;
      EXPECT_TRUE(c.loader->execute(*c.plan, error) && cudaDeviceSynchronize() == cudaSuccess) << error;
      const auto* head = static_cast<const q::NativeHead*>(c.head);
      pack::GgufFile f(c.options->model_files.front());
      const pack::GgufTensor* t = f.find_tensor("output.weight");
      std::vector<uint8_t> got(head->bytes);
      if (head->weights != nullptr && t != nullptr &&
          cudaMemcpy(got.data(), head->weights, got.size(), cudaMemcpyDeviceToHost) == cudaSuccess)
        head_equal = got.size() == kRows * 2048 / 32 * 34 && std::memcmp(got.data(), f.tensor_data(*t), got.size()) == 0;
      // Then the head's packed forms (Q8_0 rows may become panels) build after the load pass.
      EXPECT_EQ(c.post_steps->size(), 1u);
      for (gen::PostStep& step : *c.post_steps) EXPECT_TRUE(step(error)) << error;
      return 0;
    };
    gen::StageList chain = weights_chain(weights, inspect);
    const auto [code, err] = run_stages(o, chain);
    hostcuda::clear_faults();
    ASSERT_EQ(code, 0) << k.what << "\n" << err;
    for (const std::string& line : k.lines) EXPECT_NE(err.find(line), std::string::npos) << k.what << ": " << line << "\n" << err;
    EXPECT_EQ(slots_after, k.slots_after) << k.what;
    EXPECT_EQ(solo, k.slots_after > 0) << k.what;
    EXPECT_EQ(n_vocab, kRows);
    EXPECT_TRUE(head_equal) << k.what;
    // The two slots beyond the solo one, each its own session.
    EXPECT_EQ(extra, k.slots_after > 0 ? (k.slots_after - 1) * slot_bytes : 0) << k.what;
  }
}

// With --serve, slots and a context above the 4096-cell window, the main session's and the slot
// session's KV is elastic with the window backed; at the window itself the KV is whole. Carves
// after the stage see whole KV again.
TEST_F(LoadStages, SessionsBackTheKvWindow) {
  Qwen4expPackSpec spec;
  spec.head_rows = kRows;
  const std::string pack = write(spec);
  struct Case {
    int64_t context, window;
  };
  for (const Case& k : {Case{4352, 4096}, Case{4096, 0}}) {
    q::Options o = options(pack);
    o.serve = true;
    o.slots = 2;
    o.max_context = k.context;
    o.mmap_experts = true;
    pack::DenseTensors tensors;
    const auto weights = [&](gen::Context& c) {
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      return gen::next_stage(c);
    };
    int64_t window = -1, step_during = -1;
    std::vector<int64_t> cells;
    const auto inspect = [&](gen::Context& c) {
      window = c.kv_window_cells;
      step_during = q::elastic_step();
      cells.push_back(static_cast<q::NativeState*>(c.native_state)->cells_backed());
      if (c.slot_states != nullptr)
        for (void* s : *c.slot_states)
          if (s != c.native_state) cells.push_back(static_cast<q::NativeState*>(s)->cells_backed());
      return 0;
    };
    gen::StageList chain = weights_chain(weights, inspect);
    const auto [code, err] = run_stages(o, chain);
    ASSERT_EQ(code, 0) << k.context << "\n" << err;
    EXPECT_EQ(window, k.window);
    EXPECT_EQ(step_during, 0) << k.context;
    ASSERT_EQ(cells.size(), 2u) << k.context;
    for (const int64_t n : cells) {
      if (k.window > 0) {
        EXPECT_GE(n, k.window);
        EXPECT_LE(n, k.context);
      } else {
        EXPECT_EQ(n, -1);
      }
    }
  }
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

// With a KV window the cache's tail is mapped in granules the KV can take: the bytes the
// sessions hold beyond the window at full context (and the reserve) are its headroom, and the
// last slots within those bytes are lent to the KV.
TEST_F(LoadStages, TheCacheLendsItsTailToTheKvBeyondTheWindow) {
  Qwen4expPackSpec spec;
  spec.head_rows = kRows;
  const std::string pack = write(spec);
  q::Options o = options(pack);
  o.serve = true;
  o.slots = 2;
  o.max_context = 16384;
  o.mmap_experts = true;
  o.vram_reserve_mib = 300;
  pack::DenseTensors tensors;
  const auto weights = [&](gen::Context& c) {
    tensors.entries["output.weight"].ne0 = c.shape.hidden;
    tensors.entries["output.weight"].ne1 = kRows;
    c.tensors = &tensors;
    c.expert_bytes = pack::expert_layout().total_bytes;
    return gen::next_stage(c);
  };
  int64_t beyond = 0, headroom = -1, lent = -1, slots = 0, filled = -1, tail_start = 0, reserved = 0;
  bool segmented = false;
  const auto inspect = [&](gen::Context& c) {
    const auto* main = static_cast<const q::NativeState*>(c.native_state);
    for (void* p : *c.slot_states) {
      const auto* s = static_cast<const q::NativeState*>(p);
      if (p != c.native_state || s == main)
        beyond += static_cast<int64_t>(s->kv_bytes_at(16384)) - static_cast<int64_t>(s->kv_bytes_at(4096));
    }
    segmented = c.cache->segmented();
    headroom = c.cache->segment_headroom();
    reserved = static_cast<int64_t>(c.cache->reserved_bytes);
    lent = c.elastic_slots;
    slots = c.cache->n_slots;
    tail_start = c.cache->arena_bytes() - std::min(beyond / 2097152 * 2097152, headroom);
    int64_t n = 0;
    for (int64_t l = 0; l < c.shape.layers; ++l)
      for (int64_t e = 0; e < c.shape.experts; ++e) n += c.cache->slot_of(l, e) >= 0 ? 1 : 0;
    filled = n;
    return 0;
  };
  gen::StageList chain = filled_cache_chain(weights, inspect);
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  ASSERT_GT(beyond, 0);
  EXPECT_TRUE(segmented);
  // The KV beyond the window, the reserve and the slots' 112 MiB pad, in granules, as far as the
  // cache reaches.
  const int64_t g = 2097152;
  EXPECT_EQ(headroom, std::min((beyond + (int64_t{412} << 20) + g - 1) / g * g, reserved));
  ASSERT_GE(lent, 1);
  // The lent slots are the ones that start in the lent bytes; they hold experts until a request
  // needs them.
  EXPECT_EQ(lent, slots - (tail_start + static_cast<int64_t>(pack::expert_layout().largest_blob) - 1) /
                              static_cast<int64_t>(pack::expert_layout().largest_blob));
  EXPECT_EQ(filled, slots);
  EXPECT_NE(err.find("trevik generate: elastic KV: 4096 cells backed per session, the other "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" GiB of KV are the expert cache's last " + std::to_string(lent) +
                     " slots until a request needs them\n"),
            std::string::npos)
      << err;
}

// A server of grammars reads the pack's tokenizer files in the sessions stage: a pack without
// one of them ends the start with the reader's text; one-shot runs read none.
TEST_F(LoadStages, AServerOfGrammarsNeedsTheTokenizerFiles) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sections;
    bool serve;
    const char* missing;  // the section the error names; null: the start goes on
  };
  const Case cases[] = {
      {"no tokenizer files", {}, true, "tokenizer/vocab.json"},
      {"no token types", {{"tokenizer/vocab.json", "{\"a\": 0}"}}, true, "tokenizer/token_type.json"},
      {"both files", {{"tokenizer/vocab.json", "{\"a\": 0}"}, {"tokenizer/token_type.json", "[1]"}}, true, nullptr},
      {"a one-shot run", {}, false, nullptr},
  };
  for (const Case& k : cases) {
    Qwen4expPackSpec spec;
    spec.head_rows = kRows;
    spec.extra_sections = k.sections;
    q::Options o = options(write(spec));
    o.serve = k.serve;
    o.grammar = true;
    o.mmap_experts = true;
    pack::DenseTensors tensors;
    const auto weights = [&](gen::Context& c) {
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      return gen::next_stage(c);
    };
    bool reached = false;
    gen::StageList chain = weights_chain(weights, [&](gen::Context&) {
      reached = true;
      return 0;
    });
    const auto [code, err] = run_stages(o, chain);
    EXPECT_EQ(code, k.missing != nullptr ? 1 : 0) << k.what << "\n" << err;
    EXPECT_EQ(reached, k.missing == nullptr) << k.what;
    if (k.missing != nullptr) {
      EXPECT_NE(err.find(std::string("trevik: error: --grammar on: the pack has no tokenizer files: ") + o.model +
                         " has no '" + k.missing + "' section\n"),
                std::string::npos)
          << k.what << "\n" << err;
    }
  }
}

TEST_F(LoadStages, ACutOnOneCard) {
  // --diag-gpu-same: the split's stages all run on CUDA0, which keeps every layer's dense rows.
  Qwen4expPackSpec spec;
  spec.extra_dense = {"blk.0.hc_attn_down.weight"};
  q::Options o = options(write(spec));
  o.serve = true;
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards.resize(2);
  o.cards.cards[1].cuda = 1;
  o.cards.diag_same = true;
  o.cards.diag_cut = 2;
  std::vector<int64_t> points;
  std::set<std::string> skip;
  const auto inspect = [&](gen::Context& c) {
    points = *c.split_points;
    skip = *c.skip_tensors;
    EXPECT_TRUE(c.hc_skip->empty());
    EXPECT_FALSE(c.split_on);
    return 0;
  };
  gen::StageList chain{{{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"inspect", inspect}}};
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(points, std::vector<int64_t>{2});
  EXPECT_NE(err.find("trevik generate: layer split: K=2 at --diag-gpu-cut, every stage on CUDA0; dense weights and "
                     "sessions "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("loads the dense weights of layers"), std::string::npos) << err;
  EXPECT_EQ(skip.count("blk.3.attn_norm.weight"), 0u);
  EXPECT_EQ(skip.count("blk.0.hc_attn_down.weight"), 0u);  // the 8-bit-only set is for one unsplit card
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST_F(LoadStages, AnArenaThatDoesNotFitNamesTheFreeMemory) {
  testing_support::ScopedCards cards("5090:64m:reserved=63m");  // 1 MiB free, under the arena's bytes
  q::Options o = options(write({}));
  o.mmap_experts = true;
  uint64_t dense_bytes = 0;
  gen::StageList chain{{{"setup", gen::setup},
                        {"layer plan", gen::layer_plan},
                        {"weights", [&](gen::Context& c) {
                           dense_bytes = c.dense_bytes;
                           return gen::weights(c);
                         }}}};
  const auto [code, err] = run_stages(o, chain);
  EXPECT_EQ(code, 1) << err;
  ASSERT_GT(dense_bytes, uint64_t{1} << 20) << err;
  EXPECT_NE(err.find(platform::format_string("trevik generate: error: cudaMalloc(%llu) for the weight arena failed (",
                                             static_cast<unsigned long long>(dense_bytes))),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" MiB of 64 MiB VRAM free on this GPU. The arena is allocated first, before the KV and expert "
                     "caches: another program (or an engine that is still exiting) holds the rest - nvidia-smi / "
                     "rocm-smi lists them\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

TEST_F(LoadStages, TwoCardsTakeTheirLayersPairsCachesAndTheHead) {
  testing_support::ScopedCards cards("5090,5090");
  Qwen4expPackSpec spec;
  spec.head_rows = kRows;
  // The dense index lists the head and the stage's one native projection, which other paths serve.
  spec.extra_dense = {"output.weight", "blk.2.attn_qkv.weight"};
  spec.native_tensors = {"blk.2.attn_qkv.weight"};
  q::Options o = options(write(spec));
  o.serve = true;
  o.reproducible = true;  // the link's rate, not a timed copy
  o.max_context = 4096;
  o.mmap_experts = true;
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards.resize(2);
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 2;
  pack::DenseTensors tensors;
  const auto weights = [&](gen::Context& c) {
    tensors.entries["output.weight"].ne0 = c.shape.hidden;
    tensors.entries["output.weight"].ne1 = kRows;
    c.tensors = &tensors;
    c.expert_bytes = pack::expert_layout().total_bytes;
    return gen::next_stage(c);
  };
  std::vector<ExpertPair> main_pairs, stage_pairs;
  int64_t first = -1, end = -1, stage_slots = 0, main_slots = 0, cached = 0;
  bool checks_pass = false, head_equal = false, corrupt_caught = false;
  std::string corrupt_text;
  const auto inspect = [&](gen::Context& c) {
    main_pairs = *c.profile_pairs;
    EXPECT_EQ(c.all_pairs->size(), 64u);
    EXPECT_EQ(c.split_stages->size(), 1u);
    gen::SplitStage& st = *c.split_stages->front();
    EXPECT_EQ(c.head_stage, &st);
    EXPECT_EQ(st.device, 1);
    first = st.first_layer;
    end = st.end_layer;
    stage_pairs = st.pairs;
    stage_slots = st.cache.n_slots;
    main_slots = c.cache->n_slots;
    cached = c.cached_bytes;
    EXPECT_EQ(c.stage_of_layer(1), 0);
    EXPECT_EQ(c.stage_of_layer(2), 1);
    std::string error;
    EXPECT_TRUE(c.loader->execute(*c.plan, error) && cudaDeviceSynchronize() == cudaSuccess) << error;
    {
      core::DeviceScope scope(1);
      pack::GgufFile f(c.options->model_files.front());
      const pack::GgufTensor* t = f.find_tensor("output.weight");
      std::vector<uint8_t> got(st.head.bytes);
      head_equal = st.head.weights != nullptr && t != nullptr && got.size() == kRows * 2048 / 32 * 34 &&
                   cudaMemcpy(got.data(), st.head.weights, got.size(), cudaMemcpyDeviceToHost) == cudaSuccess &&
                   std::memcmp(got.data(), f.tensor_data(*t), got.size()) == 0;
    }
    checks_pass = true;
    for (gen::PostStep& step : *c.post_steps) checks_pass = step(error) && checks_pass;
    EXPECT_TRUE(checks_pass) << error;
    // The stage's slot 0 read back after a byte of it changed.
    {
      core::DeviceScope scope(1);
      const ExpertPair p = st.pairs.front();
      EXPECT_EQ(cudaMemset(static_cast<uint8_t*>(st.cache.slot_ptr(st.cache.slot_of(p.first, p.second))) + 3, 0x77, 1),
                cudaSuccess);
    }
    corrupt_caught = !c.post_steps->back()(corrupt_text);
    return 0;
  };
  gen::StageList chain = filled_cache_chain(weights, inspect);
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(first, 2);
  EXPECT_EQ(end, 4);
  // The flat-ranked profile: layers 0-1 stay with CUDA0, 2-3 go to the stage, each in rank order.
  ASSERT_EQ(main_pairs.size(), 32u);
  ASSERT_EQ(stage_pairs.size(), 32u);
  EXPECT_EQ(main_pairs.front(), (ExpertPair{0, 0}));
  EXPECT_EQ(main_pairs.back(), (ExpertPair{1, 15}));
  EXPECT_EQ(stage_pairs.front(), (ExpertPair{2, 0}));
  EXPECT_EQ(stage_pairs.back(), (ExpertPair{3, 15}));
  EXPECT_EQ(main_slots, 32);
  EXPECT_EQ(stage_slots, 32);
  EXPECT_EQ(cached, static_cast<int64_t>(64 * pack::expert_layout().blob_bytes[0]));
  EXPECT_TRUE(head_equal);
  EXPECT_TRUE(checks_pass);
  EXPECT_TRUE(corrupt_caught);
  EXPECT_EQ(corrupt_text.rfind("layer split, CUDA1 expert cache: ExpertCache::verify_slot: slot 0 differs", 0), 0u)
      << corrupt_text;
  for (const char* line :
       {"trevik generate: layer split: CUDA1 loads the dense weights of layers 2-3 only\n",
        "trevik generate: layer split: CUDA1 holds its weights, session [2, 4) and the head; ",
        "trevik generate: layer split: CUDA1 runs layers 2-3, expert cache 32 slots (",
        "), 32 of its 32 profiled pairs; slot 0 verified\n", "trevik generate: layer split: CUDA0 runs layers 0-1\n",
        "trevik generate: pre-filled 32 of 32 slots from the profile ("})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;

  // The same start with the stage card's room squeezed below one blob before the fill: its cache
  // has no slot to make and the start ends.
  void* squeezed = nullptr;
  const auto squeeze = [&](gen::Context& c) {
    const int64_t room = c.stage_room(1, true, 0);
    core::DeviceScope scope(1);
    EXPECT_GT(room, int64_t{1} << 20);
    EXPECT_EQ(cudaMalloc(&squeezed, static_cast<size_t>(room - (int64_t{1} << 20))), cudaSuccess);
    return gen::next_stage(c);
  };
  bool reached = false;
  gen::StageList squeezed_chain{{{"setup", gen::setup},
                                 {"layer plan", gen::layer_plan},
                                 {"weights", weights},
                                 {"sessions", gen::sessions},
                                 {"gpu report", gen::gpu_report},
                                 {"cache size", gen::cache_size},
                                 {"squeeze", squeeze},
                                 {"cache fill", gen::cache_fill},
                                 {"inspect", [&](gen::Context&) {
                                    reached = true;
                                    return 0;
                                  }}}};
  const auto [no_room_code, no_room_err] = run_stages(o, squeezed_chain);
  {
    core::DeviceScope scope(1);
    cudaFree(squeezed);
  }
  EXPECT_EQ(no_room_code, 1) << no_room_err;
  EXPECT_FALSE(reached);
  EXPECT_NE(no_room_err.find("trevik generate: error: layer split, CUDA1 expert cache: no room\n"), std::string::npos)
      << no_room_err;
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

// The free bytes of a card, read on that card.
uint64_t free_on(int device) {
  core::DeviceScope scope(device);
  size_t free = 0, total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  return free;
}

// A split over two cards whose second card has room for one slot session of three: every card is
// cut to that one, the two CUDA0 sessions beyond it are freed, and the lines say so. The room is
// measured on an unsqueezed start first, so the squeeze leaves the later card one and a half
// sessions past what its weights, session and head take.
TEST_F(LoadStages, SlotsAreCutToTheSmallerCard) {
  testing_support::ScopedCards cards("5090,5090");
  Qwen4expPackSpec spec;
  spec.head_rows = kRows;
  spec.extra_dense = {"output.weight", "blk.2.attn_qkv.weight"};
  spec.native_tensors = {"blk.2.attn_qkv.weight"};
  const std::string pack = write(spec);
  // The ring tables of a 4096-cell layer are made once per process and card: made here on both
  // cards, they are in neither start's allocations, whichever test ran before.
  for (int device : {0, 1}) {
    core::DeviceScope scope(device);
    ASSERT_NE(q::identity_ring_table(1, 1024), nullptr);
  }
  struct Run {
    int code = -1;
    std::string err;
    uint64_t free0_before = 0, free1_before = 0, free0_after = 0, free1_after = 0;
    int32_t slots_after = -1;
    size_t main_card_slots = 0;
    int64_t extra = -1;
    bool solo = true;
    uint64_t main_slot = 0, later_slot = 0;  // a slot session's bytes on each card
  };
  const auto start = [&](uint64_t leave_on_second) {
    q::Options o = options(pack);
    o.serve = true;
    o.slots = 3;
    o.max_context = 4096;
    o.mmap_experts = true;
    o.cards.mode = core::kGpuModeSplit;
    o.cards.cards.resize(2);
    o.cards.cards[1].cuda = 1;
    o.cards.diag_cut = 2;
    Run r;
    pack::DenseTensors tensors;
    void* squeeze = nullptr;
    const auto weights = [&](gen::Context& c) {
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      r.free0_before = free_on(0);
      r.free1_before = free_on(1);
      if (leave_on_second > 0) {
        core::DeviceScope scope(1);
        EXPECT_GT(r.free1_before, leave_on_second);
        EXPECT_EQ(cudaMalloc(&squeeze, r.free1_before - leave_on_second), cudaSuccess);
      }
      return gen::next_stage(c);
    };
    const auto inspect = [&](gen::Context& c) {
      r.free0_after = free_on(0);
      r.free1_after = free_on(1);
      r.slots_after = c.options->slots;
      r.main_card_slots = c.slot_states != nullptr ? c.slot_states->size() : 0;
      r.extra = c.extra_slot_bytes;
      r.solo = c.solo_slot;
      const q::StateGeometry sg = q::state_geometry_from(c.shape, q::vocab_rows());
      const gen::SplitStage& st = *c.split_stages->front();
      r.main_slot = q::native_slot_bytes(sg, 4096, 0, st.first_layer);
      r.later_slot = q::native_slot_bytes(sg, 4096, st.first_layer, st.end_layer);
      return 0;
    };
    const StagesRun done = run_stages(o, weights_chain(weights, inspect));
    if (squeeze != nullptr) {
      core::DeviceScope scope(1);
      cudaFree(squeeze);
    }
    r.code = done.code;
    r.err = done.err;
    return r;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto charged = [](uint64_t bytes) { return (bytes + 511) & ~uint64_t{511}; };  // the stand-in's rounding

  // Unsqueezed: three slot sessions on each card.
  const Run whole = start(0);
  ASSERT_EQ(whole.code, 0) << whole.err;
  const uint64_t main_slot = whole.main_slot, later_slot = whole.later_slot;
  ASSERT_GT(later_slot, uint64_t{1} << 20);
  EXPECT_EQ(whole.slots_after, 3);
  EXPECT_EQ(whole.main_card_slots, 3u);
  EXPECT_FALSE(whole.solo);  // a split has no solo session: slot 0 is a session of its own
  EXPECT_EQ(whole.extra, static_cast<int64_t>(3 * main_slot));
  EXPECT_EQ(count(whole.err, "trevik load: kv slot cuda0 "), 3u) << whole.err;
  EXPECT_EQ(count(whole.err, "trevik load: kv slot cuda1 "), 3u) << whole.err;
  EXPECT_NE(whole.err.find("trevik generate: 3 slots: "), std::string::npos) << whole.err;
  // What the later card's weights, session and head take before its slots.
  const uint64_t set_up = whole.free1_before - whole.free1_after - 3 * charged(later_slot);

  // Squeezed: room for one and a half slot sessions beyond that.
  const Run cut = start(set_up + charged(later_slot) + charged(later_slot) / 2);
  ASSERT_EQ(cut.code, 0) << cut.err;
  EXPECT_EQ(cut.slots_after, 1);
  EXPECT_EQ(cut.main_card_slots, 1u);
  EXPECT_EQ(cut.extra, static_cast<int64_t>(main_slot));
  // CUDA0's slots 1 and 2 were made, then freed: the card ends with two sessions more free.
  EXPECT_EQ(cut.free0_before, whole.free0_before);
  EXPECT_EQ(cut.free0_after, whole.free0_after + 2 * charged(main_slot));
  const std::string does_not_fit = platform::format_string(
      "trevik generate: warning: 3 slots: slot 1's session does not fit on CUDA1 (%.2f GiB, %.2f GiB free); 1 slot\n",
      static_cast<double>(later_slot) / 1073741824.0,
      static_cast<double>(charged(later_slot) / 2) / 1073741824.0);
  for (const std::string& line :
       {does_not_fit, std::string("trevik generate: slots: 3 slot sessions on CUDA0 ("),
        std::string("trevik generate: slots: 1 slot sessions on CUDA1 ("), std::string("trevik generate: 1 slots: ")})
    EXPECT_NE(cut.err.find(line), std::string::npos) << line << "\n" << cut.err;
  EXPECT_EQ(cut.err.find("slots are off"), std::string::npos) << cut.err;
  EXPECT_EQ(count(cut.err, "trevik load: kv slot cuda0 "), 1u) << cut.err;
  EXPECT_EQ(count(cut.err, "trevik load: kv slot cuda1 "), 1u) << cut.err;
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

// The stage card's own failures in the sessions stage, each ending the start with its text and 1:
// its arena that cannot be allocated, no native matrix of its layers in the model, streams that
// cannot be made, a map without the head.
TEST_F(LoadStages, AStageCardsFailuresEndTheStart) {
  struct Case {
    const char* what;
    hostcuda::FaultSite site;
    int nth;  // 0: no fault
    bool head;     // the dense index lists the head
    bool natives;  // and a native matrix of the stage's layers
    std::string text;
  };
  const Case cases[] = {
      {"an arena that cannot be allocated", hostcuda::FaultSite::device_alloc, 1, true, true,
       "trevik generate: error: layer split, CUDA1 weights: the weight arena does not fit ("},
      {"no native matrix of its layers", hostcuda::FaultSite::device_alloc, 0, true, false,
       "trevik generate: error: layer split, CUDA1 native dense projections: native dense: no supported GDN/QSA "
       "matrices in supplied shards\n"},
      {"streams that cannot be made", hostcuda::FaultSite::stream_create, 1, true, true,
       "trevik generate: error: layer split, CUDA1: its streams failed\n"},
      {"a map without the head", hostcuda::FaultSite::device_alloc, 0, false, true,
       "trevik generate: error: layer split, CUDA1 head: output.weight is missing\n"},
  };
  for (const Case& k : cases) {
    Qwen4expPackSpec spec;
    spec.head_rows = kRows;
    // The stage lays its own map out from the dense index: the head and the native matrix there.
    if (k.head) spec.extra_dense.push_back("output.weight");
    if (k.natives) {
      spec.extra_dense.push_back("blk.2.attn_qkv.weight");
      spec.native_tensors = {"blk.2.attn_qkv.weight"};
    }
    const std::string pack = write(spec);
    testing_support::ScopedCards cards("5090,5090");
    q::Options o = options(pack);
    o.serve = true;
    o.reproducible = true;
    o.max_context = 4096;
    o.mmap_experts = true;
    o.cards.mode = core::kGpuModeSplit;
    o.cards.cards.resize(2);
    o.cards.cards[1].cuda = 1;
    o.cards.diag_cut = 2;
    pack::DenseTensors tensors;
    const auto weights = [&](gen::Context& c) {
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      if (k.nth > 0) hostcuda::inject_fault(k.site, k.nth);
      return gen::next_stage(c);
    };
    bool reached = false;
    gen::StageList chain = weights_chain(weights, [&](gen::Context&) {
      reached = true;
      return 0;
    });
    const auto [code, err] = run_stages(o, chain);
    hostcuda::clear_faults();
    EXPECT_EQ(code, 1) << k.what << "\n" << err;
    EXPECT_FALSE(reached) << k.what;
    EXPECT_NE(err.find(k.text), std::string::npos) << k.what << "\n" << err;
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0) << k.what;  // the card switched back on the way out
  }
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test

namespace trevik::test {
namespace load_stages_cases {
namespace {

// The PLE stage's pack: the builder pack with a Q8_0 n-gram table of `width`-wide rows in its GGUF
// view, the hash keys and the six blk.1.ple_* rows in the dense arena.
struct PlePack {
  int64_t width = 128;        // 128 x 16 = the builder pack's 2048
  uint32_t conv_type = 1;     // F16
  int32_t key_flag = 0;       // the index's native flag on the key
  bool drop_norm_conv = false;
  bool drop_offsets = false;  // leave out qwen4exp.ple.head_offsets
  bool projector = false;     // a "vision/mmproj" section of a projector without its tower
  bool tower = false;         // ... or of a one-block encoder with a narrow projection
};

std::string write_ple_pack(TempTree& tree, const PlePack& p, bool with_ple = true) {
  namespace pg = tools::packgen;
  Qwen4expPackSpec q;
  q.embedding_rows = kRows;
  q.head_rows = kRows;
  pg::PackSpec desc = qwen4exp_pack_spec(q);
  if (with_ple) {
    pg::TensorSpec t;
    t.name = "per_layer_token_embd.weight";
    t.type = 8;
    t.shape = {static_cast<uint64_t>(p.width), 32};
    desc.tensors.push_back(t);
    const auto array = [](std::vector<uint64_t> v) {
      std::vector<pack::GgufValue> e;
      for (uint64_t x : v) e.push_back(pg::kv_u32(static_cast<uint32_t>(x)));
      return pg::kv_array(pack::gguf_type::UINT32, e);
    };
    desc.gguf_kv.emplace_back("qwen4exp.ple.layer_multipliers", array({3, 5, 7}));
    desc.gguf_kv.emplace_back("qwen4exp.ple.head_vocab_sizes", array(std::vector<uint64_t>(16, 2)));
    if (!p.drop_offsets) {
      std::vector<uint64_t> offsets;
      for (uint64_t h = 0; h < 16; ++h) offsets.push_back(2 * h);
      desc.gguf_kv.emplace_back("qwen4exp.ple.head_offsets", array(offsets));
    }
    const auto row = [&](const std::string& name, uint32_t type, int64_t ne0, int64_t ne1) {
      pg::DenseSpec d;
      d.name = name;
      d.type = type;
      d.ne0 = ne0;
      d.ne1 = ne1;
      desc.dense.push_back(d);
      return &desc.dense.back();
    };
    row("blk.1.ple_key.weight", 30, 64, 4)->code_bits = p.key_flag;
    row("blk.1.ple_value.weight", 30, 64, 4);
    row("blk.1.ple_norm_key.weight", 0, 64, 1);
    row("blk.1.ple_norm_query.weight", 0, 64, 1);
    if (!p.drop_norm_conv) row("blk.1.ple_norm_conv.weight", 0, 64, 1);
    row("blk.1.ple_conv1d.weight", p.conv_type, 1024, 1);
  }
  if (p.projector) desc.sections.emplace_back("vision/mmproj", pg::gguf_bytes(vision::testing::small_projector_spec()));
  if (p.tower) {
    vision::testing::EncoderFixtureOptions e;
    e.projection_dim = 64;
    desc.sections.emplace_back("vision/mmproj", pg::gguf_bytes(vision::testing::merger_projector_spec(e)));
  }
  const std::string path = tree.path(with_ple ? "ple.trevik" : "plain.trevik");
  std::string error;
  EXPECT_TRUE(pg::write_pack(desc, path, error)) << error;
  return path;
}

// What the chain left after the PLE stage (and the sessions stage when it ran).
struct PleSeen {
  bool table_ready = false, bound = false, parts_zero = false, encoder = false;
  uint64_t table_rows = 0;
  bool key_plain = false, weights_match = false, buffers = false;
  ngram::PleHash hash;
  uint64_t encoded_rows = 0, encoder_weights = 0, region_bytes = 0;  // the image encoder's, for 4096 slots
};

class PleStage : public LoadStages {
 protected:
  // Runs set-up, the layer plan, a weights stage that lays the dense index out as the real one
  // does, the PLE stage, `after` (when set), the sessions stage when asked, then reads.
  int run_ple(q::Options& o, bool with_sessions, std::string& err, PleSeen& seen,
              std::function<void(gen::Context&)> after = {}) {
    pack::DenseTensors tensors;
    q::NativeState state;
    void* arena = nullptr;
    const auto weights = [&](gen::Context& c) {
      std::string error;
      EXPECT_EQ(cudaMalloc(&arena, c.dense_bytes), cudaSuccess);
      std::set<std::string>& skip = *c.skip_tensors;
      EXPECT_TRUE(pack::DenseIndex::load(tensors, *c.dense_index, reinterpret_cast<uintptr_t>(arena), c.dense_bytes,
                                         error, skip.empty() ? nullptr : &skip, true, c.plan))
          << error;
      tensors.entries["output.weight"].ne0 = c.shape.hidden;
      tensors.entries["output.weight"].ne1 = kRows;
      c.tensors = &tensors;
      c.native_state = &state;
      return gen::next_stage(c);
    };
    const auto hook = [&](gen::Context& c) {
      if (after) after(c);
      return gen::next_stage(c);
    };
    const auto inspect = [&](gen::Context& c) {
      const auto* s = static_cast<const q::NativeState*>(c.native_state);
      seen.table_ready = c.ple_table != nullptr && c.ple_table->ready();
      seen.table_rows = c.ple_table != nullptr ? c.ple_table->rows() : 0;
      seen.encoder = c.image_encoder != nullptr;
      if (seen.encoder) {
        seen.encoded_rows = vision::gpu_encoder_encoded_rows(c.image_encoder);
        seen.encoder_weights = vision::gpu_encoder_weight_bytes(c.image_encoder);
        seen.region_bytes = vision::gpu_encoder_region_bytes(c.image_encoder, 4096);
      }
      seen.bound = s->ple_table == c.ple_table && s->ple_bound();
      seen.hash = s->ple_params;
      const auto at = [&](const char* name) {
        const pack::DenseTensor* t = c.tensors->find(name);
        return t != nullptr && t->address != 0 ? reinterpret_cast<const void*>(t->address) : nullptr;
      };
      seen.key_plain = s->ple_key != nullptr && s->ple_key == at("blk.1.ple_key.weight") && s->ple_key_type == 30 &&
                       s->ple_table_rows == nullptr;
      seen.weights_match = s->ple_value == at("blk.1.ple_value.weight") &&
                           s->ple_norm_key == at("blk.1.ple_norm_key.weight") &&
                           s->ple_norm_query == at("blk.1.ple_norm_query.weight") &&
                           s->ple_norm_conv == at("blk.1.ple_norm_conv.weight") &&
                           s->ple_conv1d == at("blk.1.ple_conv1d.weight") && s->ple_value != nullptr;
      seen.buffers = s->ple_row != nullptr && s->ple_work != nullptr && s->ple_source != nullptr &&
                     s->hist_word_ptr == &s->hist_word && s->token_hist_ptr == s->token_hist.data();
      // The parts buffer: top_k rows of the hidden width, zeroed.
      std::vector<float> parts(static_cast<size_t>(c.top_k * c.shape.hidden), 1.0f);
      seen.parts_zero = c.parts_buffer != nullptr &&
                        cudaMemcpy(parts.data(), c.parts_buffer, parts.size() * 4, cudaMemcpyDeviceToHost) ==
                            cudaSuccess &&
                        std::all_of(parts.begin(), parts.end(), [](float v) { return v == 0.0f; });
      return 0;
    };
    std::vector<gen::Stage> list{{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"weights", weights},
                                 {"ple", gen::ple_vision}, {"after", hook}};
    if (with_sessions) list.push_back({"sessions", gen::sessions});
    list.push_back({"inspect", inspect});
    gen::StageList chain{list};
    std::vector<core::GpuCard> gpus;
    testing::internal::CaptureStderr();
    const int code = q::run_engine(o, gpus, chain);
    err = testing::internal::GetCapturedStderr();
    if (arena != nullptr) cudaFree(arena);
    // The stage took its table and buffers back from the session.
    EXPECT_EQ(state.ple_table, nullptr);
    EXPECT_EQ(state.ple_row, nullptr);
    return code;
  }
};

TEST_F(PleStage, TheTableAndItsBindingWithAndWithoutPerLayerEmbeddings) {
  struct Case {
    const char* what;
    bool with_ple;
    const char* io;
    std::vector<std::string> lines, absent;
    bool vision = false;  // --vision without --serve: the encoder is made, not loaded
  };
  const std::string keep_alive =
      "trevik generate: the SSD is kept awake while rows are read: one page of the table after 40 ms without a read, "
      "until 60 s after the last request \n";
  const Case cases[] = {
      {"no PLE tensors", false, "direct", {}, {"PLE", "SSD", "n-gram"}},
      {"--vision without --serve", false, "direct", {}, {"image encoder"}, true},
      {"direct reads", true, "direct", {keep_alive, "trevik generate: PLE on, table 32 rows of Q8_0\n"}, {" (--ple-io ram) in "}},
      {"rows in RAM", true, "ram", {" (--ple-io ram) in ", "trevik generate: PLE on, table 32 rows of Q8_0\n"},
       {"SSD"}},
  };
  const std::string plain = write_ple_pack(tree_, {}, false), ple = write_ple_pack(tree_, {});
  for (const Case& k : cases) {
    q::Options o = options(k.with_ple ? ple : plain);
    o.mmap_experts = true;
    o.ple_io = k.io;
    o.vision = k.vision;
    std::string err;
    PleSeen s;
    const int code = run_ple(o, true, err, s);
    ASSERT_EQ(code, 0) << k.what << "\n" << err;
    for (const std::string& line : k.lines) EXPECT_NE(err.find(line), std::string::npos) << k.what << ": " << line << "\n" << err;
    for (const std::string& text : k.absent) EXPECT_EQ(err.find(text), std::string::npos) << k.what << ": " << text << "\n" << err;
    EXPECT_TRUE(s.parts_zero) << k.what;
    EXPECT_TRUE(s.encoder) << k.what;  // made in every case, loaded only for a server of pictures
    EXPECT_EQ(s.table_ready, k.with_ple) << k.what;
    EXPECT_EQ(s.bound, k.with_ple) << k.what;
    if (!k.with_ple) continue;
    EXPECT_EQ(s.table_rows, 32u) << k.what;
    EXPECT_TRUE(s.key_plain) << k.what;
    EXPECT_TRUE(s.weights_match) << k.what;
    EXPECT_TRUE(s.buffers) << k.what;
    // The hash the sessions read is the model's keys.
    EXPECT_EQ(s.hash.multipliers[0], 3u);
    EXPECT_EQ(s.hash.multipliers[2], 7u);
    EXPECT_EQ(s.hash.head_offsets[15], 30u);
    EXPECT_EQ(s.hash.head_vocab_sizes[4], 2u);
  }
}

// A server of pictures stages the encoder and warms it up at start on a square grey picture
// through the request path, then logs what it staged. The picture is 2048 x 2048: 16384 patch
// rows of a full-attention tower at the encoder's fixed 1152 width, minutes on the stand-in's CPU
// threads even with one block, so the host flavour's smaller side runs the same path here.
TEST_F(PleStage, AServerOfPicturesWarmsTheEncoderUp) {
  struct Side {
    std::optional<std::string> env;
    int32_t side;
  };
  for (const Side& k : {Side{std::nullopt, 2048}, Side{"64", 64}, Side{"0", 2048}, Side{"4096", 2048},
                        Side{"many", 2048}, Side{"2048", 2048}}) {
    ScopedEnv env("TREVIK_HOST_WARMUP_SIDE", k.env);
    EXPECT_EQ(q::image_warmup_side(), k.side) << k.env.value_or("(unset)");
  }
  const std::string pack = write_ple_pack(tree_, {.tower = true}, false);
  // 64: four merged rows; 100: resized to 96 on the way, nine.
  for (const char* side : {"64", "100"}) {
    ScopedEnv env("TREVIK_HOST_WARMUP_SIDE", side);
    ASSERT_EQ(q::image_warmup_side(), std::atoi(side));  // never the full picture here
    q::Options o = options(pack);
    o.mmap_experts = true;
    o.vision = o.serve = true;
    std::string err;
    PleSeen s;
    ASSERT_EQ(run_ple(o, false, err, s), 0) << side << "\n" << err;
    ASSERT_TRUE(s.encoder);
    // The encoder ran once over the picture's merged grid.
    vision::PictureGrid grid;
    std::string error;
    ASSERT_TRUE(vision::picture_grid(std::atoi(side), std::atoi(side), grid, error)) << error;
    EXPECT_EQ(s.encoded_rows, static_cast<uint64_t>(grid.merged_cols) * grid.merged_rows) << side;
    EXPECT_EQ(s.encoded_rows, std::string(side) == "64" ? 4u : 9u);
    EXPECT_GT(s.encoded_rows, 0u);
    EXPECT_GT(s.encoder_weights, uint64_t{1} << 20);
    const std::string line = platform::format_string(
        "trevik serve: image encoder staged: %.0f MiB of weights in pinned memory, an image borrows up to %.2f GiB "
        "of expert-cache slots while it is read (",
        static_cast<double>(s.encoder_weights) / 1048576.0, static_cast<double>(s.region_bytes) / 1073741824.0);
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(err.find("warm-up"), std::string::npos) << err;
  }
}

TEST_F(PleStage, Refusals) {
  struct Case {
    const char* what;
    PlePack pack;
    std::function<void(q::Options&)> change;
    std::string text;  // "%P": the pack path
    std::string not_text = "\x01";
  };
  const Case cases[] = {
      {"rows too narrow", {.width = 96}, {},
       "trevik generate: error: %P: the n-gram table's rows are 96 wide; the model's hidden size 2048 needs 128\n"},
      {"an F32 conv1d", {.conv_type = 0}, {},
       "trevik generate: error: blk.1.ple_conv1d.weight is not stored as F16 (index kind 0, 4096 B for 1024 values); "
       "the PLE conv1d kernel reads F16 - convert the model again with tools/convert/convert.py\n"},
      {"a missing PLE tensor", {.drop_norm_conv = true}, {},
       "trevik generate: error: the model has no blk.1.ple_* tensors, so the PLE cannot be wired\n"},
      {"a native key without its form", {.key_flag = 1}, {},
       "trevik generate: error: native PLE key is absent or incompatible\n"},
      {"a missing hash key", {.drop_offsets = true}, {}, "trevik generate: error: %P: missing qwen4exp.ple.head_offsets\n"},
      {"a server of pictures without a projector", {}, [](q::Options& o) { o.vision = o.serve = true; },
       "trevik generate: error: the image encoder: %P has no vision/mmproj section\n"},
      {"a projector without its tower", {.projector = true}, [](q::Options& o) { o.vision = o.serve = true; },
       "trevik generate: error: the image encoder: ", "has no vision/mmproj section"},
  };
  for (const Case& k : cases) {
    const std::string path = write_ple_pack(tree_, k.pack);
    q::Options o = options(path);
    o.mmap_experts = true;
    if (k.change) k.change(o);
    std::string err;
    PleSeen s;
    EXPECT_EQ(run_ple(o, false, err, s), 1) << k.what << "\n" << err;
    std::string want = k.text;
    if (const size_t at = want.find("%P"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_NE(err.find(want), std::string::npos) << k.what << "\n" << err;
    EXPECT_EQ(err.find(k.not_text), std::string::npos) << k.what << "\n" << err;
  }
  {
    // The sessions stage reads the binding: one weight gone after the PLE stage fails the start.
    q::Options o = options(write_ple_pack(tree_, {}));
    o.mmap_experts = true;
    std::string err;
    PleSeen s;
    const auto drop = [](gen::Context& c) { static_cast<q::NativeState*>(c.native_state)->ple_norm_query = nullptr; };
    EXPECT_EQ(run_ple(o, true, err, s, drop), 1) << err;
    EXPECT_NE(err.find("trevik: error: the PLE run is not ready after construction\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("PLE on"), std::string::npos) << err;
  }
}

TEST(PleBinding, ANativeKeyKeepsItsRangeAndForm) {
  const auto table = [](int32_t flag, int32_t alt_form, uint64_t alt_value) {
    pack::DenseTensors t;
    uint64_t at = 0x1000;
    for (const char* name : {"blk.1.ple_key.weight", "blk.1.ple_value.weight", "blk.1.ple_norm_key.weight",
                             "blk.1.ple_norm_query.weight", "blk.1.ple_norm_conv.weight", "blk.1.ple_conv1d.weight"}) {
      pack::DenseTensor& e = t.entries[name];
      e.address = at;
      e.bytes = 512;
      e.elements = 256;
      at += 0x1000;
    }
    pack::DenseTensor& key = t.entries["blk.1.ple_key.weight"];
    key.code_bits = flag;
    key.alt_address = alt_form >= 0 ? 0x9000 : 0;
    key.alt_form = alt_form;
    key.alt_value = alt_value;
    return t;
  };
  {
    q::NativeState s;
    EXPECT_EQ(gen::ple_bind_tensors(table(1, 8, 77), s), "");
    EXPECT_EQ(s.ple_table_rows, reinterpret_cast<const void*>(0x1000));
    EXPECT_EQ(s.ple_table_rows_end, reinterpret_cast<const void*>(0x1000 + 512));
    EXPECT_EQ(s.ple_key, reinterpret_cast<const void*>(0x9000));
    EXPECT_EQ(s.ple_key_type, 8);
    EXPECT_EQ(s.ple_key_count, 77);
    EXPECT_EQ(s.ple_conv1d, reinterpret_cast<const void*>(0x6000));
  }
  // Only Q2_0, Q8_0, IQ3_XXS and IQ4_XS with an extra value; F16 of kind 3 passes as conv1d.
  for (const auto& [form, value, ok] : {std::tuple{42, 1, true}, std::tuple{18, 1, true}, std::tuple{23, 1, true},
                                        std::tuple{30, 1, false}, std::tuple{8, 0, false}, std::tuple{-1, 0, false}}) {
    q::NativeState s;
    pack::DenseTensors t = table(1, form, static_cast<uint64_t>(value));
    t.entries["blk.1.ple_conv1d.weight"].form = 3;
    EXPECT_EQ(gen::ple_bind_tensors(t, s).empty(), ok) << form << " " << value;
  }
  {
    // A kind-0 conv1d that the native matrices serve is not plain F16.
    q::NativeState s;
    pack::DenseTensors t = table(0, -1, 0);
    t.entries["blk.1.ple_conv1d.weight"].code_bits = 1;
    EXPECT_NE(gen::ple_bind_tensors(t, s).find("index kind 0, 512 B for 256 values"), std::string::npos);
  }
}

}  // namespace
}  // namespace load_stages_cases
}  // namespace trevik::test
