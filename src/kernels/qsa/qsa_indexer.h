// The QSA block indexer: the layer's indexer keys (idx_dim floats per token) pooled per indexer
// block of 4 cells into one normalised, rotated key per block, which the block scorers compare
// with the indexer queries. A decode row appends one key (its position read on the device); a
// prompt chunk appends a batch; after a verify window a commit restores the saved key ring and
// replays the accepted rows, for one session (up to 16 layers at once) or the slots of a batched
// window.
//
// State: `idx_ring` holds, per j = 0, 1, 2, the key of the most recent cell p with p % 4 = j
// (rounded to half precision); `idx_open` the finished key of position 0, copied into the pooled
// row after the last completed block each time a block completes; `idx_pool` row b the key of
// block b; `idx_committed` the first cell (plus the position base) of the last completed block.
//
// The kernels exist for indexer widths 128 (native geometry 0 and 2) and 256 (geometry 1).
// Launchers throw std::invalid_argument on bad arguments and std::runtime_error (the CUDA error
// text) after a failed launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::kernels {

struct QsaIndexerState {
  float* idx_ring = nullptr;  // 3 rows of idx_dim floats
  float* idx_open = nullptr;  // idx_dim floats
  float* idx_pool = nullptr;  // (idx_cap / 4) * idx_stride + idx_dim floats
  int64_t idx_stride = 0;     // floats between pooled rows, idx_dim .. 2^31 - 1
  int32_t* idx_committed = nullptr;
};

inline constexpr int kQsaCommitLayers = 16;

struct QsaCommitLayer {
  const float* keys = nullptr;       // captured keys of the window's rows, row s at keys + s * idx_dim
  const float* ring_save = nullptr;  // idx_ring as it was before the window
  const float* k_norm = nullptr;
  float* idx_ring = nullptr;
  float* idx_open = nullptr;
  float* idx_pool = nullptr;
  int32_t* idx_committed = nullptr;
  int32_t idx_cap = 0;
  int32_t idx_stride = 0;
};

struct QsaCommitLayers {
  QsaCommitLayer layers[kQsaCommitLayers];
  const int32_t* positions = nullptr;       // position of each replayed row
  const int32_t* rope_positions = nullptr;  // optional rotary position per row
  int32_t rope_stride = 0;                  // entries between the rows' rotary positions
  float eps = 0.0f;
  int32_t n_layers = 0;  // 1..16
  int32_t n_rows = 0;
};

struct QsaSegCommitLayer {
  const QsaSegSlot* slots = nullptr;  // the layer's slot records
  const float* keys = nullptr;        // captured keys, row r at keys + r * idx_dim
  const float* k_norm = nullptr;
};

struct QsaSegCommit {
  QsaSegCommitLayer layers[kQsaCommitLayers];
  const QsaSegRun* segs = nullptr;
  const int32_t* positions = nullptr;  // slot s's row positions at positions + s * positions_stride
  int32_t positions_stride = 0;
  const int32_t* rope_positions = nullptr;
  int32_t rope_stride = 0;
  float eps = 0.0f;
  int32_t n_layers = 0;
  int32_t n_segs = 0;
};

// One decode row at *pos_ptr; base (a multiple of 4) is added to every block's rotary position;
// rope_pos (optional, device) shifts the row's rotary position by *rope_pos - pos.
void native_qsa_indexer_append(const float* keys, const int32_t* pos_ptr, int32_t base, const float* k_norm,
                               float eps, const QsaIndexerState& state, const QsaShapes& shapes,
                               int64_t idx_cap, const RopeScaling& rope, cudaStream_t stream,
                               const int32_t* rope_pos);

// rows keys of consecutive positions from `start`.
void native_qsa_indexer_batch(const float* keys, int64_t rows, int64_t start, int32_t base,
                              const float* k_norm, float eps, const QsaIndexerState& state,
                              const QsaShapes& shapes, int64_t idx_cap, const RopeScaling& rope,
                              cudaStream_t stream);

void qsa_indexer_commit_layers(const QsaCommitLayers& commit, const QsaShapes& shapes,
                               const RopeScaling& rope, cudaStream_t stream);
void qsa_indexer_commit_seg(const QsaSegCommit& commit, const QsaShapes& shapes, const RopeScaling& rope,
                            cudaStream_t stream);

// Loads the indexer's kernels on the current device; returns (and clears) the CUDA error state.
cudaError_t qsa_indexer_probe();

}  // namespace trevik::kernels
