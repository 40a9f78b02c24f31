// The expanders: one 32-lane block per group of 256 values (one block of 128 threads per
// embedding row, its warps taking groups w, w + 4, ...).
#include "kernels/experts/q8_1_rows.h"
#include "kernels/iqmv/decode_value.h"
#include "kernels/iqmv/iq_dequant.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

// Bytes of 256 values of a type (0 for a type the expanders do not take).
__host__ __device__ constexpr int group_bytes(int t) {
  switch (t) {
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 29:
    case 30:
    case 39:
    case 40:
    case 42:
    case 46:
      return 256 / decode_block_values(t) * decode_block_bytes(t);
    default:
      return 0;
  }
}

template <int T>
__device__ __forceinline__ float group_value(const uint8_t* g, int k) {
  constexpr int V = decode_block_values(T);
  return decode_value<T>(g + (k / V) * decode_block_bytes(T), k % V);
}

// Value k (0 .. 255) of the group at g.
__device__ float decode_group(int type, const uint8_t* g, int k) {
  switch (type) {
#define TREVIK_DECODE_CASE(T) \
  case T:                     \
    return group_value<T>(g, k);
    TREVIK_DECODE_CASE(6)
    TREVIK_DECODE_CASE(7)
    TREVIK_DECODE_CASE(8)
    TREVIK_DECODE_CASE(10)
    TREVIK_DECODE_CASE(11)
    TREVIK_DECODE_CASE(12)
    TREVIK_DECODE_CASE(13)
    TREVIK_DECODE_CASE(14)
    TREVIK_DECODE_CASE(16)
    TREVIK_DECODE_CASE(17)
    TREVIK_DECODE_CASE(18)
    TREVIK_DECODE_CASE(19)
    TREVIK_DECODE_CASE(20)
    TREVIK_DECODE_CASE(21)
    TREVIK_DECODE_CASE(22)
    TREVIK_DECODE_CASE(23)
    TREVIK_DECODE_CASE(29)
    TREVIK_DECODE_CASE(30)
    TREVIK_DECODE_CASE(39)
    TREVIK_DECODE_CASE(40)
    TREVIK_DECODE_CASE(42)
    TREVIK_DECODE_CASE(46)
#undef TREVIK_DECODE_CASE
    default:
      return 0.0f;
  }
}

__device__ __forceinline__ void store(float* p, float v) {
  *p = v;
}
__device__ __forceinline__ void store(__half* p, float v) {
  *p = __float2half_rn(v);
}

__device__ __forceinline__ float tensor_scale(int type, const float* scale) {
  return type == 40 && scale ? *scale : 1.0f;
}

template <class Out>
__global__ void __launch_bounds__(32)
    dequant_flat_kernel(int type, const uint8_t* src, Out* dst, const float* scale) {
  const int64_t g = blockIdx.x;
  const uint8_t* group = src + g * group_bytes(type);
  const float ts = tensor_scale(type, scale);
  for (int k = static_cast<int>(threadIdx.x); k < 256; k += 32) {
    float v = decode_group(type, group, k);
    if (type == 40) v = __fmul_rn(v, ts);
    store(dst + g * 256 + k, v);
  }
}

__global__ void __launch_bounds__(32)
    dequant_gu_kernel(int gate_type, int up_type, const uint8_t* gate, const uint8_t* up,
                      int64_t groups_per_row, __half* dst, const float* scales) {
  const int64_t x = blockIdx.x;
  const int y = static_cast<int>(blockIdx.y);
  const int type = y == 0 ? gate_type : up_type;
  const uint8_t* group = (y == 0 ? gate : up) + x * group_bytes(type);
  const float ts = tensor_scale(type, scales ? scales + y : nullptr);
  const int64_t r = x / groups_per_row, j = x % groups_per_row;
  __half* out = dst + ((2 * r + y) * groups_per_row + j) * 256;
  for (int k = static_cast<int>(threadIdx.x); k < 256; k += 32) {
    float v = decode_group(type, group, k);
    if (type == 40) v = __fmul_rn(v, ts);
    out[k] = __float2half_rn(v);
  }
}

