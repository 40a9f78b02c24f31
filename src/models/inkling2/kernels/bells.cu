// The CPU-expert doorbells (rows and choices publications, the merge of the CPU results) and
// the weighted combine of expert outputs.
#include <stdexcept>

#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/route.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/sync.h"

namespace trevik::models::inkling2 {
namespace {

__device__ __forceinline__ uint32_t next_seq_dev(uint32_t s) {
  return s + 1 == 0 ? 1u : s + 1;
}
__device__ __forceinline__ void store_relaxed_system(uint32_t* p, uint32_t v) {
  *const_cast<volatile uint32_t*>(p) = v;
}

// Polls until *word == want (then an acquire-release fence; true) or the workers stopped
// (false); `stopped` is read again every 8th poll, each failed poll sleeps 100 ns.
__device__ bool wait_word(const CpuBell* bell, const uint32_t* word, uint32_t want) {
  for (unsigned poll = 0;; ++poll) {
    if (kernels::load_acquire_system(word) == want) {
      __threadfence_system();
      return true;
    }
    if (poll % 8 == 7 && kernels::load_acquire_system(&bell->stopped) != 0) return false;
    __nanosleep(100);
  }
}

__global__ void __launch_bounds__(256) moe_cpu_rows_kernel(const float* src, int rows, int layer,
                                                           float* mapped, CpuBell* bell, uint32_t* counters) {
  __shared__ uint32_t publish;
  if (threadIdx.x == 0) {
    const uint32_t stopped = kernels::load_acquire_system(&bell->stopped);
    const uint32_t ack = kernels::load_acquire_system(&bell->rows_ack);
    const uint32_t prev = counters[1], seq = next_seq_dev(prev);
    counters[1] = seq;
    uint32_t go = 0;
    if (stopped == 0) {
      if (prev == 0 || ack == prev || wait_word(bell, &bell->rows_ack, prev)) go = seq;
    }
    if (go) store_relaxed_system(&bell->rows_doorbell, static_cast<uint32_t>(rows) << 16 | layer << 8 | 1u);
    publish = go;
  }
  __syncthreads();
  if (!publish) return;
  const int64_t units = static_cast<int64_t>(rows) * kHidden / 4;
  for (int64_t u = threadIdx.x; u < units; u += blockDim.x)
    reinterpret_cast<float4*>(mapped)[u] = reinterpret_cast<const float4*>(src)[u];
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) kernels::store_release_system(&bell->rows_seq, publish);
}

__global__ void __launch_bounds__(256)
    moe_cpu_ring_kernel(const int32_t* ids, int rows, int k, const uint64_t* slots, int layer,
                        int32_t* mapped, CpuBell* bell, uint32_t* counters) {
  __shared__ uint32_t mask[10];
  __shared__ uint32_t seq;
  if (threadIdx.x < 10) mask[threadIdx.x] = 0;
  __syncthreads();
  for (int i = threadIdx.x; i < rows * k; i += blockDim.x) {
    const int e = ids[i], r = i / k;
    if (e < 0 || e >= kExperts || slots[e] == 0) atomicOr(&mask[r / 32], 1u << (r % 32));
  }
  __syncthreads();
  bool any = false;
  for (int w = 0; w < 10; ++w) any = any || mask[w] != 0;
  if (!any) return;
  if (threadIdx.x == 0) {
    const uint32_t s = next_seq_dev(counters[0]);
    counters[0] = s;
    seq = kernels::load_acquire_system(&bell->stopped) != 0 ? 0u : s;
  }
  __syncthreads();
  if (seq == 0) return;
  for (int i = threadIdx.x; i < rows * k; i += blockDim.x) mapped[i] = ids[i];
  if (threadIdx.x == 0) {
    store_relaxed_system(&bell->ring_seq, seq);
    store_relaxed_system(&bell->ring_rows_seq, counters[1]);
  }
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0)
    kernels::store_release_system(&bell->ring_doorbell, static_cast<uint32_t>(rows) << 16 | layer << 8 | 1u);
}

