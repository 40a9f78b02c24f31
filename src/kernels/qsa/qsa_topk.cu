#include <atomic>
#include <climits>
#include <mutex>

#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_topk.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/cluster.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {

namespace {

using qsa_device::block_exclusive_sum;
using qsa_device::pick_digit;

// Fixes one pass's digit from the summed weight table (thread 0 scans it) and narrows the prefix.
__device__ __forceinline__ void settle_digit(const int* hist, int budget, int shift, int& above, uint32_t& prefix,
                                             uint32_t& mask, int* s_digit, int* s_above) {
  if (threadIdx.x == 0) pick_digit(hist, above, budget, s_digit, s_above);
  __syncthreads();
  above = *s_above;
  prefix |= static_cast<uint32_t>(*s_digit) << shift;
  mask |= 255u << shift;
}

// The keys of one thread's blocks: kept in registers (Kept > 0) or re-read from the row.
template <int Kept>
struct RowKeys {
  uint32_t k[Kept > 0 ? Kept : 1];
  __device__ void load(const float* row, int64_t b0, int64_t b1) {
    if constexpr (Kept > 0)
      for (int i = 0; i < Kept; ++i) k[i] = b0 + i < b1 ? qsa_score_key(row[b0 + i]) : 0u;
  }
  __device__ uint32_t at(const float* row, int64_t b0, int64_t j) const {
    if constexpr (Kept > 0) {
      for (int i = 0; i < Kept; ++i)
        if (b0 + i == j) return k[i];
      return 0u;
    } else {
      (void)b0;
      return qsa_score_key(row[j]);
    }
  }
};

// The weighted radix select of one row by the block's NT threads; Tables histograms (one per warp
// or one shared), Kept keys per thread in registers (0: re-read each pass).
template <int NT, int Tables, int Kept>
__device__ void select_row(const float* row, const QsaStep st, int32_t* out) {
  __shared__ int hist[Tables * 256];
  __shared__ int warp_totals[NT / 32];
  __shared__ int s_digit, s_above;
  const int t = threadIdx.x;
  const int cells = st.cells, budget = st.budget;
  if (cells == budget) {
    for (int i = t; i < cells; i += NT) out[i] = i;
    return;
  }
  const int64_t wb = st.whole_blocks, n = wb + 1, per = (n + NT - 1) / NT;
  const int64_t b0 = t * per < n ? t * per : n, b1 = b0 + per < n ? b0 + per : n;
  const int open_w = cells - 4 * static_cast<int>(wb);
  auto weight = [&](int64_t j) { return j < wb ? 4 : open_w; };
  RowKeys<Kept> keys;
  keys.load(row, b0, b1);
  int* table = hist + (Tables > 1 ? (t >> 5) * 256 : 0);
  uint32_t prefix = 0, mask = 0;
  int above = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (int i = t; i < Tables * 256; i += NT) hist[i] = 0;
    __syncthreads();
    for (int64_t j = b0; j < b1; ++j) {
      const uint32_t k = keys.at(row, b0, j);
      if ((k & mask) == prefix && weight(j) > 0) atomicAdd(table + ((k >> shift) & 255u), weight(j));
    }
    __syncthreads();
    if constexpr (Tables > 1) {
      for (int d = t; d < 256; d += NT) {
        int sum = 0;
        for (int w = 0; w < Tables; ++w) sum += hist[w * 256 + d];
        hist[d] = sum;
      }
      __syncthreads();
    }
    settle_digit(hist, budget, shift, above, prefix, mask, &s_digit, &s_above);
    __syncthreads();
  }
  const uint32_t T = prefix;
  int a = 0, e = 0;
  for (int64_t j = b0; j < b1; ++j) {
    const uint32_t k = keys.at(row, b0, j);
    if (k > T) a += weight(j);
    if (k == T) e += weight(j);
  }
  int total;
  const int E = block_exclusive_sum<NT>(e, warp_totals, total);
  int q = budget - above - E;
  q = q < 0 ? 0 : q > e ? e : q;
  int at = block_exclusive_sum<NT>(a + q, warp_totals, total);
  for (int64_t j = b0; j < b1; ++j) {
    const uint32_t k = keys.at(row, b0, j);
    int take = 0;
    if (k > T) {
      take = weight(j);
    } else if (k == T && q > 0) {
      take = q < weight(j) ? q : weight(j);
      q -= take;
    }
    for (int c = 0; c < take; ++c) out[at++] = static_cast<int32_t>(4 * j + c);
  }
}

