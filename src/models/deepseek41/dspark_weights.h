// The DSpark drafter's weights on its card: the GGUF of the pack's "dspark/gguf" section is
// checked, its stages' matrices, vectors, kept routed experts and their router rows get device
// buffers, and the reads that fill them are added to the model's load plan. Nothing of a load
// that fails stays behind: its buffers are freed and none of its reads reach the plan.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "models/deepseek41/dspark_experts.h"
#include "models/deepseek41/dspark_gguf.h"
#include "models/deepseek41/dspark_windows.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"

namespace trevik::models::deepseek41 {

// A matrix on the drafter's card: its bytes (without the 16 spare zero bytes an MXFP4 tensor
// carries past its end) and its GGUF type.
struct DsparkMatrix {
  void* data = nullptr;
  int32_t type = 0;
  uint64_t bytes = 0;
};

// One drafter stage.
struct DsparkStage {
  DsparkMatrix attn_q_a, attn_q_b, attn_kv, attn_output_a, attn_output_b;
  DsparkMatrix ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
  // The kept experts' slices, packed in the stage's list order.
  DsparkMatrix ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  float* attn_q_a_norm = nullptr;
  float* attn_kv_a_norm = nullptr;
  float* attn_sinks = nullptr;
  float* attn_norm = nullptr;
  float* ffn_norm = nullptr;
  float* hc_attn_fn = nullptr;
  float* hc_attn_scale = nullptr;
  float* hc_attn_base = nullptr;
  float* hc_ffn_fn = nullptr;
  float* hc_ffn_scale = nullptr;
  float* hc_ffn_base = nullptr;
  float* ffn_gate_inp = nullptr;  // the kept experts' router rows, list order
  float* exp_probs_b = nullptr;   // their score biases
  void* window_store = nullptr;   // 136 rows x 512 fp16 K/V latents, row = position mod 136
  int32_t selected = kDsparkExperts;
};


struct DsparkWeights {
  std::array<DsparkStage, kDsparkStages> stages;
  DsparkMatrix fc;
  float* enc_output_norm = nullptr;
  float* output_norm = nullptr;
  float* conf_proj = nullptr;
  DsparkMatrix markov_w1, markov_w2;  // bf16, one 256-wide row per token id
  std::vector<int32_t> target_layers;
  int32_t mask_token = 0;
  DsparkStageExperts experts;  // per stage the kept experts, ascending
  std::string settings;        // the expert selection's text
  int32_t device = 0;
  std::vector<void*> allocations;
  uint64_t allocated_bytes = 0;

  DsparkWeights() = default;
  DsparkWeights(const DsparkWeights&) = delete;
  DsparkWeights& operator=(const DsparkWeights&) = delete;
  ~DsparkWeights();
  // Frees every buffer on the drafter's card.
  void release();
};

// Checks the drafter's GGUF in `section` against the target, chooses each stage's experts
// (`ranking_path`, `draft_experts`), allocates the weights on `device` and appends the reads that
// fill them to `plan`. False with a text that begins with "dspark: "; `out` then holds nothing
// and `plan` is as it was.
bool plan_dspark_weights(const pack::PackSection& section, const DsparkTarget& target, int32_t device,
                         const std::string& ranking_path, int32_t draft_experts, core::LoadPlan& plan,
                         DsparkWeights& out, std::string& error);

}  // namespace trevik::models::deepseek41
