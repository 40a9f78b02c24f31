// One further card of a layer split: the contiguous layers it runs on its own dense weights,
// session state and (on the last card) the LM head, with its own expert cache and the profiled
// pairs of its layers. The sessions stage sets the cards up in two steps: their weights and
// pairs before the main session, their sessions and the last card's head after it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/context.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/native_dense.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/dense_index.h"

namespace trevik::models::qwen4exp::generate {

struct SplitStage {
  int32_t device = 0;
  int64_t first_layer = 0, end_layer = 0;
  double pcie_frac = 0.0;
  pack::DenseTensors dense;
  std::set<std::string> skip;
  void* arena = nullptr;
  NativeDense native;
  void* int8_block = nullptr;
  void* int8_scratch = nullptr;
  NativeHead head;
  NativeState session;
  void* session_memory = nullptr;
  core::ExpertCache cache;
  std::vector<core::ExpertPair> pairs;
  // The serve engine's windows on this card: the stage's verify engine, the second one for
  // pipelined windows, and the stage's prompt reader (all set up by the engine).
  VerifyEngine verify;
  VerifyEngine verify_pipe;
  std::unique_ptr<Prefill> prompt = std::make_unique<Prefill>();
  cudaStream_t streams[2] = {nullptr, nullptr};
  cudaEvent_t event = nullptr;
  void* image_positions = nullptr;

  SplitStage() = default;
  SplitStage(const SplitStage&) = delete;
  SplitStage& operator=(const SplitStage&) = delete;
  // Releases, on its card: its prompt reader, both verify engines, its pairs, cache, session,
  // head, dense matrices and blocks.
  ~SplitStage();
};

using SplitStages = std::vector<std::unique_ptr<SplitStage>>;

// The first step: each further card's weights laid out (copies in the start's plan), its PCIe
// share, and the division of the profiled pairs (CUDA0 keeps the pairs below the first split
// point). Answers 0, else the start's code after printing the failure.
int split_stage_cards(Context& c, SplitStages& stages, std::vector<core::ExpertPair>& all_pairs);
// The second step: each card's session over its layers and the last card's head.
int split_stage_sessions(Context& c, SplitStages& stages);

// The link rate from the host to CUDA `device` in GB/s, probed with that card current (the
// current card is put back after); 0 or less when the probe failed. `source` says how it was
// found (measured, or the driver's link figure under --reproducible).
double card_link_rate(int32_t device, bool reproducible, std::string& source);

}  // namespace trevik::models::qwen4exp::generate
