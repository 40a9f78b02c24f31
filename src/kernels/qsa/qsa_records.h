// The records shared by every kernel that writes or reads the KV pools of a block-sparse (QSA)
// attention layer: the layer geometry, the per-row step record, the device planes with their
// block table, the pinned host copies, the stream map of a streamed layer and the several-slot
// table of a batched window; and the process-wide native geometry index that picks the kernel
// copy of a launch.
//
// Addressing. Cells (token positions) are grouped into KV blocks of `kv_block` cells. The row of
// (position p, KV head h) in a device plane is ((s * n_head_kv + h) * kv_block + p % kv_block)
// with s = block_table[p / kv_block] (negative: the block has no VRAM copy); host copies use the
// logical block p / kv_block in place of s, so one block of one plane is one contiguous range in
// both.
//
// Row formats (head_dim 256; "rotated" rows hold the orthonormal Walsh-Hadamard transform):
//   fp16   k16/v16: head_dim halves.
//   int8   k8/v8: head_dim codes; k8_scale/v8_scale: one half per 64 values.
//   q4_0   k4/v4: 18-byte groups of 32 (half d, then element j | element j+16 << 4); rotated.
//   nvfp4  k4/v4: 18-byte groups of 32 (E4M3 scales of both halves, then the E2M1 nibbles as
//          in q4_0); rotated.
//   k8v4   K as int8, V as q4_0 (only V rotated).
//   k8v5   k8v5_k: 34-byte Q8_0 blocks; k8v5_v: 24-byte Q5_1 blocks; rotated.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

// The geometry of one QSA layer.
struct QsaShapes {
  int64_t n_head = 0;           // query heads
  int64_t n_head_kv = 0;        // KV heads
  int64_t head_dim = 0;         // values per K/V head row
  int64_t n_rot = 0;            // rotary width of the indexer keys and query heads
  int64_t idx_n_head = 0;       // indexer heads
  int64_t idx_dim = 0;          // indexer key width
  int64_t cells_per_block = 0;  // cells pooled into one indexer key
  int64_t top_k_cells = 0;      // cells the indexer's top-k keeps per query
  int64_t kv_block = 0;         // cells per KV block
};
static_assert(sizeof(QsaShapes) == 72);

// The step record of one query row.
struct QsaStep {
  int32_t pos = 0;           // the row's position
  int32_t cells = 0;         // pos + 1
  int32_t whole_blocks = 0;  // complete indexer blocks; block `whole_blocks` is the open one
  int32_t budget = 0;        // positions the row's selection lists and its attention reads
};
static_assert(sizeof(QsaStep) == 16);

// Fills one step record from a position (null: nothing). A negative position is fatal.
void qsa_step_fill(QsaStep* step, int64_t pos, const QsaShapes& shapes);

// Checks a geometry for the operation `op`; the first broken rule is fatal.
void qsa_shapes_check(const char* op, const QsaShapes& shapes);

// The device planes of one layer; the planes its format does not use are null.
struct QsaAttnPools {
  void* k16 = nullptr;  // half planes of fp16
  void* v16 = nullptr;
  void* k8 = nullptr;  // int8 codes (k8 also for k8v4)
  void* v8 = nullptr;
  void* k8_scale = nullptr;  // half scales of int8 (k8_scale also for k8v4)
  void* v8_scale = nullptr;
  void* k4 = nullptr;  // 18-byte groups of q4_0 / nvfp4 (v4 also for k8v4)
  void* v4 = nullptr;
  void* k8v5_k = nullptr;  // Q8_0 blocks
  void* k8v5_v = nullptr;  // Q5_1 blocks
  int32_t* block_table = nullptr;
  bool fp4 = false;  // the 4-bit planes hold nvfp4 groups

  // The format code the kernels use: 0 fp16, 1 int8, 5 q4_0, 6 nvfp4, -1 otherwise (k8v4 and
  // k8v5 included, and planes that are missing or misaligned).
  int format() const;
};

// The pinned host copies of a layer's planes (mapped: kernels store into them directly); null
// where a plane has no host copy. Rows are indexed by logical block.
struct KvHostPools {
  void* k16 = nullptr;
  void* v16 = nullptr;
  void* k8 = nullptr;
  void* v8 = nullptr;
  void* k8_scale = nullptr;
  void* v8_scale = nullptr;
  void* k4 = nullptr;
  void* v4 = nullptr;
  void* k8v5_k = nullptr;
  void* k8v5_v = nullptr;
};