__global__ void block_topk_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                  int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<256, 1, 0>(scores + r * stride, steps[r], out + r * out_stride);
}

template <int Kept>
__global__ void block_topk_reg_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                      int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<1024, 32, Kept>(scores + r * stride, steps[r], out + r * out_stride);
}

__global__ void block_topk_wide_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                       int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<1024, 32, 0>(scores + r * stride, steps[r], out + r * out_stride);
}

// ---- the cluster form: eight CTAs share one row ----

constexpr int kClusterCtas = 8;
constexpr int64_t kClusterMaxStride = 8 * 65535;  // a slice's block count fits a 16-bit counter

// CTA rank r of the cluster of row blockIdx.y holds the keys of slice r (ceil(n / 8) of the row's
// n blocks, whole blocks and a non-empty open block) in dynamic shared memory. Each pass counts the
// slice's whole blocks per digit in 16-bit counters and sends the table to every CTA by
// asynchronous stores that complete that pass's transaction barrier; every CTA sums the eight
// tables (4 cells per block), adds the open block's weight itself and fixes the same digit. At the
// end the CTAs exchange their (above, tie) weights the same way to place their cells.
__global__ void __launch_bounds__(1024)
    block_topk_cluster_kernel(const float* scores, const QsaStep* steps, int64_t stride, int64_t out_stride,
                              int32_t* out) {
  __shared__ uint32_t tab[128];             // this CTA's counts, bins 2w and 2w + 1 in word w
  __shared__ uint32_t recv[4][kClusterCtas][128];  // every CTA's table, one set per pass
  __shared__ uint64_t recv_ae[kClusterCtas];       // every CTA's (above << 32 | tie) weight
  __shared__ uint64_t bars[5];
  __shared__ int hist[256];
  __shared__ int warp_totals[32];
  __shared__ int s_digit, s_above;
  uint32_t* keys = dynamic_smem<uint32_t>();
  const int t = threadIdx.x, lane = t & 31;
  const unsigned rank = cluster_rank();
  launch_dependents();
  grid_dependency_wait();
  const int64_t r = blockIdx.y;
  const QsaStep st = steps[r];
  const float* row = scores + r * stride;
  int32_t* orow = out + r * out_stride;
  const int cells = st.cells, budget = st.budget;
  if (cells == budget) {
    for (int i = static_cast<int>(rank) * 1024 + t; i < cells; i += kClusterCtas * 1024) orow[i] = i;
    return;
  }
  if (t == 0) {
    for (int i = 0; i < 5; ++i) {
      mbarrier_init(bars + i, 1);
      mbarrier_arrive_expect_tx(bars + i, i < 4 ? kClusterCtas * 128 * 4 : kClusterCtas * 8);
    }
    fence_mbarrier_init();
  }
  const int64_t wb = st.whole_blocks;
  const int p = cells - 4 * static_cast<int>(wb);  // the open block's cells
  const int64_t n = wb + (p > 0 ? 1 : 0);
  const int64_t per8 = (n + kClusterCtas - 1) / kClusterCtas, cap = (stride + kClusterCtas - 1) / kClusterCtas;
  const int64_t b0 = rank * per8;
  int64_t cnt = per8 < cap ? per8 : cap;  // never more keys than the shared slice holds
  if (b0 + cnt > n) cnt = n > b0 ? n - b0 : 0;
  for (int64_t i = t; i < cnt; i += 1024) keys[i] = qsa_score_key(row[b0 + i]);
  const uint32_t open_key = p > 0 ? qsa_score_key(row[wb]) : 0u;
  const int per_t = static_cast<int>((cnt + 1023) / 1024);
  const int i0 = t * per_t, i1 = i0 + per_t < cnt ? i0 + per_t : static_cast<int>(cnt);
  auto weight = [&](int64_t j) { return j < wb ? 4 : p; };
  cluster_sync();  // every CTA's barriers are ready before any store reaches them
  uint32_t prefix = 0, mask = 0;
  int above = 0;
  for (int pass = 0; pass < 4; ++pass) {
    const int shift = 24 - 8 * pass;
    for (int i = t; i < 128; i += 1024) tab[i] = 0;
    __syncthreads();
    for (int k = 0; k < per_t; ++k) {
      const int i = i0 + k;
      int d = -1 - lane;  // lanes with nothing to count stay apart
      if (i < i1 && b0 + i < wb && (keys[i] & mask) == prefix) d = static_cast<int>((keys[i] >> shift) & 255u);
      const unsigned peers = __match_any_sync(0xffffffffu, d);
      if (d >= 0 && __ffs(peers) - 1 == lane) atomicAdd(&tab[d >> 1], static_cast<uint32_t>(__popc(peers)) << (16 * (d & 1)));
    }
    __syncthreads();
    st_async_cluster(&recv[pass][rank][t % 128], tab[t % 128], bars + pass, static_cast<unsigned>(t / 128));
    mbarrier_wait_parity(bars + pass, 0);
    for (int d = t; d < 256; d += 1024) {
      int sum = 0;
      for (int c = 0; c < kClusterCtas; ++c) sum += static_cast<int>((recv[pass][c][d >> 1] >> (16 * (d & 1))) & 0xffffu);
      int w = 4 * sum;
      if (p > 0 && (open_key & mask) == prefix && static_cast<int>((open_key >> shift) & 255u) == d) w += p;
      hist[d] = w;
    }
    __syncthreads();
    settle_digit(hist, budget, shift, above, prefix, mask, &s_digit, &s_above);
  }
  const uint32_t T = prefix;
  int a = 0, e = 0;
  for (int i = i0; i < i1; ++i) {
    const int64_t j = b0 + i;
    if (keys[i] > T) a += weight(j);
    if (keys[i] == T) e += weight(j);
  }
  int cta_a, cta_e;
  const int E = block_exclusive_sum<1024>(e, warp_totals, cta_e);
  block_exclusive_sum<1024>(a, warp_totals, cta_a);
  if (t < kClusterCtas)
    st_async_cluster(&recv_ae[rank], static_cast<uint64_t>(cta_a) << 32 | static_cast<uint32_t>(cta_e), bars + 4,
                     static_cast<unsigned>(t));
  mbarrier_wait_parity(bars + 4, 0);
  // Slices before this one place their cells first: their above weight and their share of the ties.
  int start = 0, ties_before = 0;
  for (unsigned c = 0; c < rank; ++c) {
    const int ca = static_cast<int>(recv_ae[c] >> 32), ce = static_cast<int>(recv_ae[c] & 0xffffffffu);
    int q = budget - above - ties_before;
    q = q < 0 ? 0 : q > ce ? ce : q;
    start += ca + q;
    ties_before += ce;
  }
  int cq = budget - above - ties_before;
  cq = cq < 0 ? 0 : cq > cta_e ? cta_e : cq;
  int q = cq - E;
  q = q < 0 ? 0 : q > e ? e : q;
  int total;
  int at = start + block_exclusive_sum<1024>(a + q, warp_totals, total);
  for (int i = i0; i < i1; ++i) {
    const int64_t j = b0 + i;
    int take = 0;
    if (keys[i] > T) {
      take = weight(j);
    } else if (keys[i] == T && q > 0) {
      take = q < weight(j) ? q : weight(j);
      q -= take;
    }
    for (int c = 0; c < take; ++c) orow[at++] = static_cast<int32_t>(4 * j + c);
  }
}

