// One attention (QSA) layer of a native session: its K/V planes in one of five formats, the
// indexer's pooled keys and carry, the streaming bookkeeping of a streamed or ring layer, the
// rotary tables and the small words the attention kernels read. The planes lie in the session's
// carved range or in elastic KV arenas.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/kv_cells.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/state/kv_arena.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::models::qwen4exp {

// Queues one copy (destination, source, bytes); a strided one (destination, its pitch, source,
// its pitch, width, height).
using StateCopier = std::function<bool(void*, const void*, uint64_t)>;
using StridedCopier = std::function<bool(void*, uint64_t, const void*, uint64_t, uint64_t, uint64_t)>;

struct SnapshotDescriptor;

// Where a layer's blocks live.
inline constexpr int32_t kKvWhole = 0;     // every block on the card
inline constexpr int32_t kKvStreamed = 1;  // all blocks in pinned RAM, a ring of them on the card
inline constexpr int32_t kKvRing = 2;      // only the newest blocks (a draft ring)

struct QsaLayerState {
  void* k_half = nullptr;
  void* v_half = nullptr;
  uint8_t is_int8 = 0;
  void* k_int8 = nullptr;
  void* v_int8 = nullptr;
  void* k_int8_scales = nullptr;
  void* v_int8_scales = nullptr;
  uint8_t is_q4 = 0;
  uint8_t is_nvfp4 = 0;
  void* k_4bit = nullptr;
  void* v_4bit = nullptr;
  uint8_t is_k8v4 = 0;
  uint8_t is_k8v5 = 0;
  void* k8v5_k = nullptr;
  void* k8v5_v = nullptr;
  uint8_t rotated = 0;
  int32_t* ring_table = nullptr;
  KvArena* own_arena = nullptr;          // owned
  KvArena* shared_pool_arena = nullptr;  // the session's, not owned
  int64_t pool_stride = 1;
  int64_t blocks = 0;
  int64_t cells = 0;
  int32_t mode = kKvWhole;
  int64_t ring_blocks = 0;
  kernels::KvHostPools host_planes{};
  kernels::KvStreamMap stream_map{};
  int64_t pooled_rows = 0;
  float* pool_carry = nullptr;
  float* pool_sum = nullptr;
  float* pooled_keys = nullptr;
  int64_t pooled_stride = 0;
  void* pool_word = nullptr;
  float* rope_cos = nullptr;
  uint8_t owns_rope = 0;
  float* rope_sin = nullptr;
  void* attn_word = nullptr;
  float* head_floats = nullptr;
  kernels::QsaStep* step_params = nullptr;  // pinned, mapped
  int32_t* row_positions = nullptr;         // pinned, mapped
  void* host_block = nullptr;

  // Whole K/V inside `region` (read states and sizing): answers the bytes used.
  static uint64_t carve(const StateGeometry& g, int64_t cells, void* region, QsaLayerState& layer);
  void reset(const StateGeometry& g, cudaStream_t stream);
  void reset_ring(const StateGeometry& g, cudaStream_t stream);
  void release();
  kernels::QsaAttnPools attn_pools() const;
  // The block movers of a streamed layer (nothing for a whole or ring layer).
  void move_blocks(const StateGeometry& g, const int32_t* positions, const kernels::QsaStep* steps,
                   int64_t rows, int32_t stride, cudaStream_t stream) const;
  // The block-mover storage kind (3 K8V5, 2 4-bit, 1 8-bit, 0 16-bit); -1 for hybrid K8V4.
  int storage_kind() const;

  // Cells [c0, c1) of `src` into `dst` (same format, each whole on the card or streamed).
  static bool copy_from(QsaLayerState& dst, const QsaLayerState& src, const StateGeometry& g, int64_t c0,
                        int64_t c1, const StateCopier& copy, std::string& error,
                        const StridedCopier& strided = {});

  // Conversation snapshots: what n cells hold, the host bytes a save into an empty record takes
  // (0 on failure), the save (an unchanged prefix of an older snapshot in the record is kept
  // and counted into `reused`) and the load.
  static bool describe(const QsaLayerState& layer, const StateGeometry& g, int64_t cells, bool pooled,
                       SnapshotDescriptor& out, std::string& error);
  static uint64_t snapshot_bytes(const QsaLayerState& layer, const StateGeometry& g, int64_t cells,
                                 bool pooled);
  static bool save_snapshot(core::KvCells& record, const QsaLayerState& layer, const StateGeometry& g,
                            int64_t cells, bool pooled, std::string& error, int64_t unchanged = 0,
                            uint64_t* reused = nullptr);
  static bool load_snapshot(const core::KvCells& record, QsaLayerState& layer, const StateGeometry& g,
                            int64_t cells, bool pooled, std::string& error);
};

// One plane of a layer's K/V: where its address is kept and its bytes per block of 4 cells.
struct KvPlane {
  void* QsaLayerState::*device;
  void* kernels::KvHostPools::*host;
  uint64_t block_bytes;
};
// The planes of the layer's format in carve order.
std::vector<KvPlane> kv_planes(const QsaLayerState& layer, const StateGeometry& g);
// The format flags of the process-wide --kv switches (mode and planes untouched).
void set_kv_flags(QsaLayerState& layer);

// The region bytes `QsaLayerState::carve` needs for `cells`.
uint64_t qsa_layer_carve_bytes(const StateGeometry& g, int64_t cells);

// The QSA shape record of the geometry (4 cells a K/V block).
kernels::QsaShapes qsa_shape_from_geometry(const StateGeometry& g);

// The one-token QSA work buffers of a session, in field order.
struct QsaScratch {
  void* x_q8 = nullptr;
  void* x_q8k = nullptr;
  void* x_half = nullptr;
  void* q_gate = nullptr;
  void* q = nullptr;
  void* k_row = nullptr;
  void* v_row = nullptr;
  void* idx_k = nullptr;
  void* idx_q = nullptr;
  void* scores = nullptr;
  void* selected = nullptr;
  void* k_gather = nullptr;
  void* v_gather = nullptr;
  void* attn_out = nullptr;
  void* attn_half = nullptr;
  void* attn_acc = nullptr;
  void* attn_q8k = nullptr;
  void* partials = nullptr;
};
uint64_t qsa_scratch_bytes(const StateGeometry& g, int64_t cells);
uint64_t qsa_scratch_carve(const StateGeometry& g, int64_t cells, void* base, QsaScratch& block);

}  // namespace trevik::models::qwen4exp
