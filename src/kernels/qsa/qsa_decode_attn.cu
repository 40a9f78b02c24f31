#include <algorithm>
#include <cfloat>

#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

constexpr int kChunk = 64;
constexpr int kMaxChunk = 256;
constexpr float kLog2e = 1.4426950408889634f;

// The partial results: row r's weighted V sums at o + r * part_stride, its maxima and weight
// sums at m and l + r * part_stride, each indexed by (KV head, chunk, head of the group).
struct Partials {
  float* o;
  float* m;
  float* l;
  int64_t part_stride;
};

// How a chunk kernel forms its partials: plain fp32 operands (chunks of 64) or half operands with
// fp32 accumulation (the long and verify paths), maxima in natural or base-2 units.
struct ChunkMode {
  int32_t chunk;  // positions per chunk; 0: 256, 128 or 64 by the row's budget
  bool half;      // operands rounded to half precision
  bool base2;     // maxima in base-2 units
};

__device__ __forceinline__ int chunk_of(int32_t chunk, int32_t budget) {
  if (chunk > 0) return chunk;
  return budget > 16320 ? 256 : budget > 6080 ? 128 : 64;
}

__device__ __forceinline__ float operand(float x, bool half) {
  return half ? half_value(half_bits(x)) : x;
}

template <int G, int Fmt, bool Seg>
__global__ void attn_chunk_kernel(const float* q, QsaAttnPools pools, const int32_t* positions,
                                  const QsaStep* steps, int32_t n_kv, int32_t kv_block, float scale,
                                  Partials part, int32_t n_chunks, int32_t sel_cap, QsaSegTable table,
                                  ChunkMode mode) {
  __shared__ float qs[G * 256];
  __shared__ float sc[G * kMaxChunk];
  __shared__ int64_t rows_of[kMaxChunk];
  launch_dependents();
  grid_dependency_wait();
  const int c = blockIdx.x, h = blockIdx.y, t = threadIdx.x, warp = t / 32, lane = t & 31;
  const int64_t r = blockIdx.z;
  const int n_head = n_kv * G;
  const int64_t row_at = r * part.part_stride, idx = (static_cast<int64_t>(h) * n_chunks + c) * G;
  const int budget = steps[r].budget;
  const int size = chunk_of(mode.chunk, budget);
  const int rem = budget - size * c;
  if (rem < 1) {
    if (t < G) {
      part.m[row_at + idx + t] = -FLT_MAX;
      part.l[row_at + idx + t] = 0.0f;
    }
    return;
  }
  const KvPlanes pl = Seg ? kv_planes(table.slots[table.rows[r].slot]) : kv_planes(pools);
  const int n = rem < size ? rem : size;
  for (int i = t; i < G * 256; i += blockDim.x)
    qs[i] = operand(q[(r * n_head + static_cast<int64_t>(h) * G) * 256 + i], mode.half);
  for (int i = t; i < size; i += blockDim.x) {
    const int64_t at = static_cast<int64_t>(size) * c + i;
    rows_of[i] =
        i < n && at < sel_cap ? pool_row(pl.block_table, positions[r * sel_cap + at], h, n_kv, kv_block) : -1;
  }
  __syncthreads();
  const float to_units = mode.base2 ? scale * kLog2e : scale;
  for (int i = warp; i < size; i += 8) {
    const int64_t row = rows_of[i];
    if (row < 0) {
      if (lane < G) sc[lane * kMaxChunk + i] = -FLT_MAX;
      continue;
    }
    float k[8];
    for (int e = 0; e < 8; ++e) k[e] = operand(kv_value<Fmt, false>(pl, row, 8 * lane + e), mode.half);
    for (int j = 0; j < G; ++j) {
      float s = 0.0f;
      for (int e = 0; e < 8; ++e) s = fmaf(k[e], qs[j * 256 + 8 * lane + e], s);
      for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
      if (lane == 0) sc[j * kMaxChunk + i] = s * to_units;
    }
  }
  __syncthreads();
  for (int j = warp; j < G; j += 8) {
    float* s = sc + j * kMaxChunk;
    float m = -FLT_MAX;
    for (int i = lane; i < size; i += 32) m = fmaxf(m, s[i]);
    m = warp_max(m, 32);
    float l = 0.0f;
    for (int i = lane; i < size; i += 32) {
      const float x = mode.base2 ? s[i] - m : (s[i] - m) * kLog2e;
      const float p = rows_of[i] >= 0 ? operand(exp2f(x), mode.half) : 0.0f;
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
    const float v = operand(kv_value<Fmt, true>(pl, row, t), mode.half);
    for (int j = 0; j < G; ++j) acc[j] = fmaf(sc[j * kMaxChunk + i], v, acc[j]);
  }
  for (int j = 0; j < G; ++j) part.o[row_at + (idx + j) * 256 + t] = acc[j];
}

// The merge's optional outputs: the gated rows and their q8_1 blocks (36 bytes: half d, half sum,
// 32 codes).
struct MergeOut {
  float* out;
  const float* gate;
  float* gated;
  uint8_t* gated_q8;
};

template <int G>
__global__ void attn_merge_kernel(Partials part, const QsaStep* steps, int32_t n_chunks, int32_t n_kv,
                                  ChunkMode mode, MergeOut mo) {
  launch_dependents();
  grid_dependency_wait();
  const int head = blockIdx.x, t = threadIdx.x, lane = t & 31;
  const int64_t r = blockIdx.y;
  const int h = head / G, j = head % G;
  const int32_t budget = steps[r].budget;
  const int size = chunk_of(mode.chunk, budget);
  const int n = min(n_chunks, (budget + size - 1) / size);
  const int64_t row_at = r * part.part_stride;
  float top = -FLT_MAX;
  for (int c = 0; c < n; ++c)
    top = fmaxf(top, part.m[row_at + (static_cast<int64_t>(h) * n_chunks + c) * G + j]);
  float l = 0.0f, o = 0.0f;
  for (int c = 0; c < n; ++c) {
    const int64_t idx = (static_cast<int64_t>(h) * n_chunks + c) * G + j;
    const float m = part.m[row_at + idx];
    if (m == -FLT_MAX || (mode.base2 && !(part.l[row_at + idx] > 0.0f))) continue;
    const float w = exp2f(mode.base2 ? m - top : (m - top) * kLog2e);
    l += part.l[row_at + idx] * w;
    o += part.o[row_at + idx * 256 + t] * w;
  }
  const int64_t at = (r * n_kv * G + head) * 256 + t;
  const float res = l > 0.0f ? o / l : 0.0f;
  mo.out[at] = res;
  if (!mo.gated) return;
  const float g = mo.gate[(r * n_kv * G + head) * 512 + 256 + t];
  const float x = res * __fdividef(1.0f, 1.0f + exp2f(-g * kLog2e));
  mo.gated[at] = x;
  if (!mo.gated_q8) return;
  float amax = fabsf(x), sum = x;
  for (int bit = 16; bit >= 1; bit >>= 1) {
    amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, bit));
    sum += __shfl_xor_sync(kFull, sum, bit);
  }
  const float d = fminf(fmaxf(__fdividef(amax, 127.0f), -65504.0f), 65504.0f);
  int code = 0;
  if (amax != 0.0f) {
    code = static_cast<int>(roundf(__fdividef(x, d)));
    code = code > 127 ? 127 : code < -127 ? -127 : code;
  }
  uint8_t* block = mo.gated_q8 + (at / 32) * 36;
  block[4 + lane] = static_cast<uint8_t>(static_cast<int8_t>(code));
  if (lane == 0) {
    const uint16_t hd = half_bits(d), hs = half_bits(fminf(fmaxf(sum, -65504.0f), 65504.0f));
    block[0] = static_cast<uint8_t>(hd), block[1] = static_cast<uint8_t>(hd >> 8);
    block[2] = static_cast<uint8_t>(hs), block[3] = static_cast<uint8_t>(hs >> 8);
  }
}

