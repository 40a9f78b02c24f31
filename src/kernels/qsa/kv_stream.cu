#include "kernels/qsa/kv_stream.h"
#include "kernels/qsa/qsa_device.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

using qsa_device::shape_of;

constexpr int kResolveThreads = 1024;
constexpr int kCopyBlocks = 96;
constexpr int kCopyThreads = 128;

// The rows of one resolve: row r's list at positions + (first + r) * stride.
struct ResolveRows {
  const int32_t* positions;
  const QsaStep* steps;
  int32_t first;
  int32_t n;
  int32_t stride;
};

__device__ void resolve_block(const KvStreamMap& map, const ResolveRows& rows, int64_t kv_block) {
  __shared__ int s_nmiss, s_lookups, s_cut;
  __shared__ int warp_sums[kResolveThreads / 32];
  const int tid = threadIdx.x;
  KvStreamState* st = map.state;
  const int32_t e = st->epoch + 1;
  const int64_t n_slots = map.n_slots;
  if (tid == 0) s_nmiss = s_lookups = 0;
  __syncthreads();

  // Lookups: one per run of list entries in one block.
  int lookups = 0;
  for (int r = 0; r < rows.n; ++r) {
    const int32_t* list = rows.positions + static_cast<int64_t>(rows.first + r) * rows.stride;
    const int32_t budget = rows.steps[rows.first + r].budget;
    for (int i = tid; i < budget; i += kResolveThreads) {
      const int64_t blk = list[i] / kv_block;
      if (i > 0 && list[i - 1] / kv_block == blk) continue;
      ++lookups;
      const int32_t s = *static_cast<volatile int32_t*>(map.block_slot + blk);
      if (s >= 0) {
        map.slot_epoch[s] = e;
        map.slot_ref[s] = 1;
      } else if (s == -1 && atomicCAS(map.block_slot + blk, -1, -2) == -1) {
        const int m = atomicAdd(&s_nmiss, 1);
        if (m < n_slots)
          map.misses[m] = static_cast<int32_t>(blk);
        else
          atomicExch(map.block_slot + blk, -1);
      }
    }
  }
  atomicAdd(&s_lookups, lookups);
  __syncthreads();

  // Sweep: the clock hands out slots not used in this epoch that are free or lost their second
  // chance, clearing the reference bits it passes.
  const int need = static_cast<int>(s_nmiss < n_slots ? s_nmiss : n_slots);
  int64_t hand = st->hand;
  int got = 0;
  for (int64_t examined = 0; got < need && examined < 3 * n_slots; examined += kResolveThreads) {
    const int64_t c = (hand + tid) % n_slots;
    const bool cand = map.slot_epoch[c] != e && (map.slot_block[c] < 0 || map.slot_ref[c] == 0);
    if (tid == 0) s_cut = kResolveThreads;
    int total = 0;
    const int rank = qsa_device::block_exclusive_sum<kResolveThreads>(cand ? 1 : 0, warp_sums, total);
    const int left = need - got;
    if (cand && rank == left - 1) s_cut = tid + 1;
    __syncthreads();
    if (cand && rank < left) {
      map.assigned[got + rank] = static_cast<int32_t>(c);
      map.slot_epoch[c] = e;
    } else if (map.slot_epoch[c] != e && tid < s_cut) {
      map.slot_ref[c] = 0;
    }
    got += total < left ? total : left;
    hand = (hand + s_cut) % n_slots;
    __syncthreads();
  }

  // Install.
  for (int i = tid; i < need; i += kResolveThreads) {
    const int32_t blk = map.misses[i];
    if (i >= got) {
      map.block_slot[blk] = -1;
      continue;
    }
    const int32_t s = map.assigned[i];
    const int32_t old = map.slot_block[s];
    if (old >= 0) map.block_slot[old] = -1;
    map.slot_block[s] = blk;
    map.slot_epoch[s] = e;
    map.slot_ref[s] = 1;
    map.block_slot[blk] = s;
  }
  __syncthreads();
  if (tid == 0) {
    st->epoch = e;
    st->hand = static_cast<int32_t>(hand);
    st->n_assigned = got;
    if (got < s_nmiss) st->shortfall = 1;
    st->total_assigned += got;
    st->total_lookups += s_lookups;
    st->resolves += 1;
  }
}