constexpr int kPart = 4096;     // whole blocks per partition
constexpr int kSlotKeys = 513;  // keys per scratch slot

// Candidate key of whole block j: its score's order key above, the inverted index below, so that
// equal scores rank the lower block first and no two keys tie. 0 means empty.
__device__ __forceinline__ uint64_t block_key(const float* row, int64_t j) {
  return static_cast<uint64_t>(qsa_score_key(row[j])) << 32 |
         static_cast<uint32_t>(~static_cast<uint32_t>(j));
}

// The need-th largest of the block's non-zero keys (K per thread), by eight 8-bit radix passes.
template <int K>
__device__ uint64_t kth_largest(const uint64_t (&k)[K], int need) {
  __shared__ int hist[256];
  __shared__ int s_digit, s_above;
  const int t = threadIdx.x;
  uint64_t prefix = 0, mask = 0;
  int above = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    for (int i = t; i < 256; i += blockDim.x) hist[i] = 0;
    __syncthreads();
    for (int i = 0; i < K; ++i)
      if (k[i] && (k[i] & mask) == prefix) atomicAdd(&hist[(k[i] >> shift) & 255u], 1);
    __syncthreads();
    if (t == 0) pick_digit(hist, above, need, &s_digit, &s_above);
    __syncthreads();
    prefix |= static_cast<uint64_t>(s_digit) << shift;
    mask |= 0xffull << shift;
    above = s_above;
    __syncthreads();
  }
  return prefix;
}

