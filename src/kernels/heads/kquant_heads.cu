// Exact and proxy LM heads over Q6_K, Q5_K and Q8_0 rows.
#include <cuda_fp16.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "kernels/heads/kquant_heads.h"
#include "platform/device_caches.h"
#include "platform/log.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/proxy2.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {
namespace {

constexpr int kQ8_0 = 8, kQ5_K = 13, kQ6_K = 14;
constexpr int kProxyWidth = 2560;
constexpr int kPairs = kProxyWidth / 64;  // 40 group pairs per row
constexpr int kGroups = kProxyWidth / 32;

using block_dot_detail::half_bits_to_float;
using block_dot_detail::ld16;

// ---- exact block products -----------------------------------------------------------------

// The exact logit of one row for N columns: lane l takes units l, l + 32, ... of the row; the warp
// sums by butterfly. `cols[c]` is column c's first Q8_1 block.
template <int T, int N>
__device__ __forceinline__ void row_logits(const uint8_t* row, int n_in, const block_q8_1* const* cols, int lane,
                                           float (&out)[N]) {
  constexpr int bv = block_values(T), units = block_units(T), bytes = block_bytes_of(T);
  const int total = n_in / bv * units;
  float acc[N];
  for (int c = 0; c < N; ++c) acc[c] = 0.f;
  for (int u = lane; u < total; u += 32) {
    const int b = u / units;
    const block_q8_1* at[N];
    for (int c = 0; c < N; ++c) at[c] = cols[c] + b * (bv / 32);
    unit_dot<T, N>(row + static_cast<long long>(b) * bytes, u % units, at, acc, nullptr);
  }
  for (int c = 0; c < N; ++c) {
    float v = acc[c];
    for (int o = 16; o >= 1; o /= 2) v += __shfl_xor_sync(0xffffffffu, v, o);
    out[c] = v;
  }
}

__device__ __forceinline__ void stage_q81(const uint8_t* x, int blocks, block_q8_1* sh) {
  const uint32_t* src = reinterpret_cast<const uint32_t*>(x);
  uint32_t* dst = reinterpret_cast<uint32_t*>(sh);
  for (int i = threadIdx.x; i < blocks * 9; i += blockDim.x) dst[i] = src[i];
}

template <int T>
constexpr long long row_bytes(int n_in) {
  return static_cast<long long>(n_in) / block_values(T) * block_bytes_of(T);
}

// Every row's exact logit: one warp per row, rows grid-stride.
template <int T, int N>
__global__ void __launch_bounds__(256)
    kquant_head_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out) {
  block_q8_1* xs = dynamic_smem<block_q8_1>();
  const int per_col = n_in / 32;
  stage_q81(x, per_col * N, xs);
  __syncthreads();
  const block_q8_1* cols[N];
  for (int c = 0; c < N; ++c) cols[c] = xs + c * per_col;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  for (long long r = static_cast<long long>(blockIdx.x) * 8 + warp; r < n_out; r += static_cast<long long>(gridDim.x) * 8) {
    float out[N];
    row_logits<T, N>(rows + r * row_bytes<T>(n_in), n_in, cols, lane, out);
    if (lane == 0)
      for (int c = 0; c < N; ++c) logits[static_cast<long long>(c) * n_out + r] = out[c];
  }
}

// ---- group decoders of the proxy packers --------------------------------------------------

