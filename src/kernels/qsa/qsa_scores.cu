#include <algorithm>

#include "kernels/attention/kv_codec.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_scores.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {

namespace {

using qsa_device::kFull;
using qsa_device::shape_of;

constexpr int kMaxDevices = 64;
constexpr int kTcRows = 16, kTcBlocks = 128, kTcSub = 32;
constexpr int kTcQPitch = 516, kTcKPitch = 132;
constexpr size_t kTcSmem = (kTcRows * kTcQPitch + kTcSub * kTcKPitch) * sizeof(float);
static_assert(kTcSmem == 49920);

// One warp's score of one key against the 4 heads of one query row of width W.
template <int W>
__device__ float warp_score(const float* key, const float* q) {
  const int lane = threadIdx.x & 31;
  constexpr int kParts = W / 128;
  float k[4 * kParts];
  for (int p = 0; p < kParts; ++p)
    for (int e = 0; e < 4; ++e) k[4 * p + e] = key[128 * p + 4 * lane + e];
  float total = 0.0f;
  for (int h = 0; h < 4; ++h) {
    const float* qh = q + h * W + 4 * lane;
    float s = k[1] * qh[1];
    s = fmaf(k[0], qh[0], s);
    s = fmaf(k[2], qh[2], s);
    s = fmaf(k[3], qh[3], s);
    for (int p = 1; p < kParts; ++p)
      for (int e = 0; e < 4; ++e) s = fmaf(k[4 * p + e], qh[128 * p + e], s);
    for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
    total += fmaxf(0.0f, s);
  }
  return total;
}

// The keys of one slot or session.
struct KeySet {
  const float* keys;
  int64_t stride;
  const float* open;
};

// Writes entry j of one row (the caller checks j <= whole_blocks and j < stride).
template <int W>
__device__ void score_entry(const KeySet& ks, const float* q, const QsaStep& st, int64_t j, float* out) {
  const bool open = j == st.whole_blocks;
  float s = warp_score<W>(open ? ks.open : ks.keys + j * ks.stride, q);
  if (open && st.cells % 4 != 0) s += kQsaOpenBonus;
  if ((threadIdx.x & 31) == 0) *out = s;
}

template <int W>
__global__ void block_scores_kernel(KeySet ks, const float* queries, const QsaStep* steps, int64_t stride,
                                    float* scores) {
  const int64_t row = blockIdx.y, j = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  const QsaStep st = steps[row];
  if (j > st.whole_blocks || j >= stride) return;
  score_entry<W>(ks, queries + row * 4 * W, st, j, scores + row * stride + j);
}

__device__ bool any_row_overflows(const QsaStep* steps, int64_t first, int64_t end) {
  for (int64_t r = first; r < end; ++r)
    if (steps[r].cells > steps[r].budget) return true;
  return false;
}

template <int R>
__global__ void block_scores_rg_kernel(KeySet ks, const float* queries, const QsaStep* steps, int32_t rows,
                                       int64_t stride, float* scores, bool skip_when_all_fit) {
  launch_dependents();
  grid_dependency_wait();
  if (skip_when_all_fit && !any_row_overflows(steps, 0, rows)) return;
  const int row0 = blockIdx.y * R;
  int64_t last = -1;
  for (int r = row0; r < row0 + R && r < rows; ++r)
    last = max(last, static_cast<int64_t>(steps[r].whole_blocks));
  last = min(last, stride - 1);
  for (int64_t j = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32; j <= last; j += 8 * gridDim.x)
    for (int r = row0; r < row0 + R && r < rows; ++r) {
      const QsaStep st = steps[r];
      if (j <= st.whole_blocks)
        score_entry<128>(ks, queries + static_cast<int64_t>(r) * 512, st, j, scores + r * stride + j);
    }
}

__device__ KeySet slot_keys(const QsaSegTable& table, int64_t row) {
  const QsaSegSlot& s = table.slots[table.rows[row].slot];
  return {s.idx_pool, s.idx_stride, s.idx_open};
}

// Rows first .. end-1 (their slots' keys), warps striding over the blocks from `j0` by `step`.
template <int W>
__device__ void score_seg_rows(const QsaSegTable& table, const float* queries, const QsaStep* steps,
                               int64_t first, int64_t end, int64_t stride, float* scores, int64_t j0,
                               int64_t step) {
  int64_t last = -1;
  for (int64_t r = first; r < end; ++r) last = max(last, static_cast<int64_t>(steps[r].whole_blocks));
  last = min(last, stride - 1);
  for (int64_t j = j0; j <= last; j += step)
    for (int64_t r = first; r < end; ++r) {
      const QsaStep st = steps[r];
      if (j <= st.whole_blocks && table.rows[r].slot >= 0)
        score_entry<W>(slot_keys(table, r), queries + r * 4 * W, st, j, scores + r * stride + j);
    }
}

__global__ void block_scores_seg_kernel(QsaSegTable table, const float* queries, const QsaStep* steps,
                                        int32_t rows, int64_t stride, float* scores, bool skip_when_all_fit) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t first = static_cast<int64_t>(blockIdx.y) * 16,
                end = min(first + 16, static_cast<int64_t>(rows));
  if (skip_when_all_fit && !any_row_overflows(steps, first, end)) return;
  score_seg_rows<128>(table, queries, steps, first, end, stride, scores,
                      static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32, 8 * gridDim.x);
}

