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
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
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

}  // namespace
}  // namespace start_texts_cases
}  // namespace trevik::test

