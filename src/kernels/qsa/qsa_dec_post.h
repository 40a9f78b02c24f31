// The fused per-step work between a QSA layer's projections and its attention in a decode
// window: the query heads (RMS norm, rotary on the first 64 dimensions, optionally the Hadamard
// rotation) and the indexer query heads; the new K rows (norm and rotary), their encoding with the
// V rows into the layer's pools (device through the block table, host copies by logical block),
// and in one extra CTA the indexer's pooled keys. Callers split a step in two launches: mode 2
// (indexer part only), which the block scoring needs early, then mode 1 (heads only).
//
// The kernels exist for indexer widths 128 (native geometry 0 and 2) and 256 (geometry 1). Bad
// geometry or scaling and launch failures are logged under the tag "trevik" and end the process
// with status 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::kernels {

struct QsaDecQPost {
  const float* qg = nullptr;       // rows x n_head heads of 512 values (query, then gate)
  float* q_out = nullptr;          // [rows x n_head][256]
  const int32_t* q_pos = nullptr;  // rotary position per query head
  const float* q_norm = nullptr;   // 256 weights
  float* idx_q = nullptr;          // [rows x idx_n_head][idx_dim], in place
  const int32_t* idx_pos = nullptr;
  const float* idx_q_norm = nullptr;
  float eps = 0.0f;
  uint8_t rotate = 0;  // Hadamard-rotate the queries
  int32_t mode = 0;    // 0 both, 1 query heads only, 2 indexer heads only
};

struct QsaDecKvPost {
  float* k = nullptr;        // [rows][n_head_kv][256], overwritten with the post-processed K
  const float* v = nullptr;  // same shape
  const int32_t* k_pos = nullptr;
  int32_t k_pos_stride = 0;  // <= 0: n_head_kv
  const float* k_norm = nullptr;
  const QsaStep* steps = nullptr;
  void* k8 = nullptr;
  void* v8 = nullptr;
  void* k8_scale = nullptr;
  void* v8_scale = nullptr;
  void* k4 = nullptr;
  void* v4 = nullptr;
  uint8_t fp4 = 0;
  void* k8v5_k = nullptr;
  void* k8v5_v = nullptr;
  void* k16 = nullptr;
  void* v16 = nullptr;
  const int32_t* block_table = nullptr;
  KvHostPools host;
  const float* idx_k = nullptr;  // [rows][idx_dim]
  const float* idx_k_norm = nullptr;
  float* idx_ring = nullptr;
  float* idx_open = nullptr;
  float* idx_pool = nullptr;
  int32_t* idx_committed = nullptr;
  float* idx_ring_save = nullptr;
  int32_t idx_cap = 0;
  int32_t idx_stride = 0;
  float eps = 0.0f;
  int32_t mode = 0;  // 0 both, 1 KV heads only, 2 indexer only
};

// Whether the fused path applies to a geometry on the current native geometry.
bool qsa_dec_post_geometry_ok(const QsaShapes& shapes);

void qsa_dec_q_post(const QsaDecQPost* rec, int rows, const QsaShapes& shapes, const RopeScaling& rope,
                    cudaStream_t stream);
void qsa_dec_kv_post(const QsaDecKvPost* rec, int rows, const QsaShapes& shapes, const RopeScaling& rope,
                     cudaStream_t stream);
// Rows of several slots: planes, block table and host copies from each row's slot (the 4-bit
// device planes from the record); eight_bit picks int8 over fp16 for slots of neither compressed
// format; one indexer CTA per run.
void qsa_dec_kv_post_seg(const QsaDecKvPost* rec, const QsaSegTable* table, int rows, const QsaShapes& shapes,
                         const RopeScaling& rope, bool eight_bit, cudaStream_t stream);

}  // namespace trevik::kernels