__global__ void block_scores_seg_wide_kernel(QsaSegTable table, const float* queries, const QsaStep* steps,
                                             int64_t stride, float* scores) {
  const int64_t row = blockIdx.y;
  score_seg_rows<256>(table, queries, steps, row, row + 1, stride, scores,
                      static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32, 8 * gridDim.x);
}

__global__ void block_scores_tail_kernel(const float* open_key, const float* queries, const QsaStep* steps,
                                         int64_t stride, float* scores) {
  const int64_t row = blockIdx.x;
  const QsaStep st = steps[row];
  if (st.whole_blocks >= stride) return;
  score_entry<128>(KeySet{nullptr, 0, open_key}, queries + row * 512, st, st.whole_blocks,
                   scores + row * stride + st.whole_blocks);
}

// Three: the 3xTF32 products (else the single hi x hi product of the two-pass scorer's first
// pass). tile_flags (optional): only 16-row tiles whose flag is set. CTA x walks the 128-block
// tiles x, x + grid x, ...
template <bool Three>
__global__ void block_scores_tc_kernel(const float* keys, int64_t key_stride, const float* queries,
                                       const QsaStep* steps, int64_t rows, int64_t stride, int64_t n_blocks,
                                       float* scores, const int32_t* tile_flags) {
  if (tile_flags && !tile_flags[blockIdx.y]) return;
  float* qs = dynamic_smem<float>();
  float* ks = qs + kTcRows * kTcQPitch;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31, g = lane >> 2, t = lane & 3;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * kTcRows;
  int64_t max_wb = 0;
  for (int r = 0; r < kTcRows && row0 + r < rows; ++r)
    max_wb = max(max_wb, static_cast<int64_t>(steps[row0 + r].whole_blocks));
  const int64_t limit = min(n_blocks, max_wb);
  for (int i = tid; i < kTcRows * 512; i += blockDim.x) {
    const int r = i / 512, c = i % 512;
    qs[r * kTcQPitch + c] = row0 + r < rows ? queries[(row0 + r) * 512 + c] : 0.0f;
  }
  for (int64_t tile = blockIdx.x; tile * kTcBlocks < limit; tile += gridDim.x)
    for (int sub = 0; sub < kTcBlocks / kTcSub; ++sub) {
      const int64_t jb = tile * kTcBlocks + sub * kTcSub;
      if (jb >= limit) break;
      __syncthreads();
      for (int i = tid; i < kTcSub * 128; i += blockDim.x) {
        const int b = i / 128, c = i % 128;
        ks[b * kTcKPitch + c] = jb + b < limit ? keys[(jb + b) * key_stride + c] : 0.0f;
      }
      __syncthreads();
      float acc[4][4] = {};
      const float* kb = ks + (8 * warp + g) * kTcKPitch;
      for (int h = 0; h < 4; ++h)
        for (int s = 0; s < 16; ++s) {
          const int d = h * 128 + 8 * s + t;
          const float qa[4] = {qs[g * kTcQPitch + d], qs[(g + 8) * kTcQPitch + d], qs[g * kTcQPitch + d + 4],
                               qs[(g + 8) * kTcQPitch + d + 4]};
          const float kv[2] = {kb[8 * s + t], kb[8 * s + t + 4]};
          qsa_device::tf32_step<Three>(acc[h], qa, kv);
        }
      for (int i = 0; i < 4; ++i) {
        const int64_t row = row0 + g + 8 * (i >> 1), j = jb + 8 * warp + 2 * t + (i & 1);
        if (row >= rows || j >= n_blocks || j >= stride || j >= steps[row].whole_blocks) continue;
        scores[row * stride + j] = qsa_device::head_sum(acc, i);
      }
    }
}

constexpr int kBfRows = 32, kBfTile = 64, kBfPitch = 136;
constexpr size_t kBfSmem = 2 * kBfTile * kBfPitch * sizeof(uint16_t);
static_assert(kBfSmem == 34816);