// Writes a row from the bitmap of its selected whole blocks: blocks ascending, 4 cells each except
// block `cut_block`, which gives its first `cut`; then the open block's p cells at the end.
template <int Words>
__device__ void write_selected(const uint32_t* bits, int64_t cut_block, int cut, int budget, int p,
                               int64_t wb, int32_t* out) {
  __shared__ int warp_totals[8];
  constexpr int kPer = Words >= 256 ? Words / 256 : 1;
  const int t = threadIdx.x;
  const int w0 = t * kPer < Words ? t * kPer : Words, w1 = w0 + kPer < Words ? w0 + kPer : Words;
  int mine = 0;
  for (int w = w0; w < w1; ++w) mine += __popc(bits[w]);
  int total;
  int at = 4 * block_exclusive_sum<256>(mine, warp_totals, total);
  for (int w = w0; w < w1; ++w)
    for (uint32_t m = bits[w]; m; m &= m - 1) {
      const int64_t j = 32 * static_cast<int64_t>(w) + __ffs(m) - 1;
      const int n = j == cut_block ? cut : 4;
      const int shift = j > cut_block ? cut - 4 : 0;
      for (int c = 0; c < n; ++c) out[at + shift + c] = static_cast<int32_t>(4 * j + c);
      at += 4;
    }
  for (int c = t; c < p; c += blockDim.x) out[budget - p + c] = static_cast<int32_t>(4 * wb + c);
}

struct PartRow {
  int need, cut, p;
};

__device__ __forceinline__ PartRow part_row(const QsaStep& st) {
  const int p = st.cells - 4 * st.whole_blocks;
  const int need = (st.budget - p + 3) / 4;
  return {need, (st.budget - p) - 4 * (need - 1), p};
}

__global__ void partition_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                 int64_t out_stride, int32_t parts, uint64_t* scratch, int32_t* out) {
  __shared__ uint32_t bits[kPart / 32];
  __shared__ int slot_fill;
  const int64_t r = blockIdx.x / parts;
  const int part = blockIdx.x % parts, t = threadIdx.x;
  const QsaStep st = steps[r];
  int32_t* orow = out + r * out_stride;
  if (st.cells == st.budget) {
    if (part == 0)
      for (int i = t; i < st.cells; i += blockDim.x) orow[i] = i;
    return;
  }
  const int64_t first = static_cast<int64_t>(kPart) * part;
  const int64_t end = min(first + kPart, static_cast<int64_t>(st.whole_blocks));
  if (first >= end) return;
  const PartRow pr = part_row(st);
  const float* srow = scores + r * stride;
  uint64_t k[16];
  for (int i = 0; i < 16; ++i) {
    const int64_t j = first + 16 * t + i;
    k[i] = j < end ? block_key(srow, j) : 0;
  }
  const int have = static_cast<int>(end - first);
  // A row of one partition is written here (the merge skips such rows), whatever the launch's count.
  if (parts == 1 || st.whole_blocks <= kPart) {
    const uint64_t th = kth_largest(k, pr.need);
    for (int i = t; i < kPart / 32; i += blockDim.x) bits[i] = 0;
    __syncthreads();
    for (int i = 0; i < 16; ++i)
      if (k[i] && k[i] >= th) atomicOr(&bits[(16 * t + i) / 32], 1u << ((16 * t + i) % 32));
    __syncthreads();
    write_selected<kPart / 32>(bits, ~static_cast<uint32_t>(th), pr.cut, st.budget, pr.p, st.whole_blocks,
                               orow);
    return;
  }
  // Several partitions: the partition's best keys into its slot, the rest of the slot empty.
  uint64_t* slot = scratch + (static_cast<int64_t>(blockIdx.x)) * kSlotKeys;
  const uint64_t th = have > pr.need ? kth_largest(k, pr.need) : 1;
  if (t == 0) slot_fill = 0;
  for (int i = t; i < kSlotKeys; i += blockDim.x) slot[i] = 0;
  __syncthreads();
  for (int i = 0; i < 16; ++i)
    if (k[i] && k[i] >= th) slot[atomicAdd(&slot_fill, 1)] = k[i];
}

