// The hyper-parameters of a dense hybrid model, the geometry rules that decide whether this
// runtime runs its shapes, and the byte sizes derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dense/records.h"
#include "model/model_records.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::dense {

using kernels::RopeScaling;

// The largest decode window's rows.
inline constexpr int64_t kWindowRows = 128;

struct Config {
  int32_t n_layer = 0;
  int32_t n_embd = 0;
  int32_t n_ff = 0;  // the dense FFN's width, or the shared expert's
  int32_t n_vocab = 0;
  int32_t n_expert = 0;  // 0: every layer has a dense FFN
  int32_t n_expert_used = 0;
  int32_t n_ff_exp = 0;
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_rot = 0;
  float rope_freq_base = 0.0f;
  std::array<uint8_t, 64> rope_sections{};  // the rotary section of each rotary pair
  RopeScaling rope_scaling;
  int32_t ssm_d_state = 0;
  int32_t ssm_n_group = 0;
  int32_t ssm_dt_rank = 0;
  int32_t ssm_d_conv = 0;
  int32_t gdn_fixed_one = 1;  // handed unchanged to the decode GDN kernels
  float rms_eps = 1e-6f;
  std::vector<int32_t> layer_kinds;  // 1 full attention, 0 GDN
  int64_t n_ctx_train = 0;

  // Empty when the runtime runs these shapes, else the first rule broken.
  std::string check() const;
  int64_t attention_layers() const;
  int64_t gdn_layers() const;
  // Bytes of one position's K and V in one attention layer, for a KV format code.
  uint64_t cell_bytes(int32_t format) const;
  // Convolution channels of a GDN layer.
  int64_t conv_channels() const;

  int64_t widest_input() const;
  uint64_t pack_window_bytes() const;
  uint64_t q8_1_window_bytes() const;
  // Twice the largest window-GEMM workspace of the decode products.
  // The window GEMM's workspace for the largest split of any decode product (the block
  // drafter's too when given).
  void window_gemm_workspace(int64_t& partial_floats, int64_t& counters,
                             const BlockDrafterWeights* drafter = nullptr) const;
  uint64_t decode_scratch_bytes(const BlockDrafterWeights& drafter, int64_t max_context) const;
  uint64_t prompt_workspace_bytes(int64_t tokens) const;
  uint64_t session_bytes(int64_t context, bool mtp_head, int32_t format, int64_t resident, int first,
                         int end) const;
  uint64_t streamed_kv_bytes(int64_t context, int32_t format, int64_t resident) const;
  uint64_t fixed_bytes(int64_t context, int32_t format, int64_t resident) const;
  // The main card's bytes of a layer split (the block drafter may be null) and of the prompt
  // split (0 when the context holds no prompt long enough for a second card).
  uint64_t layer_split_bytes(const BlockDrafterWeights* drafter) const;
  uint64_t prompt_split_bytes(const BlockDrafterWeights* drafter, int64_t max_context) const;
};

// The positions kept on the card: `resident` when it lies strictly between 0 and the context.
inline int64_t resident_cells(int64_t context, int64_t resident) {
  return resident > 0 && resident < context ? resident : context;
}

}  // namespace trevik::dense