__global__ void __launch_bounds__(256)
    moe_cpu_merge_kernel(const int32_t* ids, int k, const uint64_t* slots, const float* cpu_out,
                         float* expert_rows, uint32_t* heat, const CpuBell* bell, const uint32_t* counters) {
  __shared__ bool go;
  const int p = blockIdx.x, e = ids[p];
  if (e >= 0 && e < kExperts && slots[e] != 0) return;
  if (threadIdx.x == 0) go = !bell || wait_word(bell, &bell->done_seq, counters[0]);
  __syncthreads();
  if (!go) return;
  const float* src = cpu_out + static_cast<int64_t>(p) * kHidden;
  float* dst = expert_rows + static_cast<int64_t>(p) * kHidden;
  for (int c = threadIdx.x; c < kHidden; c += blockDim.x) dst[c] = __ldcv(src + c);
  if (threadIdx.x == 0 && heat && e >= 0 && e < kExperts) atomicAdd(&heat[e], 1u);
  (void)k;
}

__global__ void __launch_bounds__(256)
    moe_combine_kernel(const float* eo, const float* w, int k, float* out, const int32_t* ids) {
  const int c = blockIdx.x * 256 + threadIdx.x, r = blockIdx.y;
  if (c >= kHidden) return;
  float acc = 0.0f;
  for (int j = 0; j < k; ++j) {
    const int64_t p = static_cast<int64_t>(r) * k + j;
    if (ids && ids[p] < 0) continue;
    acc = fmaf(w[p], eo[p * kHidden + c], acc);
  }
  out[static_cast<int64_t>(r) * kHidden + c] = acc;
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

}  // namespace

void moe_cpu_rows(const float* rows_src, int rows, int layer, float* mapped_rows, CpuBell* bell,
                  uint32_t* counters, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > kWindowRows || layer < 0 || layer > 255)
    throw std::runtime_error("inkling2 moe_cpu_rows: rows or layer");
  kernels::launch(shape_of(dim3(1), dim3(256), stream), moe_cpu_rows_kernel, rows_src, rows, layer,
                  mapped_rows, bell, counters);
  check_launch("moe_cpu_rows");
}

void moe_cpu_ring(const int32_t* ids, int rows, int k, const uint64_t* slot_words, int layer,
                  int32_t* mapped_ids, CpuBell* bell, uint32_t* counters, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > kWindowRows || k <= 0 || static_cast<int64_t>(rows) * k > kMaxPairs || layer < 0 || layer > 255)
    throw std::runtime_error("inkling2 moe_cpu_ring: rows, pairs or layer");
  kernels::launch(shape_of(dim3(1), dim3(256), stream), moe_cpu_ring_kernel, ids, rows, k, slot_words, layer,
                  mapped_ids, bell, counters);
  check_launch("moe_cpu_ring");
}

void moe_cpu_merge(const int32_t* ids, int rows, int k, const uint64_t* slot_words, const float* mapped_out,
                   float* expert_rows, uint32_t* heat, cudaStream_t stream, CpuBell* bell,
                   const uint32_t* counters) {
  if (rows <= 0 || k <= 0) return;
  if (bell && !counters) throw std::runtime_error("inkling2 moe_cpu_merge: counters");
  kernels::launch(shape_of(dim3(rows * k), dim3(256), stream), moe_cpu_merge_kernel, ids, k, slot_words,
                  mapped_out, expert_rows, heat, static_cast<const CpuBell*>(bell), counters);
  check_launch("moe_cpu_merge");
}

void moe_combine(const float* expert_out, const float* weights, int rows, int k, float* out,
                 cudaStream_t stream, const int32_t* ids) {
  if (rows <= 0) return;
  kernels::launch(shape_of(dim3(9, rows), dim3(256), stream), moe_combine_kernel, expert_out, weights, k, out,
                  ids);
  check_launch("moe_combine");
}

}  // namespace trevik::models::inkling2