// The 32 values of group g (0..79) of a row of 2560 values.
template <int T>
__device__ __forceinline__ void decode_group(const uint8_t* row, int g, float (&v)[32]) {
  if constexpr (T == kQ8_0) {
    const uint8_t* blk = row + 34 * g;
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int j = 0; j < 32; ++j) v[j] = d * static_cast<float>(static_cast<int8_t>(blk[2 + j]));
  } else if constexpr (T == kQ6_K) {
    const uint8_t* blk = row + 210 * (g / 8);
    const int s = g % 8, h = s / 4, t = s % 4;
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 208)));
    const uint8_t* ql = blk + 64 * h + (t & 1) * 32;
    const uint8_t* qh = blk + 128 + 32 * h;
    for (int l = 0; l < 32; ++l) {
      const int lo = (ql[l] >> (4 * (t >> 1))) & 15;
      const int hi = (qh[l] >> (2 * t)) & 3;
      const int sc = static_cast<int8_t>(blk[192 + 8 * h + 2 * t + l / 16]);
      v[l] = d * static_cast<float>(sc) * static_cast<float>((lo | hi << 4) - 32);
    }
  } else {  // Q5_K
    const uint8_t* blk = row + 176 * (g / 8);
    const int s = g % 8, j = s / 2, half = s % 2;
    int sc = 0, m = 0;
    block_dot_detail::k4_scale_min(blk + 4, s, sc, m);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    const float dmin = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 2)));
    const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(m);
    for (int l = 0; l < 32; ++l) {
      const int q = ((blk[48 + 32 * j + l] >> (4 * half)) & 15) + (((blk[16 + l] >> (2 * j + half)) & 1) << 4);
      v[l] = d1 * static_cast<float>(q) - m1;
    }
  }
}

template <int T>
__global__ void proxy_pack_kernel(const uint8_t* rows, long long first, long long count, uint8_t* proxy,
                                  long long panels, const int32_t* map) {
  const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= count * kGroups) return;
  const long long r = first + t / kGroups;
  const int g = static_cast<int>(t % kGroups);
  const long long head_row = map ? map[r] : r;
  float v[32];
  decode_group<T>(rows + head_row * row_bytes<T>(kProxyWidth), g, v);
  uint32_t words[2];
  const float scale = proxy2::quantize_group(v, words);
  proxy2::store_group(proxy, panels, kPairs, r / 32, static_cast<int>(r % 32), g, words, scale);
}

// ---- proxy score and final ----------------------------------------------------------------

__global__ void __launch_bounds__(128)
    proxy_score_kernel(const uint8_t* codes, const uint8_t* scales, const uint8_t* x, long long R,
                       const int32_t* map, float* cand, float* stats) {
  __shared__ int8_t sh[kProxyWidth];
  __shared__ float d[kGroups], dsum[kGroups];
  __shared__ float part[4][32];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const long long panel = blockIdx.x, row = panel * 32 + lane;
  constexpr int per_warp = kPairs / 4;
  uint32_t w[per_warp][4];
  float s[per_warp][2];
  for (int i = 0; i < per_warp; ++i) {
    const long long tile = panel * kPairs + warp * per_warp + i;
    const uint32_t* c = reinterpret_cast<const uint32_t*>(codes + tile * 512 + lane * 16);
    for (int k = 0; k < 4; ++k) w[i][k] = __ldcs(c + k);
    const uint16_t* sc = reinterpret_cast<const uint16_t*>(scales + tile * 128 + lane * 4);
    s[i][0] = half_bits_to_float(__ldcs(sc));
    s[i][1] = half_bits_to_float(__ldcs(sc + 1));
  }
  const bool chosen = row < R && (map == nullptr || map[row] >= 0);
  grid_dependency_wait();
  for (int b = threadIdx.x; b < kGroups; b += blockDim.x) {
    const uint8_t* blk = x + 36 * b;
    const float db = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      sh[32 * b + j] = static_cast<int8_t>(blk[4 + j]);
      sum += static_cast<int8_t>(blk[4 + j]);
    }
    d[b] = db;
    dsum[b] = db * static_cast<float>(sum);
  }
  __syncthreads();
  float acc = 0.f;
  for (int i = 0; i < per_warp; ++i)
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * (warp * per_warp + i) + h;
      int dot = 0;
      for (int k = 0; k < 32; ++k)
        dot += static_cast<int>((w[i][2 * h + k / 16] >> proxy2::code_shift(k % 16)) & 3u) * sh[32 * g + k];
      acc += s[i][h] * (d[g] * static_cast<float>(dot) - 1.5f * dsum[g]);
    }
  part[warp][lane] = acc;
  __syncthreads();
  if (warp == 0) {
    float score = ((part[0][lane] + part[1][lane]) + part[2][lane]) + part[3][lane];
    if (!chosen) score = -INFINITY;
    proxy2::panel_select(score, lane, static_cast<int>(panel * 32), cand + panel * 8, stats + panel * 2);
  }
  launch_dependents();
}