__device__ __forceinline__ unsigned bf16_pair(float lo, float hi) {
  return static_cast<unsigned>(float_to_bf16(lo)) | static_cast<unsigned>(float_to_bf16(hi)) << 16;
}

// BF16 products: the M dimension holds (query, head) pairs as query * 4 + head, 4 queries per warp.
__global__ void block_scores_bf16_kernel(const float* keys, int64_t key_stride, const float* queries,
                                         const QsaStep* steps, int64_t rows, int64_t stride, int64_t n_blocks,
                                         float* scores) {
  uint16_t* ks = dynamic_smem<uint16_t>();
  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31, g = lane >> 2, t = lane & 3;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * kBfRows;
  int64_t max_wb = 0;
  for (int r = 0; r < kBfRows && row0 + r < rows; ++r)
    max_wb = max(max_wb, static_cast<int64_t>(steps[row0 + r].whole_blocks));
  const int64_t limit = min(n_blocks, max_wb);
  // The warp's rows g and g + 8 of M: query 4 * warp + m / 4, head m % 4.
  const int64_t qa = row0 + 4 * warp + g / 4, qb = row0 + 4 * warp + (g + 8) / 4;
  const int ha = g % 4;
  auto q_at = [&](int64_t row, int d) { return row < rows ? queries[row * 512 + ha * 128 + d] : 0.0f; };
  for (int64_t jb = static_cast<int64_t>(blockIdx.x) * kBfTile; jb < limit;
       jb += static_cast<int64_t>(gridDim.x) * kBfTile) {
    __syncthreads();
    for (int i = tid; i < kBfTile * 128; i += blockDim.x) {
      const int b = i / 128, c = i % 128;
      ks[b * kBfPitch + c] = jb + b < limit ? float_to_bf16(keys[(jb + b) * key_stride + c]) : 0;
    }
    __syncthreads();
    for (int nt = 0; nt < kBfTile / 8; ++nt) {
      float acc[4] = {};
      const uint16_t* kb = ks + (8 * nt + g) * kBfPitch;
      for (int s = 0; s < 8; ++s) {
        const int d = 16 * s + 2 * t;
        const unsigned a[4] = {
            bf16_pair(q_at(qa, d), q_at(qa, d + 1)), bf16_pair(q_at(qb, d), q_at(qb, d + 1)),
            bf16_pair(q_at(qa, d + 8), q_at(qa, d + 9)), bf16_pair(q_at(qb, d + 8), q_at(qb, d + 9))};
        const unsigned b[2] = {static_cast<unsigned>(kb[d]) | static_cast<unsigned>(kb[d + 1]) << 16,
                               static_cast<unsigned>(kb[d + 8]) | static_cast<unsigned>(kb[d + 9]) << 16};
        mma_m16n8k16_bf16_f32(acc, a, b, acc);
      }
      for (int i = 0; i < 4; ++i) {
        float v = fmaxf(0.0f, acc[i]);
        v += __shfl_xor_sync(kFull, v, 4);
        v += __shfl_xor_sync(kFull, v, 8);
        const int64_t row = i < 2 ? qa : qb, j = jb + 8 * nt + 2 * t + (i & 1);
        if (ha != 0 || row >= rows || j >= n_blocks || j >= stride || j >= steps[row].whole_blocks) continue;
        scores[row * stride + j] = v;
      }
    }
  }
}

bool geometry_is(const QsaShapes& s, int64_t width) {
  return s.idx_dim == width && s.idx_n_head == 4 && s.cells_per_block == 4;
}

// What this file keeps per card: 2 x the SM count (0: not read yet) and whether the tensor-core
// scorer runs there (0 unknown, 1 yes, -1 no).
struct CardAnswers {
  int two_sm[kMaxDevices];
  int8_t major_ok[kMaxDevices];
};
CardAnswers g_cards;

// The answers follow the other device caches: a reconfigured card is read afresh.
void forget_cards() {
  g_cards = CardAnswers{};
}

int current_device_slot(int& device) {
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = -1;
  }
  return device >= 0 && device < kMaxDevices ? device : 0;
}

// 2 x the SM count of the current device (128 when the query gives nothing), cached per device.
int two_sm() {
  int* cache = g_cards.two_sm;
  int device;
  const int slot = current_device_slot(device);
  if (!cache[slot]) {
    int sms = 0;
    if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, slot) != cudaSuccess) cudaGetLastError();
    cache[slot] = sms > 0 ? 2 * sms : 128;
  }
  return cache[slot];
}

}  // namespace