int group_size() {
  return qsa_attn_moe_copy() ? 8 : 12;
}

// One attention call: the chunk kernel, the optional event wait, the merge.
struct AttnCall {
  const float* q;
  QsaAttnPools pools;
  QsaSegTable table;
  const int32_t* positions;
  const QsaStep* steps;
  int64_t sel_cap;
  const QsaShapes* shapes;
  float* partials;
  int64_t rows;
  cudaStream_t stream;
  MergeOut mo;
  cudaEvent_t event;
  bool dependent;  // launches follow the dependent-launch rule
  const char* op;
};

template <int G, int Fmt, bool Seg>
void run(const AttnCall& c, ChunkMode mode, int32_t n_chunks, int64_t grid_rows) {
  const QsaShapes& s = *c.shapes;
  const int64_t n_head = s.n_head;
  const Partials part{c.partials, c.partials + n_head * n_chunks * 256, c.partials + n_head * n_chunks * 257,
                      qsa_attn_partials_size(c.sel_cap, s)};
  const dim3 grid(static_cast<unsigned>(n_chunks), static_cast<unsigned>(s.n_head_kv),
                  static_cast<unsigned>(grid_rows));
  const dim3 merge_grid(static_cast<unsigned>(n_head), static_cast<unsigned>(c.rows));
  const auto chunk = attn_chunk_kernel<G, Fmt, Seg>;
  const auto merge = attn_merge_kernel<G>;
  const int32_t n_kv = static_cast<int32_t>(s.n_head_kv), kvb = static_cast<int32_t>(s.kv_block);
  const int32_t cap = static_cast<int32_t>(c.sel_cap);
  if (c.dependent) {
    launch_dependent(grid, dim3(256), 0, c.stream, chunk, c.q, c.pools, c.positions, c.steps, n_kv, kvb,
                     0.0625f, part, n_chunks, cap, c.table, mode);
    if (c.event) cudaStreamWaitEvent(c.stream, c.event, 0);
    launch_dependent(merge_grid, dim3(256), 0, c.stream, merge, part, c.steps, n_chunks, n_kv, mode, c.mo);
  } else {
    LaunchShape a;
    a.grid = grid;
    a.block = dim3(256);
    a.stream = c.stream;
    launch(a, chunk, c.q, c.pools, c.positions, c.steps, n_kv, kvb, 0.0625f, part, n_chunks, cap, c.table,
           mode);
    a.grid = merge_grid;
    launch(a, merge, part, c.steps, n_chunks, n_kv, mode, c.mo);
  }
  qsa_check_launch("%s: %s", c.op);
}

