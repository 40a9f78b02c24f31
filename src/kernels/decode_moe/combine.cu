// The expert combine kernels and their launchers.
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/dec_moe_internal.h"

namespace trevik::kernels {
namespace {

__device__ __forceinline__ bool holds_sentinel(const float4& v) {
  return __float_as_uint(v.x) == kDmPeerSentinel || __float_as_uint(v.y) == kDmPeerSentinel ||
         __float_as_uint(v.z) == kDmPeerSentinel || __float_as_uint(v.w) == kDmPeerSentinel;
}

__device__ __forceinline__ float4 plus_zero(float4 v) {
  return float4{0.0f + v.x, 0.0f + v.y, 0.0f + v.z, 0.0f + v.w};
}

// A fresh 16-byte read of rows that the peer card or the CPU pool writes (never a cached copy):
// a polled row is its own flag (the sentinel until the peer's values land), so its words need no
// ordering, only a new read each time.
__device__ __forceinline__ float4 load4_volatile(const float* p) { return __ldcv(reinterpret_cast<const float4*>(p)); }

void check_launch(cudaError_t launched) {
  const cudaError_t e = launched != cudaSuccess ? launched : cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(cudaGetErrorString(e));
}

bool span_ok(const void* p, uint64_t bytes) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  return a % 4 == 0 && a + bytes >= a;
}
bool disjoint(const void* a, uint64_t abytes, const void* b, uint64_t bbytes) {
  const uint64_t x = reinterpret_cast<uint64_t>(a), y = reinterpret_cast<uint64_t>(b);
  return x + abytes <= y || y + bbytes <= x;
}

}  // namespace

namespace moe {
__global__ void __launch_bounds__(256) combine(const float* rows, const float* weights, const float* addend,
                                               float* out, int64_t width, int64_t n) {
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (c >= width) return;
  const int64_t t = blockIdx.y;
  const float* r = rows + t * n * width + c;
  const float* w = weights + t * n;
  float acc = ftz_mul(r[0], w[0]);
  for (int64_t k = 1; k < n; ++k) acc = ftz_fma(r[k * width], w[k], acc);
  if (addend) acc = ftz_add(acc, addend[t * width + c]);
  out[t * width + c] = acc;
}
}  // namespace moe

__global__ void __launch_bounds__(256)
    dm_combine_kernel(const float* device_rows, const float* peer_rows, const float* cpu_rows, const DmPlan* plan,
                      const float* weights, const float* shared_row, const float* shared_gate, float* out,
                      int64_t width, int64_t n, const uint32_t* peer_word, const uint32_t* cpu_word, uint32_t seq) {
  __shared__ int32_t kinds[16];
  if (threadIdx.x == 0 && peer_word) {
    if (plan->n_peer >= 1) dm_poll_at_least(peer_word, seq, 100);
    if (plan->n_cpu >= 1 && cpu_word) dm_poll_at_least(cpu_word, seq, 100);
    __threadfence_system();
  }
  const int64_t t = blockIdx.y;
  if (threadIdx.x < n) kinds[threadIdx.x] = plan->kind[t * n + threadIdx.x];
  __syncthreads();
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (c >= width) return;
  float acc = 0.0f;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t at = (t * n + k) * width + c;
    const int kind = kinds[k];
    const float v = kind >= 2 ? __ldcv(peer_rows + at) : kind < 0 ? __ldcv(cpu_rows + at) : 0.0f + device_rows[at];
    const float w = weights[t * n + k];
    acc = k == 0 ? ftz_mul(v, w) : ftz_fma(v, w, acc);
  }
  if (shared_row) {
    float add = shared_row[t * width + c];
    if (shared_gate) add = __fmul_rn(add, shared_gate[t]);
    acc = ftz_add(acc, add);
  }
  out[t * width + c] = acc;
}

