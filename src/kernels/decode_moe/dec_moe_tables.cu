// Residency table writes of a peer card, its control-word clearing, the device waits for the
// CPU pool's and the peer's shares, and the mixer hand-off.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include <cstdlib>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/dec_moe_internal.h"
#include "platform/log.h"

namespace trevik::kernels {

void dm_check_launch(const char* op, cudaError_t launched) {
  if (!dm_launched(op, launched)) std::exit(1);
}

bool dm_launched(const char* op, cudaError_t launched) {
  const cudaError_t e = launched != cudaSuccess ? launched : cudaGetLastError();
  if (e == cudaSuccess) return true;
  platform::log_error("trevik", "%s: %s", op, cudaGetErrorString(e));
  return false;
}

namespace {
LaunchShape one_block(unsigned threads, cudaStream_t stream, unsigned blocks = 1) {
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(threads);
  shape.stream = stream;
  return shape;
}
}  // namespace

__global__ void __launch_bounds__(128) dm_table_put_kernel(DmTablePut put) {
  for (int i = static_cast<int>(threadIdx.x); i < put.count; i += 128) put.table[put.index[i]] = put.value[i];
}

__global__ void __launch_bounds__(256) dm_zero_words_kernel(uint32_t* words, int n) {
  if (static_cast<int>(threadIdx.x) < n) words[threadIdx.x] = 0;
}

bool dec_moe_table_put(const DmTablePut& put, cudaStream_t stream) {
  if (put.count <= 0) return true;
  return dm_launched("dec_moe_table_put", launch(one_block(128, stream), dm_table_put_kernel, put));
}

bool dec_moe_zero_words(uint32_t* words, int n, cudaStream_t stream) {
  if (n < 1) return true;
  if (n > 256) return false;
  return dm_launched("dec_moe_zero_words", launch(one_block(256, stream), dm_zero_words_kernel, words, n));
}

bool dec_moe_table_load(cudaStream_t stream) {
  DmTablePut none{};
  if (!dm_launched("dec_moe_table_load", launch(one_block(128, stream), dm_table_put_kernel, none))) return false;
  return dm_launched("dec_moe_table_load",
                     launch(one_block(256, stream), dm_zero_words_kernel, static_cast<uint32_t*>(nullptr), 0));
}

namespace {
__device__ __forceinline__ uint64_t after(uint64_t t, uint64_t from) { return (t > from ? t : from) - from; }
}  // namespace

__global__ void dm_wait_kernel(const DmPlan* plan, const uint32_t* peer_done, const uint32_t* cpu_done,
                               uint32_t target, DmWaitStats* stats, int layer, int flags) {
  if (flags & 1) launch_dependents();
  // The counts come from the routing kernel before it rang: read once, for their values only
  // (the rows they count are ordered by the done words below).
  const int n_peer = load_relaxed_system(&plan->n_peer);
  const int n_cpu = load_relaxed_system(&plan->n_cpu);
  if (!stats) {
    if (n_peer >= 1 && !(flags & 2)) dm_poll_at_least(peer_done, target, 100);
    if (n_cpu >= 1) dm_poll_at_least(cpu_done, target, 100);
    __threadfence_system();
    grid_dependency_wait();
    return;
  }
  uint64_t* w = stats->w;
  w[1] = global_timer_ns();
  bool peer_seen = n_peer == 0, cpu_seen = n_cpu == 0;
  // Done words written after the rows they cover: acquire polls, as dm_poll_at_least.
  while (!peer_seen || !cpu_seen) {
    if (!peer_seen && load_acquire_system(peer_done) >= target) {
      peer_seen = true;
      w[2] = global_timer_ns();
    }
    if (!cpu_seen && load_acquire_system(cpu_done) >= target) {
      cpu_seen = true;
      w[4] = global_timer_ns();
    }
    if (!peer_seen || !cpu_seen) __nanosleep(32);
  }
  __threadfence_system();
  w[3] = global_timer_ns();
  grid_dependency_wait();
  const uint64_t bell = w[0], start = w[1];
  const uint64_t peer = n_peer >= 1 ? w[2] : bell;
  const uint64_t end = n_peer >= 1 || n_cpu >= 1 ? w[3] : start;
  const uint64_t cpu = w[4];
  const uint64_t wait = end - start;
  const uint64_t peer_late = n_peer > 0 && peer > start ? peer - start : 0;
  const uint64_t cpu_late = n_cpu >= 1 ? after(cpu, start) : 0;
  uint64_t* b = w + 8 + 8 * (n_peer < 15 ? n_peer : 15);
  b[0] += 1;
  b[1] += end > start;
  b[2] += wait;
  b[3] += after(peer, bell);
  b[4] += after(start, bell);
  b[5] += n_cpu > 0;
  b[6] += peer_late;
  b[7] += cpu_late;
  if (n_cpu >= 1) {
    uint64_t* h = w + 648 + 2 * (n_cpu < 7 ? n_cpu : 7);
    h[0] += 1;
    h[1] += after(cpu, bell);
  }
  if (layer >= 0 && layer < 64) {
    uint64_t* l = w + 136 + 8 * layer;
    l[0] += static_cast<uint64_t>(n_peer);
    l[1] += 1;
    l[2] += wait;
    l[3] += cpu_late;
    l[4] += peer_late;
    l[5] += after(start, bell);
    if (n_peer > 0) {
      l[6] += after(peer, bell);
      l[7] += 1;
    }
  }
}

void dec_moe_wait(const DmPlan* plan, const uint32_t* peer_done, const uint32_t* cpu_done, uint32_t target,
                  cudaStream_t stream, DmWaitStats* stats, int layer, bool dependents, bool skip_peer) {
  const int flags = (dependents ? 1 : 0) | (skip_peer ? 2 : 0);
  launch_dependent(dim3(1), dim3(1), 0, stream, dm_wait_kernel, plan, peer_done, cpu_done, target, stats, layer,
                   flags);
  dm_check_launch("dec_moe_wait", cudaSuccess);
}

__global__ void __launch_bounds__(256) dm_mix_publish_kernel(const uint4* q8_src, const uint4* rows_src,
                                                             uint4* q8_dst, uint4* rows_dst, int q8_pieces,
                                                             int row_pieces, uint32_t* doorbell, uint32_t value) {
  for (int i = static_cast<int>(threadIdx.x); i < q8_pieces; i += 256) q8_dst[i] = __ldg(q8_src + i);
  for (int i = static_cast<int>(threadIdx.x); i < row_pieces; i += 256) rows_dst[i] = __ldg(rows_src + i);
  __syncthreads();
  if (threadIdx.x == 0) {
    // The block's copies are behind the barrier; the fence and the release store publish them to
    // the peer, whose acquire poll of the doorbell then reads the rows.
    __threadfence_system();
    store_release_system(doorbell, value);
  }
}

__global__ void dm_mix_wait_kernel(const uint32_t* done, uint32_t target) {
  dm_poll_at_least(done, target, 100);
  __threadfence_system();
}

__global__ void __launch_bounds__(256) dm_mix_combine_kernel(const uint32_t* done, uint32_t target,
                                                             const float* src, float* dst, int n) {
  if (threadIdx.x == 0) dm_poll_at_least(done, target, 100);
  __syncthreads();
  __threadfence_system();
  const int stride = static_cast<int>(gridDim.x) * 256;
  for (int i = static_cast<int>(blockIdx.x * 256 + threadIdx.x); i < n; i += stride) dst[i] += __ldcv(src + i);
}

void dec_moe_mix_publish(const block_q8_1* q8_src, const float* rows_src, int tokens, int width,
                         block_q8_1* q8_dst, float* rows_dst, uint32_t* doorbell, uint32_t seq, bool with_rows,
                         cudaStream_t stream) {
  const int q8_pieces = tokens * (width / 32) * 36 / 16;
  const int row_pieces = with_rows ? tokens * width / 4 : 0;
  const uint32_t value = (with_rows ? kDmBellMixRows : 0u) | (static_cast<uint32_t>(tokens) << 16) | seq;
  dm_check_launch("dec_moe_mix_publish",
                  launch(one_block(256, stream), dm_mix_publish_kernel, reinterpret_cast<const uint4*>(q8_src),
                         reinterpret_cast<const uint4*>(rows_src), reinterpret_cast<uint4*>(q8_dst),
                         reinterpret_cast<uint4*>(rows_dst), q8_pieces, row_pieces, doorbell, value));
}

void dec_moe_mix_wait(const uint32_t* done, uint32_t target, cudaStream_t stream) {
  dm_check_launch("dec_moe_mix_wait", launch(one_block(1, stream), dm_mix_wait_kernel, done, target));
}

void dec_moe_mix_combine(const uint32_t* done, uint32_t target, const float* src, float* dst, int n,
                         cudaStream_t stream) {
  const unsigned blocks = static_cast<unsigned>((n + 255) / 256);
  if (blocks == 0) return;
  dm_check_launch("dec_moe_mix_combine",
                  launch(one_block(256, stream, blocks), dm_mix_combine_kernel, done, target, src, dst, n));
}

}  // namespace trevik::kernels