// The 64-position chunks over every row.
template <int G, int Fmt, bool Seg>
void run_chunks(const AttnCall& c) {
  run<G, Fmt, Seg>(c, ChunkMode{kChunk, false, false},
                   static_cast<int32_t>((c.sel_cap + kChunk - 1) / kChunk), c.rows);
}

template <int G>
void run_batch(int fmt, const AttnCall& c) {
  switch (fmt) {
    case 0:
      return run_chunks<G, 0, false>(c);
    case 1:
      return run_chunks<G, 1, false>(c);
    case 2:
      return run_chunks<G, 2, false>(c);
    case 3:
      return run_chunks<G, 3, false>(c);
    case 4:
      return run_chunks<G, 4, false>(c);
    default:
      return run_chunks<G, 7, false>(c);
  }
}

// The long path of one row of the int8 format: chunks of 64, 128 or 256 by the budget.
template <int G>
void run_long(const AttnCall& c) {
  const int64_t d = (c.sel_cap + 63) / 64;
  int64_t width = d < 96    ? d
                  : d < 256 ? std::max<int64_t>(95, (d + 1) / 2)
                            : std::max<int64_t>(128, (d + 3) / 4);
  width = std::max<int64_t>(width, 1);
  run<G, 1, false>(c, ChunkMode{0, true, false}, static_cast<int32_t>(width), 1);
}

// The verify path (int8 format, 8 heads per KV head): chunks of 128, maxima in base 2.
template <bool Seg>
void run_verify(const AttnCall& c) {
  run<8, 1, Seg>(c, ChunkMode{128, true, true}, static_cast<int32_t>((c.sel_cap + 127) / 128), c.rows);
}

// The checks every launcher of the family makes.
bool call_ok(const QsaShapes& s, int64_t sel_cap, const float* partials, const int32_t* positions,
             const QsaStep* steps, int64_t rows) {
  return s.head_dim == 256 && s.n_head == group_size() * s.n_head_kv && sel_cap > 0 && partials &&
         positions && steps && rows <= 65535;
}