template <int N>
__global__ void finish_kernel(const QsaStep* steps, int64_t out_stride, int32_t parts,
                              const uint64_t* scratch, int32_t* out) {
  __shared__ uint32_t bits[65536 / 32];
  const int64_t r = blockIdx.x;
  const int t = threadIdx.x;
  const QsaStep st = steps[r];
  if (st.cells == st.budget || st.whole_blocks <= kPart) return;
  const PartRow pr = part_row(st);
  const int P = (st.whole_blocks + kPart - 1) / kPart;
  const uint64_t* slots = scratch + r * parts * kSlotKeys;
  uint64_t k[N];
  for (int i = 0; i < N; ++i) {
    const int c = t + 256 * i, s = c / pr.need, e = c % pr.need;
    const int limit = s < P - 1 ? pr.need : min(pr.need, st.whole_blocks - kPart * (P - 1));
    k[i] = s < P && e < limit ? slots[s * kSlotKeys + e] : 0;
  }
  const uint64_t th = kth_largest(k, pr.need);
  for (int i = t; i < 65536 / 32; i += blockDim.x) bits[i] = 0;
  __syncthreads();
  for (int i = 0; i < N; ++i)
    if (k[i] && k[i] >= th) {
      const uint32_t j = ~static_cast<uint32_t>(k[i]);
      atomicOr(&bits[j / 32], 1u << (j % 32));
    }
  __syncthreads();
  write_selected<65536 / 32>(bits, ~static_cast<uint32_t>(th), pr.cut, st.budget, pr.p, st.whole_blocks,
                             out + r * out_stride);
}

}  // namespace

bool qsa_block_topk_part(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                         int64_t out_stride, const QsaShapes& shapes, int32_t* out, void* scratch,
                         int64_t scratch_bytes, cudaStream_t stream, int64_t n_blocks) {
  if (rows <= 0) return true;
  if (n_blocks < 1 || n_blocks >= stride) n_blocks = stride;
  if (shapes.cells_per_block != 4 || shapes.top_k_cells != 2048 || out_stride < 2051) return false;
  const int64_t parts = (n_blocks + kPart - 1) / kPart;
  if (parts > 16 || n_blocks > 65536 || rows * parts > INT32_MAX) return false;
  int64_t group = rows;
  if (parts > 1) {
    if (!scratch) return false;
    group = scratch_bytes / (parts * kQsaTopkSlotBytes);
  }
  if (group <= 0) return false;
  LaunchShape s;
  s.block = dim3(256);
  s.stream = stream;
  uint64_t* slots = static_cast<uint64_t*>(scratch);
  for (int64_t r0 = 0; r0 < rows; r0 += group) {
    const int64_t n = rows - r0 < group ? rows - r0 : group;
    s.grid = dim3(static_cast<unsigned>(n * parts));
    launch(s, partition_kernel, scores + r0 * stride, steps + r0, stride, out_stride,
           static_cast<int32_t>(parts), slots, out + r0 * out_stride);
    if (parts > 1) {
      s.grid = dim3(static_cast<unsigned>(n));
      if (parts >= 8)
        launch(s, finish_kernel<33>, steps + r0, out_stride, static_cast<int32_t>(parts), slots,
               out + r0 * out_stride);
      else
        launch(s, finish_kernel<15>, steps + r0, out_stride, static_cast<int32_t>(parts), slots,
               out + r0 * out_stride);
    }
  }
  qsa_check_launch("%s: %s", "qsa_block_topk_part");
  return true;
}

namespace {
// Per device: whether the cluster form may run (0 undecided, 1 yes, 2 no) and the largest
// dynamic shared memory granted to its kernel so far.
std::atomic<int8_t> g_cluster_usable[64];
std::atomic<int64_t> g_cluster_granted[64];
std::mutex g_cluster_attr_mutex;
}  // namespace

