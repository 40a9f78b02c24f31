// The sparse-attention indexer of the hy4flash indexed layers: pooling groups of tokens into 16-bit
// keys, rotating the indexer's query heads, scoring every pooled key for each query token, and
// selecting the top-k blocks into the attention's cell list.
//
// Launchers check their arguments before anything is launched, launch on the caller's stream,
// wait for the default stream when given the null stream and leave launch errors to the caller.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::hy4flash {

struct IndexerArgs {
  int32_t heads;      // indexer query heads
  int32_t dim;        // key length of a head and of a pooled key (128)
  int32_t rope_dims;  // rotary values at the end of each head and key
  int32_t pool;       // tokens pooled into one key, 1..8
  float rope_theta;
  float norm_eps;     // RMS epsilon of the pooled key
  const int32_t* pos_table;  // three positions per position for picture rows, or null
  int32_t sections_h;
  int32_t sections_w;
};

// Pools `groups` groups of `pool` tokens from start on (token p's value and gate rows at ring row
// p mod ring) into f16 keys at block number p / pool: a per-dimension softmax over the gates
// (plus `ape`), the RMS norm with `norm`, and the rotary turn of the key's last rope_dims values.
void idx_pool(const float* values, const float* gates, const float* ape, const float* norm, const IndexerArgs& args,
              int ring, int start, int groups, uint16_t* keys, cudaStream_t stream);

// Rotates the rotary part of every query head ([token][head][dim]) in place, token j at position
// start + j.
void idx_rope_heads(float* q, const IndexerArgs& args, int start, int tokens, cudaStream_t stream);

// scores[t x score_stride + b] = sum over heads of weights[t][h] x relu(q[t][h] . key b), for the
// meta[3t] keys of token t.
void idx_score_blocks(const float* q, const float* weights, const uint16_t* keys, const int* meta, int max_blocks,
                      int tokens, const IndexerArgs& args, float* scores, int score_stride, cudaStream_t stream);

// Each token's cell list: the B cells of each of its top-k blocks in ascending block order, then
// its tail of cells meta[3t + 1] .. meta[3t + 1] + meta[3t + 2] - 1. A token with no more than k
// blocks is left untouched; with k <= 0 only the tail is written.
void idx_pick_blocks(const float* scores, int score_stride, const int* meta, int tokens, int k, int B, int* cells,
                     int out_stride, cudaStream_t stream);

}  // namespace trevik::models::hy4flash
