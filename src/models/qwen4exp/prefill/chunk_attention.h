// The prompt attention layer's choices: the form of its chunk buffers (fused: bf16 projections
// and one union kernel; split: f32 projections and a chain of ever more general kernels) and the
// order in which the split form tries its attention kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/state/qsa_layer.h"

namespace trevik::models::qwen4exp {

// Whether the chunk buffers take the fused form for layers like `first`: 16-bit or 8-bit K/V
// (neither rotated nor 4-bit, 8-bit-K/5-bit-V or hybrid 8-bit-K/4-bit-V), heads of 256 with 8
// query heads to each of at most 8 key/value heads, indexer blocks of 4 cells and 1 to 2052
// selected cells a query (what the union kernel serves).
bool fused_attention_form(const QsaLayerState& first, const kernels::QsaShapes& shape, int64_t span);

// The attention kernels of the prompt layer.
enum class PromptAttnKernel {
  kUnionBf16,      // the union kernel on bf16 queries and gates (the fused form's only one)
  kUnionF32Plane,  // the union kernel on f32 rows, its gated output quantised into the int8 plane
  kUnionF32,       // the union kernel on f32 rows, gated 16-bit output
  kWarp,           // the warp kernel, gated 16-bit output (16-bit and 8-bit pools)
  kBatch,          // the batch kernel into the f32 mix (every format)
  kDecode,         // the decode attention over groups of queries (every format)
};

// The kernels a layer tries in order until one runs. `rotated`: the record's keys or values are
// rotated (a rotated or hybrid record); `to_plane`: the output projection reads an int8 plane
// (the pack has no native products).
std::vector<PromptAttnKernel> prompt_attn_chain(bool fused, bool rotated, bool to_plane);

// Tests: the kernels whose bit (1 << kernel) is set decline as a kernel that cannot serve the
// layer does (none by default).
void set_prompt_attn_declines(uint32_t mask);

// Whether the kernel writes the gated output itself (the others write the mix, which the gate
// step turns into the output).
inline bool prompt_attn_gated(PromptAttnKernel k) {
  return k == PromptAttnKernel::kUnionBf16 || k == PromptAttnKernel::kUnionF32Plane ||
         k == PromptAttnKernel::kUnionF32 || k == PromptAttnKernel::kWarp;
}

}  // namespace trevik::models::qwen4exp