bool qsa_block_topk_cluster(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                            int64_t out_stride, const QsaShapes& shapes, int32_t* out, cudaStream_t stream) {
  if (rows < 1) return true;
  if (shapes.cells_per_block != 4) return false;
  const int64_t cap = shapes.top_k_cells + 3 < 32768 ? shapes.top_k_cells + 3 : 32768;
  if (out_stride < cap || rows > 65535 || stride < 1 || stride > kClusterMaxStride) return false;
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (dev < 0 || dev >= 64) return false;
  static const bool registered = platform::register_device_cache(+[] {
    for (int i = 0; i < 64; ++i) {
      g_cluster_usable[i].store(0);
      g_cluster_granted[i].store(0);
    }
  });
  (void)registered;
  const void* kernel = reinterpret_cast<const void*>(&block_topk_cluster_kernel);
  if (g_cluster_usable[dev].load() == 0) {
    int major = 0;
    cudaFuncAttributes fa{};
    const bool ok = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev) == cudaSuccess &&
                    major >= 9 && cudaFuncGetAttributes(&fa, kernel) == cudaSuccess && fa.ptxVersion >= 90 &&
                    fa.binaryVersion >= 90;
    if (!ok) cudaGetLastError();
    g_cluster_usable[dev].store(ok ? 1 : 2);
  }
  if (g_cluster_usable[dev].load() != 1) return false;
  const int64_t h = (stride + kClusterCtas - 1) / kClusterCtas * 4;
  if (g_cluster_granted[dev].load() < h) {
    std::lock_guard<std::mutex> lock(g_cluster_attr_mutex);
    cudaLaunchAttribute attr{};
    attr.id = cudaLaunchAttributeClusterDimension;
    attr.val.clusterDim.x = kClusterCtas;
    attr.val.clusterDim.y = 1;
    attr.val.clusterDim.z = 1;
    cudaLaunchConfig_t cfg{};
    cfg.gridDim = dim3(kClusterCtas);
    cfg.blockDim = dim3(1024);
    cfg.dynamicSmemBytes = static_cast<size_t>(h);
    cfg.attrs = &attr;
    cfg.numAttrs = 1;
    int clusters = 0;
    if (core::raise_smem_once(kernel, static_cast<int>(h)) != cudaSuccess ||
        cudaOccupancyMaxActiveClusters(&clusters, kernel, &cfg) != cudaSuccess || clusters < 1) {
      cudaGetLastError();
      return false;
    }
    if (g_cluster_granted[dev].load() < h) g_cluster_granted[dev].store(h);
  }
  LaunchShape s;
  s.grid = dim3(kClusterCtas, static_cast<unsigned>(rows));
  s.block = dim3(1024);
  s.smem = static_cast<size_t>(h);
  s.stream = stream;
  s.cluster = dim3(kClusterCtas, 1, 1);
  s.programmatic = pdl_take(kernel);
  const cudaError_t e = launch(s, block_topk_cluster_kernel, scores, steps, stride, out_stride, out);
  if (s.programmatic && e == cudaSuccess) ++pdl_state().launches;
  qsa_check_launch("%s: %s", "qsa_block_topk cluster");
  return true;
}

void qsa_block_topk(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                    int64_t out_stride, const QsaShapes& shapes, int32_t* out, cudaStream_t stream,
                    int64_t n_blocks) {
  if (rows <= 0) return;
  if (rows <= 16 && qsa_block_topk_cluster(scores, steps, rows, stride, out_stride, shapes, out, stream)) return;
  const int64_t cap = shapes.top_k_cells + 3 < 32768 ? shapes.top_k_cells + 3 : 32768;
  if (shapes.cells_per_block != 4 || out_stride < cap)
    attn_fail("qsa_block_topk: unsupported geometry or cap");
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.stream = stream;
  if (stride < 33793) {
    s.block = dim3(1024);
    launch(s, block_topk_reg_kernel<33>, scores, steps, stride, out_stride, out);
  } else if (n_blocks >= 1 && n_blocks <= 4607) {
    s.block = dim3(256);
    launch(s, block_topk_kernel, scores, steps, stride, out_stride, out);
  } else {
    s.block = dim3(1024);
    launch(s, block_topk_wide_kernel, scores, steps, stride, out_stride, out);
  }
  qsa_check_launch("%s: %s", "qsa_block_topk");
}

}  // namespace trevik::kernels
