// The qwen4exp start's own failure texts and codes on builder packs, each in a chain cut after the
// stage that prints it: the set-up stage's model-file reads, the GPU report's kernel-image probe,
// the cache sizing that finds no room and goes on without a cache, and the fill stage's note
// when the model outgrows VRAM and RAM together.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../support/emulated_cards.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "hostcuda/testing.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/load_stages.h"
#include "platform/log.h"
#include "pack/expert_layout.h"
#include "pack/gguf_view.h"
#include "pack/hc_tables.h"
#include "pack/pack_file.h"
#include "tools/packgen/packgen.h"
#include "platform/gpu/library_probe.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace start_texts_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class StartTexts : public StageTest {
 protected:
  // The full-weight packs publish their hc_fp8 table process-wide; later tests start without it.
  void TearDown() override {
    pack::HcFp8Table::clear();
    StageTest::TearDown();
  }
  std::string write(Qwen4expPackSpec spec, const char* name = "m.trevik") {
    spec.embedding_rows = 64;
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(write_qwen4exp_pack(spec, path, error)) << error;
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
    o.mmap_experts = true;
    o.pcie_frac = 0.4;  // no timed copy
    return o;
  }
  TempTree tree_;
};

// The set-up stage reads the model file again after the run's own checks: what it finds there
// ends the start with its own text and code. A stage before it may swap the file for another.
TEST_F(StartTexts, SetUpRefusesWhatItReadsInTheModelFile) {
  const std::string pack = write({});
  const std::string junk = tree_.path("junk.gguf");
  {
    FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a GGUF file at all, only some text in its place", f);
    std::fclose(f);
  }
  Qwen4expPackSpec ntk;
  ntk.extra_keys.emplace_back("qwen4exp.rope.scaling.type", tools::packgen::kv_string("ntk"));
  const std::string rope_pack = write(ntk, "ntk.trevik");
  Qwen4expPackSpec dense;
  dense.experts = 0;
  const std::string dense_pack = write(dense, "dense.trevik");
  Qwen4expPackSpec relu;
  relu.extra_keys.emplace_back("qwen4exp.ssm.output_gate_activation", tools::packgen::kv_string("relu"));
  const std::string relu_pack = write(relu, "relu.trevik");
  // Its GGUF view, which set-up reads in place of the model's own.
  pack::PackFile relu_file;
  {
    std::string error;
    ASSERT_TRUE(relu_file.open(relu_pack, error) && relu_file.load_meta(error) &&
                pack::register_virtual_gguf(relu_file, error))
        << error;
  }
  struct Case {
    const char* what;
    std::string swap_to;  // the file set-up reads instead of the model's own; empty: the model's
    std::string model;    // the pack the run starts on
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"a file that is no GGUF", junk, pack, 1,
       "trevik generate: error: reading the model's expert shape from " + junk + ": "},
      {"a scaling type of no kind the engine knows", "", rope_pack, 2,
       "trevik generate: error: " + rope_pack +
           ": the model file carries rope.scaling.type 'ntk' - none, linear or yarn only\n"},
      {"a geometry the kernels cannot run", relu_pack, pack, 1,
       "trevik generate: error: " + relu_pack +
           ": qwen4exp.ssm.output_gate_activation = 'relu', the engine knows sigmoid and silu\n"},
      {"a dense model says so in its embedding line", "", dense_pack, 0, " dense, no experts (largest blob "},
  };
  for (const Case& k : cases) {
    q::Options o = options(k.model);
    bool reached = false;
    const auto swap = [&](gen::Context& c) {
      if (!k.swap_to.empty()) c.options->model_files.front() = k.swap_to;
      return gen::next_stage(c);
    };
    const gen::StageList chain{{{"swap", swap},
                                {"setup", gen::setup},
                                {"inspect", [&](gen::Context&) {
                                   reached = true;
                                   return 0;
                                 }}}};
    const StagesRun r = run_stages(o, chain);
    EXPECT_EQ(r.code, k.code) << k.what << "\n" << r.err;
    EXPECT_TRUE(r.has(k.text)) << k.what << "\n" << r.err;
    EXPECT_EQ(reached, k.code == 0) << k.what;
  }
}