template <int T, bool ThroughMap>
__global__ void __launch_bounds__(512)
    proxy_final_kernel(const uint8_t* rows, const uint8_t* x, long long panels, const int32_t* map,
                       const float* cand, const float* stats, int32_t* out_id, float* out_prob) {
  __shared__ block_q8_1 xe[kGroups];
  __shared__ proxy2::CollectShared sh;
  __shared__ float exact[64];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  grid_dependency_wait();
  stage_q81(x, kGroups, xe);
  int n = 0;
  const float M = proxy2::collect(cand, panels * 4, sh, n);
  auto id_of = [&](long long r) { return map ? max(map[r], 0) : static_cast<int32_t>(r); };
  if (M == -INFINITY) {
    if (threadIdx.x == 0) {
      *out_id = map ? max(map[0], 0) : 0;
      *out_prob = 1.f;
    }
    return;
  }
  if (threadIdx.x == 0)  // candidates in row order
    for (int i = 1; i < n; ++i)
      for (int j = i; j > 0 && static_cast<uint32_t>(sh.keys[j - 1]) > static_cast<uint32_t>(sh.keys[j]); --j) {
        const unsigned long long t = sh.keys[j];
        sh.keys[j] = sh.keys[j - 1];
        sh.keys[j - 1] = t;
      }
  __syncthreads();
  const block_q8_1* cols[1] = {xe};
  for (int c = warp; c < n; c += 16) {
    const long long r = static_cast<int32_t>(sh.keys[c] & 0xffffffffu);
    const long long head_row = ThroughMap ? map[r] : r;
    float out[1];
    row_logits<T, 1>(rows + head_row * row_bytes<T>(kProxyWidth), kProxyWidth, cols, lane, out);
    if (lane == 0) exact[c] = out[0];
  }
  __syncthreads();
  if (threadIdx.x != 0) return;
  int win = 0;
  for (int c = 1; c < n; ++c) {
    const uint32_t row = static_cast<uint32_t>(sh.keys[c]), wrow = static_cast<uint32_t>(sh.keys[win]);
    if (exact[c] > exact[win] || (exact[c] == exact[win] && row < wrow)) win = c;
  }
  const float xs = exact[win];
  float Z = 0.f;
  for (long long p = 0; p < panels; ++p)
    if (stats[2 * p + 1] > 0.f) Z += stats[2 * p + 1] * expf(stats[2 * p] - xs);
  for (int c = 0; c < n; ++c) {
    const long long i = static_cast<long long>(sh.keys[c] >> 32);
    Z += expf(exact[c] - xs) - expf(cand[2 * i] - xs);
  }
  Z = fmaxf(Z, 1.f);  // the winner is always among the kept candidates
  *out_id = id_of(static_cast<int32_t>(sh.keys[win] & 0xffffffffu));
  *out_prob = Z > 0.f ? 1.f / Z : 1.f;
}

// ---- Q5_K top-1 and mask ------------------------------------------------------------------

constexpr int kTop1Blocks = 4096;

struct Best {
  float m;
  int row;
  float s;
};
__device__ __forceinline__ Best merge_best(Best a, Best b) {
  if (b.m == -INFINITY) return a;
  if (a.m == -INFINITY) return b;
  Best o;
  o.m = fmaxf(a.m, b.m);
  o.row = (a.m > b.m || (a.m == b.m && a.row < b.row)) ? a.row : b.row;
  o.s = a.s * expf(a.m - o.m) + b.s * expf(b.m - o.m);
  return o;
}