void qsa_block_scores_wide(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                           const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                           float* scores, cudaStream_t stream, int64_t n_blocks) {
  if (rows <= 0) return;
  if (!geometry_is(shapes, 256) || rows > 65535)
    attn_fail("qsa_block_scores_wide: unsupported indexer geometry");
  if (n_blocks <= 0 || n_blocks >= stride) n_blocks = stride;
  launch(shape_of(dim3(static_cast<unsigned>((n_blocks + 7) / 8), static_cast<unsigned>(rows)), 256, stream),
         block_scores_kernel<256>, KeySet{keys, key_stride, open_key}, queries, steps, stride, scores);
  qsa_check_launch("%s: %s", "qsa_block_scores_wide");
}

void qsa_block_scores(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                      const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                      float* scores, cudaStream_t stream, int64_t n_blocks, bool skip_when_all_fit) {
  if (rows <= 0) return;
  if (shapes.idx_dim == 256)
    return qsa_block_scores_wide(keys, key_stride, open_key, queries, steps, rows, stride, shapes, scores,
                                 stream, n_blocks);
  if (!geometry_is(shapes, 128) || rows > 65535 || key_stride < 128)
    attn_fail("qsa_block_scores: unsupported indexer geometry or pooled row stride");
  const KeySet ks{keys, key_stride, open_key};
  if (rows <= 8 && n_blocks <= 0) {
    const int sm2 = two_sm();
    const int32_t r = static_cast<int32_t>(rows);
    if (rows <= 2)
      launch_dependent(dim3(sm2, 1), dim3(256), 0, stream, block_scores_rg_kernel<2>, ks, queries, steps, r,
                       stride, scores, skip_when_all_fit);
    else if (rows <= 4)
      launch_dependent(dim3(sm2, 1), dim3(256), 0, stream, block_scores_rg_kernel<4>, ks, queries, steps, r,
                       stride, scores, skip_when_all_fit);
    else
      launch_dependent(dim3(sm2 / 2 > 1 ? sm2 / 2 : 1, 2), dim3(256), 0, stream, block_scores_rg_kernel<4>,
                       ks, queries, steps, r, stride, scores, skip_when_all_fit);
    qsa_check_launch("%s: %s", "qsa_block_scores rg");
    return;
  }
  n_blocks = n_blocks <= 0 ? stride : (n_blocks < stride ? n_blocks : stride);
  launch(shape_of(dim3(static_cast<unsigned>((n_blocks + 7) / 8), static_cast<unsigned>(rows)), 256, stream),
         block_scores_kernel<128>, ks, queries, steps, stride, scores);
  qsa_check_launch("%s: %s", "qsa_block_scores");
}

void qsa_block_scores_seg_wide(const QsaSegTable& table, const float* queries, const QsaStep* steps, int rows,
                               int64_t stride, const QsaShapes& shapes, float* scores, cudaStream_t stream) {
  if (rows <= 0) return;
  if (!geometry_is(shapes, 256) || rows > 65535 || table.n_rows < rows)
    attn_fail("qsa_block_scores_seg_wide: unsupported indexer geometry or row count");
  launch(shape_of(dim3(256, static_cast<unsigned>(rows)), 256, stream), block_scores_seg_wide_kernel, table,
         queries, steps, stride, scores);
  qsa_check_launch("%s: %s", "qsa_block_scores_seg_wide");
}

void qsa_block_scores_seg(const QsaSegTable& table, const float* queries, const QsaStep* steps, int rows,
                          int64_t stride, const QsaShapes& shapes, float* scores, cudaStream_t stream,
                          bool skip_when_all_fit) {
  if (rows <= 0) return;
  if (shapes.idx_dim == 256)
    return qsa_block_scores_seg_wide(table, queries, steps, rows, stride, shapes, scores, stream);
  if (!geometry_is(shapes, 128) || rows > 1048560 || table.n_rows < rows)
    attn_fail("qsa_block_scores_seg: unsupported indexer geometry or row count");
  launch_dependent(dim3(256, static_cast<unsigned>((rows + 15) / 16)), dim3(256), 0, stream,
                   block_scores_seg_kernel, table, queries, steps, static_cast<int32_t>(rows), stride, scores,
                   skip_when_all_fit);
  qsa_check_launch("%s: %s", "qsa_block_scores_seg");
}

void qsa_block_scores_tail(const float* open_key, const float* queries, const QsaStep* steps, int64_t rows,
                           int64_t stride, float* scores, cudaStream_t stream, const char* error_format) {
  if (rows <= 0) return;
  launch(shape_of(dim3(static_cast<unsigned>(rows)), 32, stream), block_scores_tail_kernel, open_key, queries,
         steps, stride, scores);
  qsa_check_launch(error_format, "qsa_block_scores_tail");
}

