// The views of a grouped-query KV cache that the preparation kernels write and the attention
// kernels read, the segment records of batched windows, and the fatal-error helpers of the
// attention and dense launchers.
//
// A cache holds, per (cell, KV head), one K row and one V row in one of four formats:
//   fp16   hd halves each, in the fp16 planes;
//   int8   hd int8 codes each, one fp16 scale per 64 values in the scale planes;
//   nvfp4  hd/2 bytes of E2M1 codes (element 2j in the low nibble of byte j), one E4M3 scale
//          per 16 values; the rows carry the normalised 256-point Walsh-Hadamard transform;
//   k8v5   K as 34-byte Q8_0 blocks, V as 24-byte Q5_1 blocks of 32 values; both rotated.
// The row of (cell, head) in a plane of B bytes per head is at cell * stride + head * B when the
// stride is non-zero, else at (cell * kv_heads + head) * B. Cells at or beyond the far part's
// `start` live in the far planes at cell - start; far fp16 planes are always packed.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace trevik::kernels {

// A quantized cache (all null: the fp16 planes hold the cache).
struct KvInt8 {
  void* k = nullptr;        // K values: int8 codes, E2M1 pairs or Q8_0 blocks
  void* v = nullptr;        // V values: int8 codes, E2M1 pairs or Q5_1 blocks
  void* k_scale = nullptr;  // fp16 (int8) or E4M3 (nvfp4) scales; unused by k8v5
  void* v_scale = nullptr;
  uint8_t fp4 = 0;
  uint8_t k8v5 = 0;
  int64_t row_stride = 0;  // bytes from one cell to the next in every near plane; 0 = packed
};

// The far part of a cache: cells from `start` on.
struct KvFar {
  int64_t start = std::numeric_limits<int64_t>::max();  // INT64_MAX: no far part
  void* k16 = nullptr;                                  // far fp16 planes (always packed)
  void* v16 = nullptr;
  void* k = nullptr;  // far quantized planes
  void* v = nullptr;
  void* k_scale = nullptr;
  void* v_scale = nullptr;
  uint8_t fp4 = 0;
  uint8_t k8v5 = 0;
  int64_t row_stride = 0;  // bytes per far cell of the quantized far planes; 0 = packed
};

// The segments of a batch window: segment k starts at token starts[k]; n_segs 0 = one
// sequence starting at token 0.
struct WindowSegs {
  int32_t n_segs = 0;
  int32_t starts[65] = {};
};

// One slot's cache of one layer in device memory (shared with the decode attention).
struct SlotKv {
  void* k16 = nullptr;
  void* v16 = nullptr;
  KvInt8 kv;
  KvFar far;
};

// The device segment table shared by the segment preparation and the segment decode attention
// (1296 bytes): segment count, row (token) prefix sums, 16-row tile prefix sums, per-segment base
// positions (start slots) and per-segment tree masks.
struct DevSegTable {
  int32_t n = 0;
  int32_t row_start[65] = {};
  int32_t tile_start[65] = {};
  int32_t base[65] = {};
  const uint32_t* tree_mask[64] = {};
};
static_assert(sizeof(DevSegTable) == 1296, "device segment table layout");
static_assert(offsetof(DevSegTable, tile_start) == 264 && offsetof(DevSegTable, base) == 524 &&
                  offsetof(DevSegTable, tree_mask) == 784,
              "device segment table offsets");

// The one writer of a device segment table: n segments (1..64) of rows[s] rows starting at
// position base[s], `group` query heads per KV head, optional tree masks (null = none).
// Returns false when a count is out of range.
bool dev_seg_table_fill(DevSegTable& table, int n, const int32_t* rows, const int32_t* base, int group,
                        const uint32_t* const* tree_masks);

// The cache formats.
enum class KvFormat : int { fp16 = 0, int8 = 1, nvfp4 = 2, k8v5 = 3 };

__host__ __device__ inline KvFormat kv_format(const KvInt8& kv) {
  if (!kv.k) return KvFormat::fp16;
  if (kv.k8v5) return KvFormat::k8v5;
  if (kv.fp4) return KvFormat::nvfp4;
  return KvFormat::int8;
}

// Bytes per (cell, KV head) of the planes of a format at head width hd.
__host__ __device__ inline int64_t kv_k_row_bytes(KvFormat f, int hd) {
  switch (f) {
    case KvFormat::fp16:
      return 2 * hd;
    case KvFormat::int8:
      return hd;
    case KvFormat::nvfp4:
      return hd / 2;
    case KvFormat::k8v5:
      return hd / 32 * 34;
  }
  return 0;
}
__host__ __device__ inline int64_t kv_v_row_bytes(KvFormat f, int hd) {
  return f == KvFormat::k8v5 ? hd / 32 * 24 : kv_k_row_bytes(f, hd);
}
__host__ __device__ inline int64_t kv_scale_row_bytes(KvFormat f, int hd) {
  return f == KvFormat::int8 ? hd / 64 * 2 : f == KvFormat::nvfp4 ? hd / 16 : 0;
}

// Byte offset of the row of (cell, head) in a plane of `bytes` per head.
__host__ __device__ inline int64_t kv_row_offset(int64_t cell, int head, int kv_heads, int64_t stride,
                                                 int64_t bytes) {
  return stride ? cell * stride + head * bytes : (cell * kv_heads + head) * bytes;
}

// Logs "text" under the tag "trevik" and ends the process with exit code 1.
[[noreturn]] void attn_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "text" and aborts the process.
[[noreturn]] void attn_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads the last CUDA error; on one, logs "name: error text" and exits with code 1.
void attn_check_launch(const char* name);

}  // namespace trevik::kernels