// A build without code for the card's architecture: the GPU report names the card and ends the
// start before any expert source is opened.
TEST_F(StartTexts, AKernelImageWithoutTheCardsCodeEndsTheStart) {
  testing_support::ScopedCards cards("5090");
  q::Options o = options(write({}));
  bool reached = false;
  const gen::StageList chain{{{"setup", gen::setup},
                              {"layer plan", gen::layer_plan},
                              {"gpu report", gen::gpu_report},
                              {"inspect", [&](gen::Context&) {
                                 reached = true;
                                 return 0;
                               }}}};
  hostcuda::set_kernel_architectures(core::poison_kernel_address(), {89});
  const StagesRun r = run_stages(o, chain);
  hostcuda::set_kernel_architectures(core::poison_kernel_address(), {120, 89});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_FALSE(reached);
  EXPECT_TRUE(r.has("trevik generate: error: this engine has no code for NVIDIA GeForce RTX 5090 (sm_120): ")) << r.err;
  EXPECT_TRUE(r.has(" - rebuild it for this card (build it for this GPU's architecture)\n")) << r.err;
  EXPECT_FALSE(r.has("experts via mmap")) << r.err;
}

// Auto sizing that leaves no slot prints its error line and the start goes on without a cache;
// with a cache, a model larger than free VRAM and RAM together is noted as read from the SSD.
TEST_F(StartTexts, CacheSizingAndFillingNotes) {
  const std::string pack = write({});
  struct Case {
    const char* what;
    int32_t reserve_mib;      // --vram-reserve-mib, given
    uint64_t model_bytes;     // what the weights stage would have counted
    bool cache;               // a cache is made
    std::vector<std::string> lines, absent;
  };
  const Case cases[] = {
      {"a reserve that takes every byte", 1 << 12, 0, false,
       {"trevik generate: error: no VRAM is left for the expert cache: it needs at least 128 slots (",
        "a smaller --vram-reserve-mib (4096 now; 300 is enough on a small card)"}, {"policy is"}},
      {"a model beyond VRAM and RAM", 700, uint64_t{1} << 52, true,
       {"trevik: warning: model 4194304.0 GiB, free VRAM + RAM ",
        " GiB: the rest is read from the SSD while generating (slow)\n"},
       {"no VRAM is left"}},
      {"a model that fits", 700, uint64_t{1} << 20, true,
       {"trevik generate: expert cache 8 slots, ", "pre-filled 8 of 8 slots from the profile ("},
       {"the rest is read from the SSD"}},
  };
  // A profile of 8 pairs keeps the cache (and the arena the sizing writes over) small.
  testing_support::ScopedCards cards("5090:1g");
  const std::string profile = tree_.path("eight.prof");
  {
    std::vector<core::ExpertPair> ranked;
    for (int i = 0; i < 8; ++i) ranked.emplace_back(i % 4, (i * 3) % 16);
    std::string error;
    ASSERT_TRUE(core::write_expert_profile(profile, 4, 16, ranked, error)) << error;
  }
  for (const Case& k : cases) {
    q::Options o = options(pack);
    o.expert_cache = -1;
    o.expert_profile = profile;
    o.vram_reserve_mib = k.reserve_mib;
    o.vram_reserve_given = true;
    const auto weights = [&](gen::Context& c) {
      c.expert_bytes = pack::expert_layout().total_bytes;
      c.model_bytes = k.model_bytes;
      return gen::next_stage(c);
    };
    bool reached = false, had_cache = false;
    const auto inspect = [&](gen::Context& c) {
      reached = true;
      had_cache = c.cache != nullptr && c.cache->n_slots == 8;
      return 0;
    };
    const gen::StageList chain{{{"setup", gen::setup},
                                {"layer plan", gen::layer_plan},
                                {"weights", weights},
                                {"gpu report", gen::gpu_report},
                                {"cache size", gen::cache_size},
                                {"cache fill", gen::cache_fill},
                                {"inspect", inspect}}};
    const StagesRun r = run_stages(o, chain);
    EXPECT_EQ(r.code, 0) << k.what << "\n" << r.err;
    EXPECT_TRUE(reached) << k.what << "\n" << r.err;
    EXPECT_EQ(had_cache, k.cache) << k.what << "\n" << r.err;
    for (const std::string& line : k.lines) EXPECT_TRUE(r.has(line)) << k.what << ": " << line << "\n" << r.err;
    for (const std::string& text : k.absent) EXPECT_FALSE(r.has(text)) << k.what << ": " << text << "\n" << r.err;
  }
}