// The resolve state of one streamed layer (16 words in device memory).
struct KvStreamState {
  int32_t epoch = 0;       // the last resolve's epoch
  int32_t hand = 0;        // the clock hand (a slot index)
  int32_t n_assigned = 0;  // slots the last resolve assigned
  int32_t shortfall = 0;   // 1 once a resolve left a miss without a slot; a reset clears it
  int64_t total_assigned = 0;
  int64_t total_lookups = 0;
  int64_t resolves = 0;
  int32_t pad[6] = {};
};
static_assert(sizeof(KvStreamState) == 64);

// The page cache of a streamed layer: n_slots VRAM slots for n_blocks logical blocks.
struct KvStreamMap {
  int32_t* block_slot = nullptr;  // per block: its slot, -1 none, -2 while a resolve claims it
  int32_t* slot_block = nullptr;  // per slot: its block, -1 free
  int32_t* slot_epoch = nullptr;  // per slot: the epoch of the last resolve that used it
  int32_t* slot_ref = nullptr;    // per slot: the clock's reference bit
  KvStreamState* state = nullptr;
  int32_t* misses = nullptr;    // n_slots entries: the blocks that missed in the last resolve
  int32_t* assigned = nullptr;  // n_slots entries: the slot given to each miss
  int64_t n_blocks = 0;
  int64_t n_slots = 0;
};

// A run of consecutive window rows that belong to one slot session; slot -1 = empty entry.
struct QsaSegRun {
  int32_t slot = -1;
  int32_t first_row = 0;
  int32_t n_rows = 0;
  int32_t pad = 0;
};
static_assert(sizeof(QsaSegRun) == 16);

// One slot session's view of a layer (int8, k8v5 and resident fp16 pools).
struct QsaSegSlot {
  void* k16 = nullptr;
  void* v16 = nullptr;
  void* k8 = nullptr;
  void* v8 = nullptr;
  void* k8_scale = nullptr;
  void* v8_scale = nullptr;
  void* k8v5_k = nullptr;
  void* k8v5_v = nullptr;
  int32_t* block_table = nullptr;
  KvHostPools host;
  KvStreamMap stream;  // all zero unless the layer streams its blocks
  // The layer's indexer state.
  float* idx_ring = nullptr;       // the raw-key ring (three rows of idx_dim floats)
  float* idx_open = nullptr;       // the open block's key (idx_dim floats)
  float* idx_pool = nullptr;       // pooled keys, one row of idx_stride floats per indexer block
  float* idx_ring_save = nullptr;  // idx_ring saved before a window's speculative steps
  int32_t* idx_committed = nullptr;
  int32_t idx_cap = 0;  // cells the pooled table can hold
  int32_t idx_stride = 0;
};

// The pools of several slot sessions for one layer of a batched window. `rows` and `segs` hold
// kQsaSegEntries entries each (the two halves of one array the window refills every step).
struct QsaSegTable {
  QsaSegSlot* slots = nullptr;
  QsaSegRun* rows = nullptr;  // per window row: its run
  QsaSegRun* segs = nullptr;  // per run; entries past the last run are empty
  int32_t n_rows = 0;
  int32_t n_segs = 0;  // entries of segs to examine
};
inline constexpr int kQsaSegEntries = 256;

// The storage choices of a layer's KV state, as the block movers see them.
struct QsaKvFlags {
  bool k8v4 = false;
  bool k8v5 = false;
  bool q4 = false;  // q4_0 or nvfp4
  bool int8 = false;
};

// The block-mover kind of a layer: 3 k8v5, 2 q4_0 / nvfp4, 1 int8, 0 fp16; a k8v4 state is fatal.
int qsa_kv_format(const QsaKvFlags& flags);

// The native geometry index: 0 the 2560-wide set ("flash"), 1 the 2048-wide set ("moe"), 2 the
// 2048-wide "a3b" set. Set once at model load, read on every launch.
int32_t native_geometry();
void set_native_geometry(int32_t index);

// The kernel copies by geometry: the attention kernels take the q4_moe copy (8 query heads per KV
// head) for 1 and 2; the post-processing and indexer kernels (indexer width 256) for 1 only.
inline bool qsa_attn_moe_copy() {
  const int32_t g = native_geometry();
  return g == 1 || g == 2;
}
inline bool qsa_indexer_moe_copy() {
  return native_geometry() == 1;
}

// Reads the last CUDA error; on one, logs `format` filled with `op` and the error text (two %s)
// and exits with status 1.
void qsa_check_launch(const char* format, const char* op);

}  // namespace trevik::kernels
