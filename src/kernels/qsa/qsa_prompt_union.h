// The union attention of QSA prompt rows (8 query heads per KV head, fp16 or int8 pools): rows are
// taken in tiles of 8; the union of the blocks a tile's rows selected is built once, and one CTA
// per tile and KV head walks that union for all 8 rows, each row masking the cells it did not
// select. A tile whose union exceeds the cap (TREVIK_QSA_UNION_CAP, read once per process: unset
// 1280, v > 0 gives min(v, 1280), anything else 1) is served row by row. The result is the
// attention of the prompt launchers: softmax(q.k / 16) v over exactly the selected positions.
//
// Outputs: the float result, or with a gate the half result times sigmoid(gate), optionally also
// quantised per row to int8 codes with one scale (max |value| / 127). Rows whose budget is 0 get
// zero outputs, codes and scale. Launchers return false (the caller falls back) when they cannot
// serve the call; a launch error is logged under the tag "trevik" and ends the process.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

inline constexpr int kQsaUnionMax = 1280;

struct UnionEntry {
  int32_t block;  // indexer block b: positions 4b .. 4b + 3
  uint32_t mask;  // bit c * 8 + r: tile row r selected position 4b + c
};

struct UnionTile {
  int32_t count;    // blocks in the union, -1 when it exceeded the cap
  uint32_t active;  // bit r: tile row r exists and has budget > 0
  UnionEntry entries[kQsaUnionMax];
};
static_assert(sizeof(UnionTile) == 10248);

// The 8-bit quantisation of the gated output: codes [rows][n_head * 256], scales [rows].
struct RowQ {
  int8_t* codes = nullptr;
  float* scales = nullptr;
  uint32_t* arrivals = nullptr;
  float* head_max = nullptr;
};

uint64_t qsa_prompt_union_scratch_bytes(int64_t rows);

// Loads the module's kernels on the current device and raises the gated int8 kernels' shared-memory
// limits; true when the per-row kernel's raise succeeded.
bool qsa_prompt_union_probe();

// The cap a value of TREVIK_QSA_UNION_CAP gives (null: unset).
int qsa_union_cap_of(const char* value);

// Query and gate as bf16 bits.
bool qsa_prompt_attn_union(const uint16_t* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           const uint16_t* gate, __half* out16, int64_t rows, void* scratch,
                           uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales);
bool qsa_prompt_attn_union_f32(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                               const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                               const float* gate, __half* out16, int64_t rows, void* scratch,
                               uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales);

}  // namespace trevik::kernels
