#include <cfloat>

#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

constexpr int kChunk = 64;
constexpr float kLog2e = 1.4426950408889634f;

// The partial results: row r's weighted V sums at o + r * part_stride, its maxima and weight
// sums at m and l + r * part_stride, each indexed by (KV head, chunk, head of the group).
struct Partials {
  float* o;
  float* m;
  float* l;
  int64_t part_stride;
};

template <int G, int Fmt, bool Seg>
__global__ void attn_chunk_kernel(const float* q, QsaAttnPools pools, const int32_t* positions,
                                  const QsaStep* steps, int32_t n_kv, int32_t kv_block, float scale,
                                  Partials part, int32_t n_chunks, int32_t sel_cap, QsaSegTable table) {
  __shared__ float qs[G * 256];
  __shared__ float sc[G * kChunk];
  __shared__ int64_t rows_of[kChunk];
  const int c = blockIdx.x, h = blockIdx.y, t = threadIdx.x, warp = t / 32, lane = t & 31;
  const int64_t r = blockIdx.z;
  const int n_head = n_kv * G;
  const int64_t row_at = r * part.part_stride, idx = (static_cast<int64_t>(h) * n_chunks + c) * G;
  const int rem = steps[r].budget - kChunk * c;
  if (rem < 1) {
    if (t < G) {
      part.m[row_at + idx + t] = -FLT_MAX;
      part.l[row_at + idx + t] = 0.0f;
    }
    return;
  }
  const KvPlanes pl = Seg ? kv_planes(table.slots[table.rows[r].slot]) : kv_planes(pools);
  const int n = rem < kChunk ? rem : kChunk;
  for (int i = t; i < G * 256; i += blockDim.x)
    qs[i] = q[(r * n_head + static_cast<int64_t>(h) * G) * 256 + i];
  if (t < kChunk) {
    const int64_t at = static_cast<int64_t>(kChunk) * c + t;
    rows_of[t] =
        t < n && at < sel_cap ? pool_row(pl.block_table, positions[r * sel_cap + at], h, n_kv, kv_block) : -1;
  }
  __syncthreads();
  for (int i = warp; i < kChunk; i += 8) {
    const int64_t row = rows_of[i];
    if (row < 0) {
      if (lane < G) sc[lane * kChunk + i] = -FLT_MAX;
      continue;
    }
    float k[8];
    for (int e = 0; e < 8; ++e) k[e] = kv_value<Fmt, false>(pl, row, 8 * lane + e);
    for (int j = 0; j < G; ++j) {
      float s = 0.0f;
      for (int e = 0; e < 8; ++e) s = fmaf(k[e], qs[j * 256 + 8 * lane + e], s);
      for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
      if (lane == 0) sc[j * kChunk + i] = s * scale;
    }
  }
  __syncthreads();
  for (int j = warp; j < G; j += 8) {
    float* s = sc + j * kChunk;
    const float m = warp_max(fmaxf(s[lane], s[lane + 32]), 32);
    float l = 0.0f;
    for (int i = lane; i < kChunk; i += 32) {
      const float p = rows_of[i] >= 0 ? exp2f((s[i] - m) * kLog2e) : 0.0f;
      s[i] = p;
      l += p;
    }
    for (int bit = 16; bit >= 1; bit >>= 1) l += __shfl_xor_sync(kFull, l, bit);
    if (lane == 0) {
      part.m[row_at + idx + j] = m;
      part.l[row_at + idx + j] = l;
    }
  }
  __syncthreads();
  float acc[G] = {};
  for (int i = 0; i < n; ++i) {
    const int64_t row = rows_of[i];
    if (row < 0) continue;
    const float v = kv_value<Fmt, true>(pl, row, t);
    for (int j = 0; j < G; ++j) acc[j] = fmaf(sc[j * kChunk + i], v, acc[j]);
  }
  for (int j = 0; j < G; ++j) part.o[row_at + (idx + j) * 256 + t] = acc[j];
}

template <int G>
__global__ void attn_merge_kernel(Partials part, int32_t n_chunks, int32_t n_kv, float* out) {
  const int head = blockIdx.x, t = threadIdx.x;
  const int64_t r = blockIdx.y;
  const int h = head / G, j = head % G;
  const int64_t row_at = r * part.part_stride;
  float top = -FLT_MAX;
  for (int c = 0; c < n_chunks; ++c)
    top = fmaxf(top, part.m[row_at + (static_cast<int64_t>(h) * n_chunks + c) * G + j]);
  float l = 0.0f, o = 0.0f;
  for (int c = 0; c < n_chunks; ++c) {
    const int64_t idx = (static_cast<int64_t>(h) * n_chunks + c) * G + j;
    const float m = part.m[row_at + idx];
    if (m == -FLT_MAX) continue;
    const float w = exp2f((m - top) * kLog2e);
    l += part.l[row_at + idx] * w;
    o += part.o[row_at + idx * 256 + t] * w;
  }
  out[(r * n_kv * G + head) * 256 + t] = l > 0.0f ? o / l : 0.0f;
}

