// The one-token work blocks of a native session: the GDN layer's, the router and FFN's and the
// hyper-connections' (with the read's workspace), and the PLE work space. Each block is a list
// of buffers laid out back to back from its base, every size rounded up to 16 bytes.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/hyper/gr_entry.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::models::qwen4exp {

// 1 q8_k of hidden, 2 q8_0 of hidden, 3 hidden halves, 4-6 conv_channels floats each, 7-9
// ssm_heads floats each, 10 ssm_heads x ssm_state floats, 11-12 value_width floats each,
// 13 q8_k of value_width, 14 q8_0 of value_width, 15 ssm_heads x ssm_state^2 floats, 16
// (conv_kernel - 1) x conv_channels floats.
struct GdnScratch {
  std::array<void*, 16> buffers{};
};

// 1-2 hidden halves each, 3 router logits (experts floats), 4 routed ids (k int32), 5 routed
// weights (k floats), 6 the combine's extra row (hidden floats), 7 the shared expert's scratch,
// 8 q8_0 of hidden, 9 q8_k of hidden, 10-11 expert_ffn floats each, 12 a q8_1 column of hidden.
struct FfnScratch {
  std::array<void*, 12> buffers{};
  float* logits() const { return static_cast<float*>(buffers[2]); }
  int32_t* ids() const { return static_cast<int32_t*>(buffers[3]); }
  float* weights() const { return static_cast<float*>(buffers[4]); }
  float* extra_row() const { return static_cast<float*>(buffers[5]); }
};

// 1 the running residual rows (hc_count x hidden floats), 2 the head or layer input row, 3
// hidden floats, 4-6 hc_count floats each, 7 q8_k of hidden; then the read's workspace.
struct HcScratch {
  std::array<void*, 7> buffers{};
  kernels::GrWorkspace workspace{};
  float* residual() const { return static_cast<float*>(buffers[0]); }
  float* input_row() const { return static_cast<float*>(buffers[1]); }
};

uint64_t gdn_scratch_bytes(const StateGeometry& g);
uint64_t ffn_scratch_bytes(const StateGeometry& g, int64_t routed_k);
uint64_t hc_scratch_bytes(const StateGeometry& g);
// Each lays its buffers out from `base` and answers the bytes consumed.
uint64_t gdn_scratch_carve(const StateGeometry& g, void* base, GdnScratch& block);
uint64_t ffn_scratch_carve(const StateGeometry& g, int64_t routed_k, void* base, FfnScratch& block);
uint64_t hc_scratch_carve(const StateGeometry& g, void* base, HcScratch& block);
// The PLE block's scratch at the process's native width plus 16 bytes per value of that width.
uint64_t ple_work_bytes();
// The residual width of the process-wide native shape: 2560 for "flash", 2048 for the others.
int64_t native_geometry_width();
// The read workspace's bytes for {hidden, hc_count, hc_rank}.
uint64_t gr_workspace_bytes(const StateGeometry& g);

// Byte counts of the canonical quantized rows.
inline uint64_t q8_k_bytes(int64_t n) {
  return static_cast<uint64_t>(n / 256) * 292;
}
inline uint64_t q8_0_bytes(int64_t n) {
  return static_cast<uint64_t>(n / 32) * 34;
}
inline uint64_t round_up(uint64_t v, uint64_t to) {
  return (v + to - 1) / to * to;
}

}  // namespace trevik::models::qwen4exp