bool qsa_block_scores_tc_ok() {
  int8_t* major_ok = g_cards.major_ok;
  int device;
  current_device_slot(device);
  if (device < 0 || device >= kMaxDevices) return false;
  if (!major_ok[device]) {
    int major = 0;
    if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    major_ok[device] = major >= 8 ? 1 : -1;
  }
  if (major_ok[device] < 0) return false;
  if (core::raise_smem_once(block_scores_tc_kernel<true>, static_cast<int>(kTcSmem)) != cudaSuccess ||
      core::raise_smem_once(block_scores_tc_kernel<false>, static_cast<int>(kTcSmem)) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

namespace {

// The BF16 kernel's shared-memory opt-in on the current device, made once there.
bool bf16_opt_in() {
  if (core::raise_smem_once(block_scores_bf16_kernel, static_cast<int>(kBfSmem)) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

}  // namespace

bool qsa_block_scores_bf16_ok(const QsaShapes& shapes) {
  return geometry_is(shapes, 128) && qsa_block_scores_tc_ok() && bf16_opt_in();
}

bool qsa_block_scores_bf16(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                           const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                           float* scores, cudaStream_t stream, int64_t n_blocks) {
  if (rows <= 0) return true;
  if (!geometry_is(shapes, 128) || rows > 2097120 || !qsa_block_scores_tc_ok() ||
      !bf16_opt_in())
    return false;
  if (n_blocks < 1 || n_blocks >= stride) n_blocks = stride;
  int device = 0, sms = 0;
  cudaGetDevice(&device);
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess || sms < 1) {
    cudaGetLastError();
    sms = 1;
  }
  const int64_t y = (rows + kBfRows - 1) / kBfRows;
  int64_t x = std::min((4 * sms + y - 1) / y, (n_blocks + 63) / 512);
  x = std::max<int64_t>(x, 1);
  LaunchShape s = shape_of(dim3(static_cast<unsigned>(x), static_cast<unsigned>(y)), 256, stream);
  s.smem = kBfSmem;
  launch(s, block_scores_bf16_kernel, keys, key_stride, queries, steps, rows, stride, n_blocks, scores);
  qsa_check_launch("%s: %s", "qsa_block_scores_bf16");
  qsa_block_scores_tail(open_key, queries, steps, rows, stride, scores, stream, "qsa_block_scores_bf16: %s");
  return true;
}

bool qsa_block_scores_tc(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                         const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                         float* scores, cudaStream_t stream, int64_t n_blocks) {
  if (rows <= 0) return true;
  if (!geometry_is(shapes, 128) || rows > 1048560 || !qsa_block_scores_tc_ok()) return false;
  if (n_blocks < 1 || n_blocks >= stride) n_blocks = stride;
  LaunchShape s = shape_of(dim3(static_cast<unsigned>((n_blocks + kTcBlocks - 1) / kTcBlocks),
                                static_cast<unsigned>((rows + kTcRows - 1) / kTcRows)),
                           128, stream);
  s.smem = kTcSmem;
  launch(s, block_scores_tc_kernel<true>, keys, key_stride, queries, steps, rows, stride, n_blocks, scores,
         static_cast<const int32_t*>(nullptr));
  qsa_check_launch("%s: %s", "qsa_block_scores_tc");
  qsa_block_scores_tail(open_key, queries, steps, rows, stride, scores, stream, "qsa_block_scores_tc: %s");
  return true;
}

void qsa_scores_tf32_tiles(const float* keys, int64_t key_stride, const float* queries, const QsaStep* steps,
                           int64_t rows, int64_t stride, int64_t n_blocks, float* scores, bool three,
                           const int32_t* tile_flags, int64_t max_grid_x, cudaStream_t stream,
                           const char* op) {
  int64_t x = (n_blocks + kTcBlocks - 1) / kTcBlocks;
  if (max_grid_x > 0 && x > max_grid_x) x = max_grid_x;
  LaunchShape s = shape_of(
      dim3(static_cast<unsigned>(x), static_cast<unsigned>((rows + kTcRows - 1) / kTcRows)), 128, stream);
  s.smem = kTcSmem;
  if (three)
    launch(s, block_scores_tc_kernel<true>, keys, key_stride, queries, steps, rows, stride, n_blocks, scores,
           tile_flags);
  else
    launch(s, block_scores_tc_kernel<false>, keys, key_stride, queries, steps, rows, stride, n_blocks, scores,
           tile_flags);
  qsa_check_launch("%s: %s", op);
}

}  // namespace trevik::kernels
