// The fused mid chain: the whole gated-delta-net mixer of one linear-attention layer for a
// decode window of 1 to 8 tokens as one persistent kernel (the two input projections, the decay
// and beta gates, the causal convolution, the q/k normalisation, the delta-rule update, the gated
// RMS norm and optionally the output projection). Two geometries: width 2560 (namespace mkmid)
// and width 2048 (mkmid_a3b); callers use the entry points below, which dispatch on the width.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels::midchain {

struct MidChainArgs {
  int32_t tokens = 0;
  const void* x_q8 = nullptr;  // layer input, E / 32 q8_1 blocks per token
  const void* w_qkv = nullptr;
  const void* w_z = nullptr;
  const void* w_out = nullptr;
  int32_t type_qkv = 0, type_z = 0, type_out = 0;
  DecRecArgs rec;
  float* out = nullptr;  // output projection, E floats per token
  int32_t launch_index = 0;
  int32_t blocks = 0;  // 0: the device's count
  bool projections_only = false;
  bool with_out_proj = false;
  uint64_t* stamps = nullptr;
  bool commit = false;
  bool fine_waits = false;
};

struct MidPlan {
  int32_t type_qkv, type_z, type_out;
  int32_t unit_qkv, unit_z;
  int32_t stages, stage_bytes;
  int32_t out_staged, out_pitch, out_tile, tail_offset, out_stride;
};

// The plan of three types, a token class (4 or 8) and a width (2560 or 2048).
MidPlan mid_chain_plan(int type_qkv, int type_z, int type_out, int token_class, int width);
// Variant index of the instance a launch runs: 0 generic, 1 generic timed, 2 Q8_0, 3 mixed
// (23, 21, 12), 4 int8 rows, 5 Q6_K, 6 Q6_K timed; and its token class (1, 2, 3, 4 or 8).
int mid_chain_kernel_for(int type_qkv, int type_z, int type_out, bool timed, int tokens, int* token_class);

// Covers the current device once (or logs the not-covered warning).
void mid_chain_init();
bool mid_chain_ok(const MidChainArgs& a);
void mid_chain(const MidChainArgs& a, cudaStream_t stream);
// Whether the kernel also runs the output projection of this type and weight.
bool dense_tc_plan_ok(int type_out, const void* w_out);

// Test view of the current device's entry.
struct MidChainDeviceView {
  bool initialised, ready;
  int32_t block_count;
  void* scratch;
  void* gate_buffer;
};
MidChainDeviceView mid_chain_device(int width);

}  // namespace trevik::kernels::midchain
