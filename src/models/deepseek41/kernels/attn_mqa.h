// Sparse multi-query attention of the deepseek41 family: 64 query heads of 512 values per token
// attend to the shared latent rows (each row is key and value) of the token's window and of the
// compressed rows its indexer selected, plus one learned sink logit per head that adds to the
// softmax denominator only. The output's last 64 values of every head turn back by the token's
// position.
//
// Rows of token t: window row r < win_len[t] is slot (win_start[t] + r) mod win_capacity of
// win_rows; selected row j < n_sel is row sel[t x n_sel + j] of cmp_rows when that entry lies in
// 0 .. cmp_valid[t] - 1, else absent. The decode form reads at most 128 window rows (two chunks
// of 64).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/kernels/rope.h"

namespace trevik::models::deepseek41 {

inline constexpr int kMqaHeads = 64;
inline constexpr int kMqaMaxSel = 512;

struct MqaArgs {
  int32_t n_tokens = 0;
  const float* q = nullptr;  // 64 x 512 per token
  const void* win_rows = nullptr;
  int32_t win_type = kRowFp8;
  int32_t win_capacity = kRingRows;
  const int32_t* win_start = nullptr;
  const int32_t* win_len = nullptr;
  const void* cmp_rows = nullptr;
  int32_t cmp_type = kRowFp4;
  const int32_t* sel = nullptr;
  int32_t n_sel = 0;
  const int32_t* cmp_valid = nullptr;
  const float* sinks = nullptr;  // 64
  float scale = 0.044194173f;
  const int32_t* pos = nullptr;
  RopeTable rope{};
  float* out = nullptr;  // 64 x 512 per token

  // Decode attention of 1..8 tokens: 64-row chunks scored in parts (scratch of
  // mqa_scratch_floats floats), then merged with the sinks. "sparse_mqa: n_tokens",
  // "sparse_mqa: n_sel", "sparse_mqa: latent types" before any launch.
  void sparse_mqa(float* scratch, cudaStream_t stream) const;
  // Prompt attention of any number of tokens on f16 tensor cores (fp8 window with fp4
  // compressed rows, or f16 with f16). "sparse_mqa_tc: arguments" before any launch.
  void mqa_tc_fused(cudaStream_t stream) const;
};

int64_t mqa_scratch_floats(int n, int n_sel);

}  // namespace trevik::models::deepseek41
