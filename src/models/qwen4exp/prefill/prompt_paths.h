// Which expert kernels the prompt path takes, decided from the published expert layout:
// the layers whose routed experts run on the MMQ kernels and their largest gather scratch, the
// NVFP4 layers, and the peer share's configuration for a chunk of t tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/expert_layout.h"
#include "prefill/peer_share.h"

namespace trevik::models::qwen4exp {

struct MmqPromptPath {
  bool any_layer = false;  // some layer runs its routed experts on MMQ
  bool other_path = true;  // some layer needs another path
  std::vector<uint8_t> layer_on_mmq;
  int64_t max_gate_up_bytes = 0;
  int64_t max_down_bytes = 0;
  int64_t q6k_layer = -1;  // the first layer of Q6_K experts that no MMQ kernel takes
};

// The record for a layout (without a loaded one every layer is planar Q2_0 with gate and up
// rows together) over experts of width F in a model of width W.
MmqPromptPath build_mmq_prompt_path(const pack::ExpertLayout& layout, int64_t width, int64_t ffn);
// The record of the published layout and the kernels' geometry on the cards as they are, built
// on its first use and kept to the end of the process: a model loaded after another (another
// layout, other expert sizes) gets its own, never the first model's. A Q6_K layer that no MMQ
// kernel takes ends the process ("prefill: layer %lld has Q6_K experts and no MMQ kernel takes
// them").
const MmqPromptPath& mmq_prompt_path();

// Some layer of a loaded layout has NVFP4 gate and down rows with their scale tail.
bool any_layer_nvfp4(const pack::ExpertLayout& layout);
// A loaded, non-empty layout whose every row runs on MMQ (as `path` says) with NVFP4 gate and
// down rows and their scale tail.
bool nvfp4_mmq_all_layers(const pack::ExpertLayout& layout, const MmqPromptPath& path);
// The fused prompt-expert kernels take every layer: never on a card below compute capability
// 8.0; always without a loaded layout; else when the layout has rows and the kernels take each
// row's (gate, down, up) types.
bool fused_experts_cover_all(const pack::ExpertLayout& layout);

// What decides, beside the chunk, whether a reader lays out the flat NVFP4 path's group buffers.
struct Fp4GroupLayers {
  bool nvfp4_mmq_all_layers = false;
  bool fused_experts_cover_all = false;
};
// Chunks of `tokens` run NVFP4 layers on the flat path: an expert source, every layer NVFP4 on
// MMQ, layers the fused kernels do not all take, a ring of more than 32 slots and at least
// max(1024, ring threshold) tokens. The second form reads the published layout and MMQ path
// (only once the cheaper conditions hold).
bool use_fp4_groups(int64_t tokens, bool has_source, const Fp4GroupLayers& layers);
bool use_fp4_groups(int64_t tokens, bool has_source);

// The peer share's configuration for t tokens of width W, experts of width F, k picks of E.
prefill::PeerShare::Config peer_share_config(int64_t tokens, int64_t width, int64_t ffn, int64_t top_k,
                                             int64_t experts, const MmqPromptPath& path);

}  // namespace trevik::models::qwen4exp
