// A served start with a prompt path prepares CUDA0's cuBLAS (its handle and the start-up warm-up
// products) while it sizes the expert cache from free memory; a start that serves no prompts
// leaves cuBLAS alone. The staged start runs on the full-weight MoE pack up to the cache sizing,
// cuBLAS calls recorded and products skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {
namespace start_prompt_handle_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class StartPromptHandle : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    const char* v = std::getenv("TREVIK_CUBLAS_WARMUP");
    if (v != nullptr) old_ = v;
    setenv("TREVIK_CUBLAS_WARMUP", "1", 1);
  }
  void TearDown() override {
    hostcuda::record_blas_calls(false);
    if (old_) {
      setenv("TREVIK_CUBLAS_WARMUP", old_->c_str(), 1);
    } else {
      unsetenv("TREVIK_CUBLAS_WARMUP");
    }
    StageTest::TearDown();
  }
  TempTree tree_;
  std::optional<std::string> old_;
};

// The warm-up's f16 product: m 8192, n 256, k 2048.
int count_f16_warmups(const std::vector<hostcuda::BlasCall>& calls) {
  int n = 0;
  for (const hostcuda::BlasCall& c : calls)
    if (c.name == "cublasGemmEx" && c.m == 8192 && c.n == 256 && c.k == 2048) ++n;
  return n;
}

struct Start {
  StagesRun run;
  bool reached = false;
  std::vector<hostcuda::BlasCall> calls;  // recorded up to dispatch
};

// The stages up to the cache's sizing, then a look at the calls made so far.
Start start(q::Options o) {
  Start s;
  const gen::StageList chain{{{"setup", gen::setup},
                              {"layer plan", gen::layer_plan},
                              {"weights", gen::weights},
                              {"per-layer embeddings", gen::ple_vision},
                              {"sessions", gen::sessions},
                              {"gpu report", gen::gpu_report},
                              {"cache size", gen::cache_size},
                              {"look", [&s](gen::Context&) {
                                 s.reached = true;
                                 s.calls = hostcuda::blas_calls();
                                 return 0;
                               }}}};
  hostcuda::record_blas_calls(true, true);
  s.run = run_stages(o, chain);
  hostcuda::record_blas_calls(false);
  return s;
}

TEST_F(StartPromptHandle, AServedPromptPathWarmsCublasBeforeTheCacheIsSizedAndOtherStartsDoNot) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // Serving takes an expert profile; the peer card of these options is not wanted here.
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.cards = {};
  o.expert_cache = -1;  // auto: sized from free memory
  o.prefill_chunk = 64;
  o.max_context = 64;

  // Generating: no served prompt path, no warm-up (the handle table stays empty for the next start).
  const Start plain = start(o);
  ASSERT_EQ(plain.run.code, 0) << plain.run.err;
  ASSERT_TRUE(plain.reached) << plain.run.err;
  EXPECT_EQ(count_f16_warmups(plain.calls), 0) << plain.run.err;

  // Served with a prompt chunk: one warm-up, before the free memory is read for the cache. The
  // warm-up's first workspace call is made to fail, so that its warning marks in the log where
  // the warm-up ran: before the cache's sizing line.
  o.serve = true;
  o.slots = 1;
  o.max_running = 1;
  hostcuda::fail_blas_call("cublasSetWorkspace", 1, 13);
  const Start served = start(o);
  hostcuda::fail_blas_call("cublasSetWorkspace", 0, 0);
  ASSERT_EQ(served.run.code, 0) << served.run.err;
  ASSERT_TRUE(served.reached) << served.run.err;
  EXPECT_EQ(count_f16_warmups(served.calls), 1) << served.run.err;
  const size_t warning = served.run.err.find("prefill gemm: cublasSetWorkspace: cuBLAS status 13 (continuing)");
  const size_t sizing = served.run.err.find("expert cache auto: ");
  ASSERT_NE(warning, std::string::npos) << served.run.err;
  ASSERT_NE(sizing, std::string::npos) << served.run.err;
  EXPECT_LT(warning, sizing) << served.run.err;
}

}  // namespace
}  // namespace start_prompt_handle_cases
}  // namespace trevik::test