__global__ void __launch_bounds__(256)
    q5k_head_top1_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out,
                         const int32_t* map, int32_t* out_id, float* out_prob, uint8_t* scratch) {
  block_q8_1* xs = dynamic_smem<block_q8_1>();
  __shared__ Best wt[8];
  __shared__ int last;
  grid_dependency_wait();
  stage_q81(x, n_in / 32, xs);
  __syncthreads();
  const block_q8_1* cols[1] = {xs};
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  Best b{-INFINITY, 0x7fffffff, 0.f};
  for (long long r = static_cast<long long>(blockIdx.x) * 8 + warp; r < n_out; r += static_cast<long long>(gridDim.x) * 8) {
    float out[1];
    row_logits<kQ5_K, 1>(rows + r * row_bytes<kQ5_K>(n_in), n_in, cols, lane, out);
    const float v = (map && map[r] < 0) ? -INFINITY : out[0];
    if (lane == 0) logits[r] = v;
    b = merge_best(b, Best{v, static_cast<int>(r), 1.f});
  }
  if (lane == 0) wt[warp] = b;
  __syncthreads();
  auto* triples = reinterpret_cast<Best*>(scratch);
  auto* done = reinterpret_cast<unsigned*>(scratch + 49152);
  if (threadIdx.x == 0) {
    Best m = wt[0];
    for (int w = 1; w < 8; ++w) m = merge_best(m, wt[w]);
    triples[blockIdx.x] = m;
    __threadfence();
    last = atomicAdd(done, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last || threadIdx.x != 0) return;
  __threadfence();
  Best m{-INFINITY, 0x7fffffff, 0.f};
  for (unsigned i = 0; i < gridDim.x; ++i) {
    const volatile Best* t = triples + i;
    m = merge_best(m, Best{t->m, t->row, t->s});
  }
  const int row = m.row < n_out ? m.row : 0;
  *out_id = map ? max(map[row], 0) : row;
  // No row can win (every row excluded): probability 1 rather than 1 / 0.
  *out_prob = m.s > 0.f ? 1.f / m.s : 1.f;
  *done = 0;
}

__global__ void mask_unmapped_kernel(float* logits, const int32_t* map, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n && map[i] < 0) logits[i] = -INFINITY;
}

// ---- Q8_0 rows and Q4_0 copy --------------------------------------------------------------

__global__ void __launch_bounds__(256)
    q80_rows_kernel(const uint8_t* rows, const int32_t* list, const uint8_t* x, float* out, int count) {
  __shared__ block_q8_1 xs[kGroups];
  grid_dependency_wait();
  stage_q81(x, kGroups, xs);
  __syncthreads();
  const block_q8_1* cols[1] = {xs};
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int e = blockIdx.x * 8 + warp;
  if (e >= count) return;
  const long long r = max(list[e], 0);
  float v[1];
  row_logits<kQ8_0, 1>(rows + r * row_bytes<kQ8_0>(kProxyWidth), kProxyWidth, cols, lane, v);
  if (lane == 0) out[e] = v[0];
}

__global__ void q80_to_q40_kernel(const uint8_t* q80, uint8_t* q40, long long count) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const uint8_t* src = q80 + 34 * i;
  const float d = half_bits_to_float(static_cast<uint16_t>(ld16(src)));
  float v[32], amax = 0.f, m = 0.f;
  for (int j = 0; j < 32; ++j) {
    v[j] = d * static_cast<float>(static_cast<int8_t>(src[2 + j]));
    if (amax < fabsf(v[j])) {
      amax = fabsf(v[j]);
      m = v[j];
    }
  }
  const float d4 = m / -8.f;
  const float id = d4 != 0.f ? 1.f / d4 : 0.f;
  uint8_t* dst = q40 + 18 * i;
  const __half hd = __float2half(d4);
  const uint16_t hb = __half_as_ushort(hd);
  dst[0] = static_cast<uint8_t>(hb & 0xff);
  dst[1] = static_cast<uint8_t>(hb >> 8);
  for (int j = 0; j < 16; ++j) {
    const int a = min(15, static_cast<int>(static_cast<int8_t>(v[j] * id + 8.5f)));
    const int b = min(15, static_cast<int>(static_cast<int8_t>(v[j + 16] * id + 8.5f)));
    dst[2 + j] = static_cast<uint8_t>(a | b << 4);
  }
}

// ---- host side ----------------------------------------------------------------------------

[[noreturn]] void fail() { std::exit(1); }

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

