#include "kernels/attention/kv_codec.h"
#include "kernels/attention/kv_convert.h"
#include "kernels/elementwise.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

// One thread per 16 values of a 256-wide row; the 4 threads of a 64-value group share its amax.
__global__ void kv4_to_int8_kernel(KvInt8 src, KvInt8 dst, int64_t total, int32_t kv_heads) {
  const int64_t tid = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const bool live = tid < total;
  const int64_t t = live ? tid : 0;
  const int64_t cell = t / (16 * kv_heads);
  const int head = static_cast<int>((t / 16) % kv_heads);
  const int g = static_cast<int>(t % 16);
  for (int plane = 0; plane < 2; ++plane) {
    const auto* row = static_cast<const uint8_t*>(plane ? src.v : src.k) +
                      kv_row_offset(cell, head, kv_heads, src.row_stride, 128);
    const auto* scales = static_cast<const uint8_t*>(plane ? src.v_scale : src.k_scale) +
                         kv_row_offset(cell, head, kv_heads, src.row_stride, 16);
    float x[16];
    decode_nvfp4_8(row, scales, 16 * g, x);
    decode_nvfp4_8(row, scales, 16 * g + 8, x + 8);
    float amax = 0.0f;
    for (int i = 0; i < 16; ++i) amax = fmaxf(amax, fabsf(x[i]));
    amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, 1));
    amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, 2));
    const uint16_t s = half_bits(amax / 127.0f);
    const float d = half_value(s);
    if (!live) continue;
    int8_t* out = static_cast<int8_t*>(plane ? dst.v : dst.k) + t * 16;
    for (int i = 0; i < 16; ++i) out[i] = int8_code(x[i], d);
    if (t % 4 == 0) static_cast<uint16_t*>(plane ? dst.v_scale : dst.k_scale)[t / 4] = s;
  }
}

// One warp per 256-value row: lane l holds values l + 32 j.
template <class T>
__global__ void kv8_rotate_rows_kernel(T* rows, int64_t n) {
  const int64_t row = static_cast<int64_t>(blockIdx.x) * 4 + threadIdx.y;
  const int lane = threadIdx.x;
  const bool live = row < n;
  T* r = rows + (live ? row : 0) * 256;
  float x[8];
  for (int j = 0; j < 8; ++j) x[j] = live ? to_float(r[lane + 32 * j]) : 0.0f;
  for (int bit = 1; bit < 32; bit <<= 1)
    for (int j = 0; j < 8; ++j) {
      const float y = __shfl_xor_sync(0xffffffffu, x[j], bit);
      x[j] = (lane & bit) ? y - x[j] : x[j] + y;
    }
  for (int dist = 1; dist < 8; dist <<= 1)
    for (int j = 0; j < 8; ++j)
      if (!(j & dist)) {
        const float a = x[j], b = x[j + dist];
        x[j] = a + b;
        x[j + dist] = a - b;
      }
  if (!live) return;
  for (int j = 0; j < 8; ++j) from_float(r + lane + 32 * j, x[j] * 0.0625f);
}

template <class T>
void rotate(T* rows, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 3) / 4));
  s.block = dim3(32, 4);
  s.stream = stream;
  launch(s, kv8_rotate_rows_kernel<T>, rows, n);
  attn_check_launch("kv8 rotate rows");
}

}  // namespace

void kv4_to_int8(const KvInt8* src, const KvInt8* dst, int64_t cells, int32_t kv_heads, cudaStream_t stream) {
  const int64_t total = static_cast<int64_t>(kv_heads) * cells * 16;
  if (total <= 0 || kv_heads <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((total + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, kv4_to_int8_kernel, *src, *dst, total, kv_heads);
  attn_check_launch("kv4_to_int8");
}

void kv8_rotate_rows(float* rows, int64_t n, cudaStream_t stream) {
  rotate(rows, n, stream);
}

void kv8_rotate_rows_bf16(uint16_t* rows, int64_t n, cudaStream_t stream) {
  rotate(reinterpret_cast<Bf16Bits*>(rows), n, stream);
}

}  // namespace trevik::kernels