template <int N, bool WaitPrior, bool PollPeers, bool GateCpu>
__global__ void __launch_bounds__(128)
    dm_combine4_kernel(const float* device_rows, float* peer_rows, const float* cpu_rows, const DmPlan* plan,
                       const float* weights, const float* shared_row, const float* shared_gate, float* out,
                       int64_t width, int64_t n, uint32_t seq, const uint32_t* peer_done_word,
                       const uint32_t* cpu_done_word, uint32_t* gate_word) {
  if constexpr (WaitPrior || GateCpu) launch_dependents();
  __shared__ int32_t kinds[N];
  const int64_t t = blockIdx.y;
  const int64_t c = (static_cast<int64_t>(blockIdx.x) * 128 + threadIdx.x) * 4;
  const int m = static_cast<int>(n < N ? n : N);
  if (static_cast<int>(threadIdx.x) < m) kinds[threadIdx.x] = plan->kind[t * n + threadIdx.x];
  float w[N];
  float4 v[N];
  float4 sh{0.0f, 0.0f, 0.0f, 0.0f};
  float gate = 1.0f;
  const bool in_range = c < width;
  if (in_range) {
    for (int k = 0; k < m; ++k) {
      w[k] = weights[t * n + k];
      v[k] = *reinterpret_cast<const float4*>(device_rows + (t * n + k) * width + c);
    }
    if (shared_row) {
      sh = *reinterpret_cast<const float4*>(shared_row + t * width + c);
      if (shared_gate) gate = shared_gate[t];
    }
  }
  __syncthreads();
  if (!in_range) return;
  for (int k = 0; k < m; ++k) {
    if (kinds[k] >= 0 && kinds[k] < 2) v[k] = plus_zero(v[k]);
    if (PollPeers && kinds[k] >= 2) v[k] = load4_volatile(peer_rows + (t * n + k) * width + c);
  }
  sh = float4{__fmul_rn(sh.x, gate), __fmul_rn(sh.y, gate), __fmul_rn(sh.z, gate), __fmul_rn(sh.w, gate)};
  if constexpr (WaitPrior) grid_dependency_wait();
  const bool leader = blockIdx.x == 0 && blockIdx.y == 0 && threadIdx.x == 0;
  int n_cpu = 0, n_peer = 0;
  if constexpr (GateCpu) {
    // Counts the routing kernel wrote before it rang, read once for their values.
    n_cpu = load_relaxed_system(&plan->n_cpu);
    n_peer = load_relaxed_system(&plan->n_peer);
    if (leader) {
      if (n_cpu >= 1) {
        store_release(gate_word, seq | 0x80000000u);
        dm_poll_at_least(cpu_done_word, seq, 64);
        __threadfence_system();
      }
      store_release(gate_word, n_cpu == 0 && n_peer >= 1 ? seq | 0x40000000u : seq);
    }
    if (n_cpu >= 1)
      while (load_acquire(gate_word) != seq) __nanosleep(32);
  }
  for (int k = 0; k < m; ++k) {
    const float* at = nullptr;
    if (kinds[k] < 0) at = cpu_rows;
    if (!PollPeers && kinds[k] >= 2) at = peer_rows;
    if (at) v[k] = load4_volatile(at + (t * n + k) * width + c);
  }
  if constexpr (PollPeers) {
    for (int k = 0; k < m; ++k) {
      if (kinds[k] < 2) continue;
      float* row = peer_rows + (t * n + k) * width + c;
      bool released = false, reread = false;
      unsigned polls = 0;
      while (holds_sentinel(v[k]) && !released) {
        if (++polls % 64 == 0) {
          if (load_acquire_system(peer_done_word) >= seq) {  // the peer's done word follows its rows
            __threadfence_system();
            released = true;
          } else {
            __nanosleep(32);
          }
        }
        v[k] = load4_volatile(row);
        reread = true;
      }
      if (reread)
        for (int j = k + 1; j < m; ++j)
          if (kinds[j] >= 2 && holds_sentinel(v[j])) v[j] = load4_volatile(peer_rows + (t * n + j) * width + c);
      // Re-armed for the next layer: the peer writes these words again, so the store is a relaxed
      // one (each word's own order of writes puts it after the peer's value it replaces).
      const float s = __uint_as_float(kDmPeerSentinel);
      store_relaxed_system(reinterpret_cast<float4*>(row), float4{s, s, s, s});
    }
    if (GateCpu && leader && n_cpu == 0 && n_peer >= 1) store_release(gate_word, seq);
  }
  float4 acc = {ftz_mul(v[0].x, w[0]), ftz_mul(v[0].y, w[0]), ftz_mul(v[0].z, w[0]), ftz_mul(v[0].w, w[0])};
  for (int k = 1; k < m; ++k) {
    acc.x = ftz_fma(v[k].x, w[k], acc.x);
    acc.y = ftz_fma(v[k].y, w[k], acc.y);
    acc.z = ftz_fma(v[k].z, w[k], acc.z);
    acc.w = ftz_fma(v[k].w, w[k], acc.w);
  }
  if (shared_row) acc = {ftz_add(acc.x, sh.x), ftz_add(acc.y, sh.y), ftz_add(acc.z, sh.z), ftz_add(acc.w, sh.w)};
  *reinterpret_cast<float4*>(out + t * width + c) = acc;
}