void check_device(const char* op) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  if (device >= 64) {
    attn_abort("%s: device %d out of range", op, device);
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
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || !pools->block_table)
    attn_fail("qsa_decode_attn_batch: unsupported geometry or missing buffers");
  const int fmt = pools->k8v5_k ? 7 : pools->k4 ? (pools->fp4 ? 4 : 2) : pools->k8 ? (pools->v4 ? 3 : 1) : 0;
  const AttnCall c{q,
                   *pools,
                   QsaSegTable{},
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   {out, nullptr, nullptr, nullptr},
                   nullptr,
                   false,
                   "qsa_decode_attn_batch"};
  if (g == 8)
    run_batch<8>(fmt, c);
  else
    run_batch<12>(fmt, c);
}

void qsa_decode_attn_seg_k8v5(const float* q, const QsaSegTable* table, const int32_t* positions,
                              const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                              float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  const int g = group_size();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || table->n_rows < rows)
    attn_fail("qsa_decode_attn_seg_k8v5: unsupported geometry or missing buffers");
  const AttnCall c{q,
                   QsaAttnPools{},
                   *table,
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   {out, nullptr, nullptr, nullptr},
                   nullptr,
                   false,
                   "qsa_decode_attn_seg_k8v5"};
  if (g == 8)
    run_chunks<8, 7, true>(c);
  else
    run_chunks<12, 7, true>(c);
}

bool qsa_dec_attn_supported(const QsaAttnPools* pools, const QsaShapes* shapes) {
  return shapes->head_dim == 256 && shapes->n_head == shapes->n_head_kv * group_size() &&
         pools->format() >= 0 && pools->block_table;
}

namespace {

MergeOut merge_out(float* out, const float* gate, float* gated, void* gated_q8) {
  const bool both = gate && gated;
  return {out, both ? gate : nullptr, both ? gated : nullptr,
          both ? static_cast<uint8_t*>(gated_q8) : nullptr};
}

}  // namespace

void qsa_dec_attn(const float* q, const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps,
                  int64_t sel_cap, const QsaShapes* shapes, float* partials, float* out, int64_t rows,
                  cudaStream_t stream, const float* gate, float* gated, void* gated_q8, cudaEvent_t event) {
  if (rows <= 0) return;
  const int g = group_size();
  const int fmt = pools->format();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || fmt < 0 || !pools->block_table)
    attn_fail("qsa_dec_attn: unsupported geometry, pools or buffers");
  const bool long_path = fmt == 1 && rows == 1 && sel_cap >= 8192;
  check_device(long_path ? "draft_attn" : "qsa_dec_attn");
  const AttnCall c{q,
                   *pools,
                   QsaSegTable{},
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   merge_out(out, gate, gated, gated_q8),
                   event,
                   true,
                   "qsa_dec_attn"};
  if (long_path) return g == 8 ? run_long<8>(c) : run_long<12>(c);
  if (fmt == 1 && g == 8) return run_verify<false>(c);
  const int code = fmt == 6 ? 4 : fmt == 5 ? 2 : fmt;
  if (g == 8)
    run_batch<8>(code, c);
  else
    run_batch<12>(code, c);
}

void qsa_dec_attn_seg(const float* q, const QsaSegTable* table, bool eight_bit, const int32_t* positions,
                      const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                      float* out, int64_t rows, cudaStream_t stream, const float* gate, float* gated,
                      void* gated_q8) {
  if (rows <= 0) return;
  const int g = group_size();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || table->n_rows < rows)
    attn_fail("qsa_dec_attn_seg: unsupported geometry, table or buffers");
  check_device("qsa_dec_attn");
  const AttnCall c{q,
                   QsaAttnPools{},
                   *table,
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   merge_out(out, gate, gated, gated_q8),
                   nullptr,
                   true,
                   "qsa_dec_attn_seg"};
  if (eight_bit) {
    if (g == 8) return run_verify<true>(c);
    return run_chunks<12, 1, true>(c);
  }
  if (g == 8)
    run_chunks<8, 0, true>(c);
  else
    run_chunks<12, 0, true>(c);
}

}  // namespace trevik::kernels