// Auto sizing measures the card again once every slot is written: a card whose allocations take
// more of it when first written (the driver commits their pages then) leaves less than the
// reserve, and the cache is cut by what is missing plus 64 MiB; a card without that cost keeps
// the first count. The reserve is set from the free memory the sizing reads, so that the cache
// takes about 320 MiB whatever the earlier stages took; the write cost is above the prompt
// buffers the sizing also left free (330 MiB), so the written cache leaves less than the reserve.
TEST_F(StartTexts, TheCacheShrinksWhenItsWrittenSlotsLeaveLessThanTheReserve) {
  const std::string pack = write({});
  constexpr int64_t M = int64_t{1} << 20;
  constexpr int64_t kPromptMib = 256 * 680 / 1024 + 160;  // the prompt buffers of a 256-token chunk
  struct Case {
    const char* what;
    const char* cards;
    bool shrinks;
  };
  for (const Case& k : {Case{"a write cost of 448 MiB", "5090:2g:write-cost=448m", true},
                        Case{"no write cost", "5090:2g", false}}) {
    testing_support::ScopedCards cards(k.cards);
    q::Options o = options(pack);
    o.expert_cache = -1;
    o.vram_reserve_given = true;
    int64_t free_before = 0, slots = -1, free_after = 0;
    const auto weights = [&](gen::Context& c) {
      c.expert_bytes = pack::expert_layout().total_bytes;
      return gen::next_stage(c);
    };
    const auto measure = [&](gen::Context& c) {
      size_t free = 0, total = 0;
      EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
      free_before = static_cast<int64_t>(free);
      c.options->vram_reserve_mib = static_cast<int32_t>(free_before / M - kPromptMib - 320);
      return gen::next_stage(c);
    };
    const auto inspect = [&](gen::Context& c) {
      slots = c.cache != nullptr ? c.cache->n_slots : -1;
      size_t free = 0, total = 0;
      EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
      free_after = static_cast<int64_t>(free);
      return 0;
    };
    const gen::StageList chain{{{"setup", gen::setup},
                                {"layer plan", gen::layer_plan},
                                {"weights", weights},
                                {"gpu report", gen::gpu_report},
                                {"measure", measure},
                                {"cache size", gen::cache_size},
                                {"inspect", inspect}}};
    const StagesRun r = run_stages(o, chain);
    ASSERT_EQ(r.code, 0) << k.what << "\n" << r.err;
    // Uniform slots of the largest blob (no profile); the first count leaves the reserve free. The
    // arena is charged in 512-byte steps; the write cost comes on top of it.
    const int64_t slot = static_cast<int64_t>(pack::expert_layout().largest_blob);
    const int64_t reserve = (free_before / M - kPromptMib - 320) * M;
    const int64_t first = (free_before - reserve - kPromptMib * M) / slot;
    const int64_t written = free_before - ((first * slot + 511) / 512 * 512) - (k.shrinks ? 448 * M : 0);
    const int64_t shrink = reserve - written + 64 * M;
    const int64_t want = k.shrinks ? (first * slot - shrink) / slot : first;
    EXPECT_EQ(slots, want) << k.what << "\n" << r.err;
    const std::string line = platform::format_string(
        "trevik generate: warning: only %lld MiB free once the slots are written (reserve %lld MiB); shrinking the "
        "expert cache\n",
        static_cast<long long>(written / M), static_cast<long long>(reserve / M));
    EXPECT_EQ(r.has(line), k.shrinks) << k.what << "\n" << line << r.err;
    EXPECT_TRUE(
        r.has(platform::format_string("trevik generate: expert cache %lld slots, ", static_cast<long long>(want))))
        << k.what << "\n" << r.err;
    // What the cut leaves: the reserve less at most 64 MiB stays free with every slot written.
    EXPECT_GE(free_after, reserve - 64 * M) << k.what;
  }
}