void native_moe_combine(const float* rows, const float* weights, const float* addend, float* out, int64_t width,
                        int64_t n, cudaStream_t stream) {
  if (!stream || width < 1 || width > 2147483647 || n < 1 || n > 15)
    throw std::invalid_argument("native MoE combine requires a stream, positive width and 1..15 experts");
  const uint64_t row_bytes = 4ull * static_cast<uint64_t>(width);
  const uint64_t rows_bytes = row_bytes * static_cast<uint64_t>(n), w_bytes = 4ull * static_cast<uint64_t>(n);
  const bool ok = rows && weights && out && span_ok(rows, rows_bytes) && span_ok(weights, w_bytes) &&
                  span_ok(out, row_bytes) && (!addend || span_ok(addend, row_bytes)) &&
                  disjoint(out, row_bytes, rows, rows_bytes) && disjoint(out, row_bytes, weights, w_bytes) &&
                  (!addend || disjoint(out, row_bytes, addend, row_bytes));
  if (!ok) throw std::invalid_argument("native MoE combine requires aligned spans and disjoint output");
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((width + 255) / 256), 1);
  shape.block = dim3(256);
  shape.stream = stream;
  check_launch(launch(shape, moe::combine, rows, weights, addend, out, width, n));
}

void native_moe_combine_multi(const float* rows, const float* weights, const float* addend, float* out,
                              int64_t width, int64_t n, int32_t tokens, cudaStream_t stream) {
  if (!stream || width <= 0 || n < 1 || n > 15 || tokens < 1)
    throw std::invalid_argument("native MoE combine (multi) requires a stream, width, 1..15 experts, tokens");
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((width + 255) / 256), static_cast<unsigned>(tokens));
  shape.block = dim3(256);
  shape.stream = stream;
  check_launch(launch(shape, moe::combine, rows, weights, addend, out, width, n));
}

void dec_moe_combine(const float* device_rows, const float* peer_rows, const float* cpu_rows, const DmPlan* plan,
                     const float* weights, const float* shared_row, float* out, int64_t width, int64_t n,
                     int32_t tokens, const uint32_t* peer_word, const uint32_t* cpu_word, uint32_t seq,
                     cudaStream_t stream, bool pdl, const uint32_t* peer_done_word, const uint32_t* cpu_done_word,
                     uint32_t* gate_word, const float* shared_gate) {
  if (!stream || width <= 0 || n < 1 || n > 15 || tokens < 1 ||
      (cpu_done_word && (pdl || !peer_done_word || !gate_word)))
    throw std::invalid_argument("dec_moe_combine requires a stream, width, 1..15 experts, tokens");
  LaunchShape shape;
  shape.stream = stream;
  if (peer_word || width % 4 != 0 || n > 10) {
    shape.grid = dim3(static_cast<unsigned>((width + 255) / 256), static_cast<unsigned>(tokens));
    shape.block = dim3(256);
    check_launch(launch(shape, dm_combine_kernel, device_rows, peer_rows, cpu_rows, plan, weights, shared_row,
                        shared_gate, out, width, n, peer_word, cpu_word, seq));
    return;
  }
  shape.grid = dim3(static_cast<unsigned>(((width >> 2) + 127) >> 7), static_cast<unsigned>(tokens));
  shape.block = dim3(128);
  shape.programmatic = pdl;
  float* peer = const_cast<float*>(peer_rows);  // the polling forms re-arm the rows they consumed
  if (cpu_done_word)
    check_launch(launch(shape, dm_combine4_kernel<10, false, true, true>, device_rows, peer, cpu_rows, plan, weights,
                        shared_row, shared_gate, out, width, n, seq, peer_done_word, cpu_done_word, gate_word));
  else if (pdl && peer_done_word)
    check_launch(launch(shape, dm_combine4_kernel<10, true, true, false>, device_rows, peer, cpu_rows, plan,
                        weights, shared_row, shared_gate, out, width, n, seq, peer_done_word,
                        static_cast<const uint32_t*>(nullptr), static_cast<uint32_t*>(nullptr)));
  else if (pdl)
    check_launch(launch(shape, dm_combine4_kernel<10, true, false, false>, device_rows, peer, cpu_rows, plan,
                        weights, shared_row, shared_gate, out, width, n, seq, static_cast<const uint32_t*>(nullptr),
                        static_cast<const uint32_t*>(nullptr), static_cast<uint32_t*>(nullptr)));
  else
    check_launch(launch(shape, dm_combine4_kernel<10, false, false, false>, device_rows, peer, cpu_rows, plan,
                        weights, shared_row, shared_gate, out, width, n, seq, static_cast<const uint32_t*>(nullptr),
                        static_cast<const uint32_t*>(nullptr), static_cast<uint32_t*>(nullptr)));
}

}  // namespace trevik::kernels