// SMs x occupancy of a kernel on the current device, cached per (kernel, device, shared memory).
std::mutex g_mutex;
std::map<std::tuple<const void*, int, size_t>, int> g_blocks;

void forget_blocks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_blocks.clear();
}

int resident_blocks(const void* kernel, int threads, size_t smem, const char* name) {
  static const bool registered = platform::register_device_cache(&forget_blocks);
  (void)registered;
  int dev = 0;
  cudaGetDevice(&dev);
  if (dev < 0 || dev > 63) {
    platform::log_error("trevik", "%s: device %d out of range", name, dev);
    std::abort();
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_blocks.find({kernel, dev, smem});
  if (it != g_blocks.end()) return it->second;
  int sms = 0, occ = 0;
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&occ, kernel, threads, smem);
  const int n = std::max(1, sms) * std::max(1, occ);
  g_blocks[{kernel, dev, smem}] = n;
  return n;
}

template <int T, int... N>
void launch_head(int ncols, const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out,
                 cudaStream_t stream, const char* name, std::integer_sequence<int, N...>) {
  auto one = [&](auto kernel, int cols) {
    const size_t smem = static_cast<size_t>(n_in) / 32 * cols * sizeof(block_q8_1);
    const int grid = std::min((n_out + 7) / 8, resident_blocks(reinterpret_cast<const void*>(kernel), 256, smem, name));
    LaunchShape shape;
    shape.grid = dim3(static_cast<unsigned>(grid));
    shape.block = dim3(256);
    shape.smem = smem;
    shape.stream = stream;
    launch(shape, kernel, rows, x, logits, n_in, n_out);
  };
  ((ncols == N + 1 ? one(&kquant_head_kernel<T, N + 1>, N + 1) : void()), ...);
}

template <int T>
void pack(const char* name, const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
          cudaStream_t stream, const int32_t* map) {
  if (count <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count * kGroups + 127) / 128));
  shape.block = dim3(128);
  shape.stream = stream;
  launch(shape, &proxy_pack_kernel<T>, static_cast<const uint8_t*>(rows), static_cast<long long>(first),
         static_cast<long long>(count), static_cast<uint8_t*>(proxy), static_cast<long long>((sized_rows + 31) / 32),
         map);
  check(name);
}

template <int T>
bool top1(const char* name, const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
          const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream, bool through_map) {
  if (R <= 0 || sized_rows < R || proxy == nullptr || rows == nullptr || x == nullptr || out_id == nullptr ||
      out_prob == nullptr || scratch == nullptr || (through_map && map == nullptr))
    return false;
  const long long panels = (R + 31) / 32, sized_panels = (sized_rows + 31) / 32;
  const auto* codes = static_cast<const uint8_t*>(proxy);
  const uint8_t* scales = codes + sized_panels * kPairs * 512;
  auto* cand = static_cast<float*>(scratch);
  float* stats = cand + panels * 8;
  const auto* xa = static_cast<const uint8_t*>(x);
  launch_dependent(dim3(static_cast<unsigned>(panels)), dim3(128), 0, stream, &proxy_score_kernel, codes, scales, xa,
                   static_cast<long long>(R), map, cand, stats);
  const auto* r = static_cast<const uint8_t*>(rows);
  if (through_map)
    launch_dependent(dim3(1), dim3(512), 0, stream, &proxy_final_kernel<T, true>, r, xa, panels, map,
                     static_cast<const float*>(cand), static_cast<const float*>(stats), out_id, out_prob);
  else
    launch_dependent(dim3(1), dim3(512), 0, stream, &proxy_final_kernel<T, false>, r, xa, panels, map,
                     static_cast<const float*>(cand), static_cast<const float*>(stats), out_id, out_prob);
  check(name);
  return true;
}

}  // namespace

size_t q5k_proxy_bytes(int64_t rows) { return rows > 0 ? static_cast<size_t>((rows + 31) / 32) * 25600 : 0; }
size_t q5k_proxy_aux_bytes(int64_t rows) { return rows > 0 ? static_cast<size_t>((rows + 31) / 32) * 40 : 0; }
bool q5k_proxy_width_ok(int n_in) { return n_in == kProxyWidth; }