// --vram-elastic on a server maps the cache in segments of --vram-segment-mib, which the VRAM
// and SLEEP commands give back and take again; where it is switched off (not serving, segments
// below 64 MiB) the cache is one plain allocation and the warning gives the reason.
TEST_F(StartTexts, AnElasticCacheIsMappedInItsSegments) {
  const std::string pack = write({});
  const std::string profile = tree_.path("all.prof");
  {
    std::string error;
    ASSERT_TRUE(write_qwen4exp_profile(profile, 4, 16, error)) << error;
  }
  constexpr int64_t M = int64_t{1} << 20;
  struct Case {
    const char* what;
    bool serve;
    int64_t segment_mib;
    int64_t segment;  // the cache's segment bytes; 0: a plain allocation
    std::string warning;
  };
  const Case cases[] = {
      {"a server", true, 64, 64 * M, ""},
      {"not serving", false, 64, 0,
       "trevik generate: warning: --vram-elastic is off: it works between requests of --serve\n"},
      {"segments below 64 MiB", true, 32, 0,
       "trevik generate: warning: --vram-elastic is off: --vram-segment-mib is below 64\n"},
  };
  for (const Case& k : cases) {
    testing_support::ScopedCards cards("5090:2g");
    q::Options o = options(pack);
    o.serve = k.serve;
    o.expert_cache = -1;
    o.expert_profile = profile;
    o.vram_elastic = true;
    o.vram_segment_mib = k.segment_mib;
    const auto weights = [&](gen::Context& c) {
      c.expert_bytes = pack::expert_layout().total_bytes;
      return gen::next_stage(c);
    };
    int64_t segment = -1, slots = 0, mapped = 0;
    bool segmented = false;
    const auto inspect = [&](gen::Context& c) {
      segmented = c.cache->segmented();
      segment = c.cache->segment_bytes;
      slots = c.cache->n_slots;
      mapped = c.cache->used_bytes();
      return 0;
    };
    const gen::StageList chain{{{"setup", gen::setup},
                                {"layer plan", gen::layer_plan},
                                {"weights", weights},
                                {"gpu report", gen::gpu_report},
                                {"cache size", gen::cache_size},
                                {"inspect", inspect}}};
    const StagesRun r = run_stages(o, chain);
    ASSERT_EQ(r.code, 0) << k.what << "\n" << r.err;
    EXPECT_EQ(slots, 64) << k.what;  // every profiled pair
    EXPECT_EQ(segmented, k.segment > 0) << k.what;
    EXPECT_EQ(segment, k.segment) << k.what;
    if (k.segment > 0) {
      EXPECT_GE(mapped, 64 * static_cast<int64_t>(pack::expert_layout().blob_bytes[0])) << k.what;
    }
    EXPECT_EQ(r.has("--vram-elastic is off"), !k.warning.empty()) << k.what << "\n" << r.err;
    if (!k.warning.empty()) {
      EXPECT_TRUE(r.has(k.warning)) << k.what << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace start_texts_cases
}  // namespace trevik::test