int group_size() {
  return qsa_attn_moe_copy() ? 8 : 12;
}

template <int G, int Fmt, bool Seg>
void launch_pair(const float* q, const QsaAttnPools& pools, const QsaSegTable& table,
                 const int32_t* positions, const QsaStep* steps, int64_t sel_cap, const QsaShapes& s,
                 float* partials, float* out, int64_t rows, cudaStream_t stream, const char* op) {
  const int32_t n_chunks = static_cast<int32_t>((sel_cap + kChunk - 1) / kChunk);
  const int64_t n_head = s.n_head;
  Partials part{partials, partials + n_head * n_chunks * 256, partials + n_head * n_chunks * 257,
                qsa_attn_partials_size(sel_cap, s)};
  LaunchShape a;
  a.grid =
      dim3(static_cast<unsigned>(n_chunks), static_cast<unsigned>(s.n_head_kv), static_cast<unsigned>(rows));
  a.block = dim3(256);
  a.stream = stream;
  launch(a, attn_chunk_kernel<G, Fmt, Seg>, q, pools, positions, steps, static_cast<int32_t>(s.n_head_kv),
         static_cast<int32_t>(s.kv_block), 0.0625f, part, n_chunks, static_cast<int32_t>(sel_cap), table);
  LaunchShape m = a;
  m.grid = dim3(static_cast<unsigned>(n_head), static_cast<unsigned>(rows));
  launch(m, attn_merge_kernel<G>, part, n_chunks, static_cast<int32_t>(s.n_head_kv), out);
  qsa_check_launch("%s: %s", op);
}

template <int G>
void dispatch(int fmt, const float* q, const QsaAttnPools& pools, const int32_t* positions,
              const QsaStep* steps, int64_t sel_cap, const QsaShapes& s, float* partials, float* out,
              int64_t rows, cudaStream_t stream) {
  const QsaSegTable none{};
  const char* op = "qsa_decode_attn_batch";
  switch (fmt) {
    case 0:
      return launch_pair<G, 0, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
    case 1:
      return launch_pair<G, 1, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
    case 2:
      return launch_pair<G, 2, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
    case 3:
      return launch_pair<G, 3, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
    case 4:
      return launch_pair<G, 4, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
    default:
      return launch_pair<G, 7, false>(q, pools, none, positions, steps, sel_cap, s, partials, out, rows,
                                      stream, op);
  }
}

}  // namespace

int64_t qsa_attn_partials_size(int64_t sel_cap, const QsaShapes& shapes) {
  const int64_t a = (sel_cap + 63) / 64, b = 2 * ((sel_cap + 127) / 128);
  return (a > b ? a : b) * shapes.n_head * 258 + 64;
}

void qsa_decode_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                           float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  const int g = group_size();
  const QsaShapes& s = *shapes;
  if (s.head_dim != 256 || s.n_head != g * s.n_head_kv || sel_cap <= 0 || !partials || !positions || !steps ||
      !pools->block_table || rows > 65535)
    qsa_fail("qsa_decode_attn_batch: unsupported geometry or missing buffers");
  const int fmt = pools->k8v5_k ? 7 : pools->k4 ? (pools->fp4 ? 4 : 2) : pools->k8 ? (pools->v4 ? 3 : 1) : 0;
  if (g == 8)
    dispatch<8>(fmt, q, *pools, positions, steps, sel_cap, s, partials, out, rows, stream);
  else
    dispatch<12>(fmt, q, *pools, positions, steps, sel_cap, s, partials, out, rows, stream);
}

void qsa_decode_attn_seg_k8v5(const float* q, const QsaSegTable* table, const int32_t* positions,
                              const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                              float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  const int g = group_size();
  const QsaShapes& s = *shapes;
  if (s.head_dim != 256 || s.n_head != g * s.n_head_kv || sel_cap <= 0 || !partials || !positions || !steps ||
      rows > 65535 || table->n_rows < rows)
    qsa_fail("qsa_decode_attn_seg_k8v5: unsupported geometry or missing buffers");
  const char* op = "qsa_decode_attn_seg_k8v5";
  if (g == 8)
    launch_pair<8, 7, true>(q, QsaAttnPools{}, *table, positions, steps, sel_cap, s, partials, out, rows,
                            stream, op);
  else
    launch_pair<12, 7, true>(q, QsaAttnPools{}, *table, positions, steps, sel_cap, s, partials, out, rows,
                             stream, op);
}

}  // namespace trevik::kernels