bool q6k_head_supported(int n_in, int ncols) { return n_in == 2560 && ncols >= 1 && ncols <= 8; }

void q6k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream) {
  if (!q6k_head_supported(n_in, ncols) || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr) {
    platform::log_error("trevik", "q6k_head_mmvq: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  launch_head<kQ6_K>(ncols, static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out,
                     stream, "q6k_head", std::make_integer_sequence<int, 8>{});
  check("q6k_head_mmvq");
}

void q6k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map) {
  pack<kQ6_K>("q6k_proxy_pack", rows, first, count, proxy, sized_rows, stream, map);
}

bool q6k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map) {
  return top1<kQ6_K>("q6k_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream,
                     rows_through_map);
}

bool q5k_head_supported(int n_in, int ncols) {
  return n_in > 0 && n_in % 256 == 0 && n_in <= 16639 && ncols >= 1 && ncols <= 8 &&
         static_cast<long long>(n_in) / 32 * ncols * 96 <= 98304;
}
size_t q5k_top1_scratch_bytes() { return 49408; }

void q5k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream) {
  if (!q5k_head_supported(n_in, ncols) || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr) {
    platform::log_error("trevik", "q5k_head_mmvq: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  launch_head<kQ5_K>(ncols, static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out,
                     stream, "q5k_head", std::make_integer_sequence<int, 8>{});
  check("q5k_head_mmvq");
}

bool q5k_head_top1(const void* rows, const void* x, float* logits, int n_in, int n_out, const int32_t* map,
                   int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream) {
  if (n_in != 2560 || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr || out_id == nullptr ||
      out_prob == nullptr || scratch == nullptr)
    return false;
  const size_t smem = static_cast<size_t>(n_in) / 32 * sizeof(block_q8_1);
  const int grid = std::min((n_out + 7) / 8, std::min(resident_blocks(reinterpret_cast<const void*>(&q5k_head_top1_kernel),
                                                                      256, smem, "q5k_head_top1"),
                                                      kTop1Blocks));
  launch_dependent(dim3(static_cast<unsigned>(grid)), dim3(256), smem, stream, &q5k_head_top1_kernel,
                   static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out, map, out_id,
                   out_prob, static_cast<uint8_t*>(scratch));
  check("q5k_head_top1");
  return true;
}

void q5k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream) {
  pack<kQ5_K>("q5k_proxy_pack", rows, first, count, proxy, sized_rows, stream, nullptr);
}

bool q5k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream) {
  return top1<kQ5_K>("q5k_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream, false);
}

void q5k_mask_unmapped(float* logits, const int32_t* map, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, &mask_unmapped_kernel, logits, map, static_cast<long long>(n));
  check("q5k_mask_unmapped");
}

void q80_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map) {
  pack<kQ8_0>("q80_proxy_pack", rows, first, count, proxy, sized_rows, stream, map);
}

bool q80_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map) {
  return top1<kQ8_0>("q80_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream,
                     rows_through_map);
}

void q80_mmvq_rows(const void* rows, const int32_t* list, const void* x, float* out, int n_in, int count,
                   cudaStream_t stream) {
  if (n_in != kProxyWidth || count <= 0 || rows == nullptr || list == nullptr || x == nullptr || out == nullptr) {
    platform::log_error("trevik", "q80_mmvq_rows: unsupported shape (n_in %d, n_out %d)", n_in, count);
    fail();
  }
  launch_dependent(dim3(static_cast<unsigned>((count + 7) / 8)), dim3(256), 0, stream, &q80_rows_kernel,
                   static_cast<const uint8_t*>(rows), list, static_cast<const uint8_t*>(x), out, count);
  check("q80_mmvq_rows");
}

void q80_to_q40(const void* q80, void* q40, int64_t count, cudaStream_t stream) {
  if (count <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, &q80_to_q40_kernel, static_cast<const uint8_t*>(q80), static_cast<uint8_t*>(q40),
         static_cast<long long>(count));
}

}  // namespace trevik::kernels