__device__ void copy_misses(const KvStreamMap& map, const Runs& runs, int part, int parts) {
  const int n = map.state->n_assigned;
  for (int i = part; i < n; i += parts) {
    const int64_t blk = map.misses[i], s = map.assigned[i];
    for (int p = 0; p < runs.count; ++p) {
      const int64_t pieces = runs.bytes[p] / 16;
      const uint4* src =
          reinterpret_cast<const uint4*>(static_cast<const uint8_t*>(runs.src[p]) + blk * runs.bytes[p]);
      uint4* dst = reinterpret_cast<uint4*>(static_cast<uint8_t*>(runs.dst[p]) + s * runs.bytes[p]);
      for (int64_t k = threadIdx.x; k < pieces; k += blockDim.x) dst[k] = src[k];
    }
  }
}

__global__ void resolve_kernel(KvStreamMap map, const int32_t* positions, const QsaStep* steps, int32_t rows,
                               int32_t stride, int64_t kv_block) {
  resolve_block(map, ResolveRows{positions, steps, 0, rows, stride}, kv_block);
}

__global__ void copy_kernel(KvStreamMap map, Runs runs) {
  copy_misses(map, runs, blockIdx.x, gridDim.x);
}

// The segment's slot, or null when the segment is empty or its slot does not stream.
__device__ const QsaSegSlot* seg_slot(const QsaSegTable& table, int k, QsaSegRun& run) {
  run = table.segs[k];
  if (run.slot < 0 || run.n_rows < 1) return nullptr;
  const QsaSegSlot* slot = table.slots + run.slot;
  return slot->stream.state ? slot : nullptr;
}

__global__ void resolve_seg_kernel(QsaSegTable table, const int32_t* positions, const QsaStep* steps,
                                   int32_t stride, int64_t kv_block) {
  QsaSegRun run;
  const QsaSegSlot* slot = seg_slot(table, blockIdx.x, run);
  if (!slot) return;
  resolve_block(slot->stream, ResolveRows{positions, steps, run.first_row, run.n_rows, stride}, kv_block);
}

__global__ void copy_seg_kernel(QsaSegTable table, QsaShapes shapes) {
  QsaSegRun run;
  const QsaSegSlot* slot = seg_slot(table, blockIdx.y, run);
  if (!slot) return;
  QsaAttnPools pools;
  pools.k8 = slot->k8;
  pools.v8 = slot->v8;
  pools.k8_scale = slot->k8_scale;
  pools.v8_scale = slot->v8_scale;
  pools.k8v5_k = slot->k8v5_k;
  pools.k8v5_v = slot->k8v5_v;
  const Runs runs = kv_stream_runs(pools, slot->host, slot->k8v5_k ? 3 : 1, shapes);
  copy_misses(slot->stream, runs, blockIdx.x, gridDim.x);
}

__global__ void reset_kernel(KvStreamMap map) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  const int64_t t0 = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  for (int64_t i = t0; i < map.n_blocks; i += stride) map.block_slot[i] = -1;
  for (int64_t i = t0; i < map.n_slots; i += stride) {
    map.slot_block[i] = -1;
    map.slot_epoch[i] = -1;
    map.slot_ref[i] = 0;
  }
  if (t0 < 16) reinterpret_cast<int32_t*>(map.state)[t0] = 0;
}

__global__ void ring_kernel(int32_t* block_table, int64_t n, int64_t m) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
    block_table[i] = static_cast<int32_t>(i % m);
}

void check(const char* step) {
  qsa_check_launch("kv_stream: %s: %s", step);
}

void check_copy(cudaError_t e, const char* step) {
  if (e != cudaSuccess) attn_fail("kv_stream: %s: %s", step, cudaGetErrorString(e));
}

void check_scale_run(const QsaShapes& s) {
  if ((s.head_dim / 64) * s.n_head_kv * s.kv_block * 2 % 16 != 0)
    attn_fail("kv_stream: a block's scale run must be a multiple of 16 bytes");
}