__global__ void __launch_bounds__(128)
    embed_rows_kernel(int type, const uint8_t* table, int64_t table_rows, const uint8_t* near_table,
                      int64_t near_rows, int64_t row_bytes, const int32_t* ids, int64_t n_embd, float* out) {
  const int64_t i = blockIdx.x;
  const int64_t id = ids[i];
  float* o = out + i * n_embd;
  const int lane = static_cast<int>(threadIdx.x) % 32, warp = static_cast<int>(threadIdx.x) / 32;
  const int64_t groups = n_embd / 256;
  if (id < 0 || id >= table_rows) {
    for (int64_t k = threadIdx.x; k < n_embd; k += 128) o[k] = 0.0f;
    return;
  }
  const uint8_t* row = (id < near_rows ? near_table : table) + id * row_bytes;
  for (int64_t g = warp; g < groups; g += 4)
    for (int k = lane; k < 256; k += 32) o[g * 256 + k] = decode_group(type, row + g * group_bytes(type), k);
}

bool f16_type(int32_t t) {
  return t != 30 && group_bytes(t) != 0;
}

}  // namespace

bool iq_type_supported(int32_t type) {
  return group_bytes(type) != 0;
}

void iq_dequant_f32(int32_t type, const void* src, int64_t n, float* dst, cudaStream_t stream) {
  if (n % 256 != 0 || !iq_type_supported(type)) experts_fatal("iq_dequant_f32: bad arguments");
  if (n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(n / 256));
  s.block = dim3(32);
  s.stream = stream;
  (void)launch(s, dequant_flat_kernel<float>, type, static_cast<const uint8_t*>(src), dst,
               static_cast<const float*>(nullptr));
  exit_on_stage_error("iq_dequant_f32");
}

void iq_dequant_f16(int32_t type, const void* src, int64_t n, __half* dst, cudaStream_t stream,
                    const float* scale) {
  if (n % 256 != 0 || !f16_type(type)) experts_fatal("iq_dequant_f16: bad arguments");
  if (n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(n / 256));
  s.block = dim3(32);
  s.stream = stream;
  (void)launch(s, dequant_flat_kernel<__half>, type, static_cast<const uint8_t*>(src), dst, scale);
  exit_on_stage_error("iq_dequant_f16");
}

void iq_dequant_gu_f16(int32_t gate_type, const void* gate, const void* up, int32_t rows, int64_t n_in,
                       __half* dst, cudaStream_t stream, const float* scales, int32_t up_type) {
  const int32_t ut = up_type < 0 ? gate_type : up_type;
  if (n_in % 256 != 0 || !f16_type(gate_type) || !f16_type(ut))
    experts_fatal("iq_dequant_gu_f16: type %d / %d / %lld", gate_type, ut, static_cast<long long>(n_in));
  if (rows <= 0 || n_in <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(static_cast<int64_t>(rows) * (n_in / 256)), 2);
  s.block = dim3(32);
  s.stream = stream;
  (void)launch(s, dequant_gu_kernel, gate_type, ut, static_cast<const uint8_t*>(gate),
               static_cast<const uint8_t*>(up), n_in / 256, dst, scales);
  exit_on_stage_error("iq_dequant_gu_f16");
}

void iq_embed_rows(int32_t type, const void* table, int64_t row_bytes, int64_t table_rows, const int32_t* ids,
                   int64_t count, int64_t n_embd, float* out, cudaStream_t stream, const void* near_table,
                   int64_t near_rows) {
  if (count <= 0) return;
  if (n_embd % 256 != 0 || !iq_type_supported(type)) experts_fatal("iq_embed_rows: bad arguments");
  if (!near_table) near_rows = 0;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(count));
  s.block = dim3(128);
  s.stream = stream;
  (void)launch(s, embed_rows_kernel, type, static_cast<const uint8_t*>(table), table_rows,
               static_cast<const uint8_t*>(near_table), near_rows, row_bytes, ids, n_embd, out);
  exit_on_stage_error("iq_embed_rows");
}

}  // namespace trevik::kernels