// Copies n blocks of every plane between host block `hb` and VRAM slot `vs`.
void copy_blocks(const Runs& runs, int64_t hb, int64_t vs, int64_t n, bool to_host, cudaStream_t stream,
                 const char* step) {
  for (int p = 0; p < runs.count; ++p) {
    const int64_t b = runs.bytes[p];
    uint8_t* host = static_cast<uint8_t*>(const_cast<void*>(runs.src[p])) + hb * b;
    uint8_t* vram = static_cast<uint8_t*>(runs.dst[p]) + vs * b;
    check_copy(cudaMemcpyAsync(to_host ? host : vram, to_host ? vram : host, static_cast<size_t>(n * b),
                               cudaMemcpyDefault, stream),
               step);
  }
}

void ring_copy(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t b0, int64_t b1,
               int64_t m, const QsaShapes& shapes, bool save, cudaStream_t stream) {
  const Runs runs = kv_stream_runs(pools, host, kind, shapes);
  for (int64_t b = b0; b < b1 && m > 0;) {
    const int64_t e = b % m, n = m - e < b1 - b ? m - e : b1 - b;
    copy_blocks(runs, b, e, n, save, stream, save ? "ring save" : "ring restore");
    b += n;
  }
}

}  // namespace

int64_t kv_stream_block_bytes(const QsaShapes& s, int kind) {
  const int64_t a = s.kv_block * s.n_head_kv, hd = s.head_dim;
  switch (kind) {
    case 3:
      return a * (hd / 32) * 58;
    case 2:
      return a * (hd / 32) * 36;
    case 1:
      return a * (hd + (hd / 64) * 2) * 2;
    default:
      return a * hd * 4;
  }
}

void kv_stream_reset(const KvStreamMap& map, cudaStream_t stream) {
  launch(shape_of(dim3(128), dim3(256), stream), reset_kernel, map);
  check("reset");
}

void kv_stream_ring_table(int32_t* block_table, int64_t n, int64_t m, cudaStream_t stream) {
  if (n <= 0 || m <= 0) return;
  launch(shape_of(dim3(64), dim3(256), stream), ring_kernel, block_table, n, m);
  check("ring table");
}

void kv_stream_copy(const KvStreamMap& map, const QsaAttnPools& pools, const KvHostPools& host, int kind,
                    const int32_t* positions, const QsaStep* steps, int64_t rows, int32_t stride,
                    const QsaShapes& shapes, cudaStream_t stream) {
  if (rows <= 0) return;
  check_scale_run(shapes);
  if (map.n_slots < kResolveThreads)
    attn_fail(
        "kv_stream: %lld slots is fewer than the resolve block (%d): the clock sweep would take a slot twice",
        static_cast<long long>(map.n_slots), kResolveThreads);
  launch(shape_of(dim3(1), dim3(kResolveThreads), stream), resolve_kernel, map, positions, steps, rows,
         stride, shapes.kv_block);
  check("resolve");
  launch(shape_of(dim3(kCopyBlocks), dim3(kCopyThreads), stream), copy_kernel, map,
         kv_stream_runs(pools, host, kind, shapes));
  check("copy");
}

void kv_stream_copy_seg(const QsaSegTable& table, const int32_t* positions, const QsaStep* steps,
                        int32_t stride, const QsaShapes& shapes, cudaStream_t stream) {
  if (table.n_segs <= 0) return;
  check_scale_run(shapes);
  const unsigned segs = static_cast<unsigned>(table.n_segs);
  launch(shape_of(dim3(segs), dim3(kResolveThreads), stream), resolve_seg_kernel, table, positions, steps,
         stride, shapes.kv_block);
  check("resolve seg");
  launch(shape_of(dim3(kCopyBlocks, segs), dim3(kCopyThreads), stream), copy_seg_kernel, table, shapes);
  check("copy seg");
}

void kv_stream_stage(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t n,
                     const QsaShapes& shapes, cudaStream_t stream) {
  if (n <= 0) return;
  copy_blocks(kv_stream_runs(pools, host, kind, shapes), 0, 0, n, false, stream, "stage");
}

void kv_stream_ring_save(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t b0, int64_t b1,
                         int64_t m, const QsaShapes& shapes, cudaStream_t stream) {
  ring_copy(pools, host, kind, b0, b1, m, shapes, true, stream);
}

void kv_stream_ring_restore(const QsaAttnPools& pools, const KvHostPools& host, int kind, int64_t b0,
                            int64_t b1, int64_t m, const QsaShapes& shapes, cudaStream_t stream) {
  ring_copy(pools, host, kind, b0, b1, m, shapes, false, stream);
}

}  // namespace trevik::kernels
