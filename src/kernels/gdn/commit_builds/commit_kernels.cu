// The gated-delta-net state commit's kernels in their static, segment, epoch and lazy forms, with
// their launches. One body does the work; the forms differ in how items are handed out.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/commit_builds/commit_builds.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_steps.h"
#include "platform/gpu/abort_word.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/sync.h"
#include "trevik/kernels/wait_abort.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

constexpr int kCommitLimit = 8;
constexpr unsigned kFinishSource = 2;  // the commit finisher in the abort word
constexpr unsigned long long kFirstCheckNs = 1000000ull;

// The first layer's buffers of one commit and the distances to the next layer's.
struct CommitBase {
  float* state;
  const float* conv;
  const float* raw;
  const float* g;
  const float* beta;
  int64_t state_stride, row_stride, gate_stride;
  int C, Hk, H, conv_items;
  __device__ __forceinline__ int per_layer() const { return 4 * H + conv_items; }
};

__device__ __forceinline__ CommitBase base_of(const GdnCommitLayers& r, int conv_items) {
  return CommitBase{r.state,      r.conv_rows,   r.raw_rows, r.g_rows,    r.beta_rows,   r.state_stride,
                    r.row_stride, r.gate_stride, r.channels, r.key_heads, r.value_heads, conv_items};
}

// The accepted rows, at most the form's limit; more stops the kernel.
__device__ __forceinline__ int accepted_rows(int count, int limit) {
  if (count > limit) __trap();  // the caller accepted more rows than this form carries
  return count;
}

// One item's prefetched inputs: the thread's 32 state values, and per row its key value
// (channel 32 y + x of the key head), its value, g and beta.
template <int R>
struct CommitPre {
  float S[32];
  float k[R], v[R], g[R], beta[R];
};

template <int R>
struct CommitSmem {
  float ks[R][kHeadDim];
  float part[4][32];
};

template <int R>
__device__ __forceinline__ void load_state_item(CommitPre<R>& p, const CommitBase& b, int layer, int i,
                                                int n) {
  const int x = threadIdx.x, y = threadIdx.y;
  const int h = i / 4, kh = h % b.Hk, e = 32 * (i % 4) + x;
  const float* st = b.state + layer * b.state_stride;
  const float* conv = b.conv + layer * b.row_stride;
  const float* g = b.g + layer * b.gate_stride;
  const float* beta = b.beta + layer * b.gate_stride;
  TREVIK_GDN_UNROLL
  for (int d = 0; d < 32; ++d) p.S[d] = st[(static_cast<size_t>(32 * y + d) * b.H + h) * kHeadDim + e];
  TREVIK_GDN_UNROLL
  for (int r = 0; r < R; ++r)
    if (r < n) {
      const float* row = conv + static_cast<size_t>(r) * b.C;
      p.k[r] = row[(b.Hk + kh) * kHeadDim + 32 * y + x];
      p.v[r] = row[2 * b.Hk * kHeadDim + h * kHeadDim + e];
      p.g[r] = g[static_cast<size_t>(r) * b.H + h];
      p.beta[r] = beta[static_cast<size_t>(r) * b.H + h];
    }
}

// The one-row gated delta rule, n times, as the windows apply it.
template <int R>
__device__ __forceinline__ void run_state_item(CommitPre<R>& p, CommitSmem<R>& sm, const CommitBase& b,
                                               int layer, int i, int n) {
  const int x = threadIdx.x, y = threadIdx.y;
  const int h = i / 4, e = 32 * (i % 4) + x;
  __syncthreads();  // the previous item is done with the key rows
  TREVIK_GDN_UNROLL
  for (int r = 0; r < R; ++r)
    if (r < n) sm.ks[r][32 * y + x] = p.k[r];
  __syncthreads();
  TREVIK_GDN_UNROLL
  for (int r = 0; r < R; ++r) {
    if (r >= n) break;
    const float decay = exp_fast(p.g[r]);
    float s = 0.0f;
    TREVIK_GDN_UNROLL
    for (int d = 0; d < 32; ++d) s = __fmaf_rn(p.S[d], sm.ks[r][32 * y + d], s);
    sm.part[y][x] = s;
    __syncthreads();
    const float kv = ((sm.part[0][x] + sm.part[1][x]) + sm.part[2][x]) + sm.part[3][x];
    __syncthreads();
    const float m = decay * kv;
    const float dv = p.v[r] - m;
    const float u = p.beta[r] * dv;
    TREVIK_GDN_UNROLL
    for (int d = 0; d < 32; ++d) p.S[d] = __fmaf_rn(decay, p.S[d], u * sm.ks[r][32 * y + d]);
  }
  float* st = b.state + layer * b.state_stride;
  TREVIK_GDN_UNROLL
  for (int d = 0; d < 32; ++d) st[(static_cast<size_t>(32 * y + d) * b.H + h) * kHeadDim + e] = p.S[d];
}

// Rolls the history of channels 128 j .. 128 j + 127 forward by n rows.
__device__ __forceinline__ void run_conv_item(const CommitBase& b, int layer, int j, int n) {
  const int c = 128 * j + 32 * threadIdx.y + threadIdx.x;
  if (c >= b.C || n < 1) return;
  float* hs = b.state + layer * b.state_stride + static_cast<size_t>(b.H) * kHeadDim * kHeadDim + 3 * c;
  const float* raw = b.raw + layer * b.row_stride;
  const size_t C = static_cast<size_t>(b.C);
  const float e0 = n > 2 ? raw[(n - 3) * C + c] : hs[n];
  const float e1 = n >= 2 ? raw[(n - 2) * C + c] : hs[n + 1];
  const float e2 = raw[(n - 1) * C + c];
  hs[0] = e0, hs[1] = e1, hs[2] = e2;
}

__device__ __forceinline__ bool layer_skipped(const int32_t* skips, int layer) {
  return skips && skips[layer] != 0;
}

// Hands out the items one block gets and runs them, loading the next state item's inputs
// before the current one's arithmetic. `next()` gives the block's next item (uniform across
// the block); `done()` runs after each item.
template <int R, class Next, class Done>
__device__ __forceinline__ void drive(const CommitBase& b, int n, bool skip_state, const int32_t* skips,
                                      int total, Next next, Done done) {
  __shared__ CommitSmem<R> sm;
  const int per = b.per_layer();
  auto work = [&](int item) { return item < total && !layer_skipped(skips, item / per); };
  auto is_state = [&](int item) { return item % per < 4 * b.H; };
  CommitPre<R> cur, nxt;
  int item = next();
  if (work(item) && is_state(item) && !skip_state && n >= 1)
    load_state_item<R>(cur, b, item / per, item % per, n);
  while (item < total) {
    const int following = next();
    if (work(following) && is_state(following) && !skip_state && n >= 1)
      load_state_item<R>(nxt, b, following / per, following % per, n);
    if (work(item) && n >= 1) {
      if (!is_state(item))
        run_conv_item(b, item / per, item % per - 4 * b.H, n);
      else if (!skip_state)
        run_state_item<R>(cur, sm, b, item / per, item % per, n);
    }
    done();
    cur = nxt;
    item = following;
  }
}

// The items of `layers` layers over a fixed grid: block b does b, b + grid, b + 2 grid, ...
template <int R>
__device__ __forceinline__ void drive_strided(const CommitBase& b, int n, bool skip_state, int layers) {
  int item = blockIdx.x;
  auto next = [&]() {
    const int v = item;
    item += gridDim.x;
    return v;
  };
  drive<R>(b, n, skip_state, nullptr, layers * b.per_layer(), next, []() {});
}

// Broadcasts thread 0's value to the block.
__device__ __forceinline__ int block_broadcast(int v) {
  __shared__ int slot;
  __syncthreads();
  if (threadIdx.x == 0 && threadIdx.y == 0) slot = v;
  __syncthreads();
  return slot;
}

__device__ __forceinline__ bool first_thread() {
  return threadIdx.x == 0 && threadIdx.y == 0;
}

// Counts completed items into a done counter in steps of 4 (after a device-wide fence).
struct DoneCounter {
  unsigned* word;
  int pending = 0;
  __device__ __forceinline__ void add() {
    __syncthreads();
    if (first_thread() && ++pending == 4) {
      __threadfence();
      atomicAdd(word, 4u);
      pending = 0;
    }
  }
  __device__ __forceinline__ void flush() {
    __syncthreads();
    if (first_thread() && pending) {
      __threadfence();
      atomicAdd(word, static_cast<unsigned>(pending));
      pending = 0;
    }
  }
};

__device__ __forceinline__ bool all_layers_skipped(const int32_t* skips, int layers) {
  if (!skips) return false;
  for (int l = 0; l < layers; ++l)
    if (!skips[l]) return false;
  return true;
}

// Waits (thread 0) until `cond()` holds or the wait gives up with its code.
template <class Cond>
__device__ __forceinline__ void finish_wait(Cond cond, unsigned kind, unsigned long long* abort_word) {
  const unsigned long long start = global_timer_ns();
  while (!cond()) {
    wait_pause(64);
    const unsigned long long waited = global_timer_ns() - start;
    if (waited > kFirstCheckNs &&
        wait_give_up(abort_word, waited, abort_raise_value(kFinishSource, kind, 0, blockIdx.x)))
      return;
  }
}

// Drains the items of one epoch's half, as the dyn and finish kernels both do.
__device__ __forceinline__ void drain_epoch(const GdnCommitLayers& rec, const CommitBase& b, CommitHalf& half,
                                            int n, int total) {
  auto next = [&]() {
    return block_broadcast(first_thread() ? static_cast<int>(atomicAdd(&half.next.v, 1u)) : 0);
  };
  DoneCounter done{&half.done.v};
  drive<kCommitLimit>(b, n, false, rec.layer_skips, total, next, [&]() { done.add(); });
  done.flush();
}

__device__ __forceinline__ int epoch_total(const GdnCommitLayers& rec, const CommitBase& b) {
  if (all_layers_skipped(rec.layer_skips, rec.layers)) return 0;
  return rec.layers * b.per_layer();
}

}  // namespace gdn

template <int R>
__global__ void __launch_bounds__(128) gdn_commit_layers_pipe_kernel(GdnCommitLayers rec, int conv_items) {
  const CommitBase b = base_of(rec, conv_items);
  const int n = accepted_rows(*rec.accepted, R);
  drive_strided<R>(b, n, rec.state_in_place != 0, rec.layers);
}

__global__ void __launch_bounds__(128) gdn_commit_layers_seg_kernel(GdnCommitSeg rec, int conv_items) {
  const SegRow e = rec.table[blockIdx.y];
  if (e.pos != 0 || e.accepted < 1) return;
  const int n = accepted_rows(e.accepted, kCommitLimit);
  const size_t first = static_cast<size_t>(e.first_row);
  const CommitBase b{e.state + rec.state_offset,
                     rec.conv_rows + first * rec.channels,
                     rec.raw_rows + first * rec.channels,
                     rec.g_rows + first * rec.value_heads,
                     rec.beta_rows + first * rec.value_heads,
                     rec.state_stride,
                     rec.row_stride,
                     rec.gate_stride,
                     rec.channels,
                     rec.key_heads,
                     rec.value_heads,
                     conv_items};
  drive_strided<kCommitLimit>(b, n, rec.one_row_in_place != 0 && e.rows == 1, rec.layers);
}

__global__ void gdn_commit_begin_kernel(CommitCtl* ctl, const int32_t* epoch_source,
                                        volatile uint32_t* mirror) {
  const uint32_t e = static_cast<uint32_t>(*reinterpret_cast<const volatile int32_t*>(epoch_source));
  CommitHalf& half = ctl->half[e & 1];
  half.next.v = 0;
  half.done.v = 0;
  ctl->current.v = e;
  ctl->lazy.v = 0;
  __threadfence();
  store_release(&half.opened.v, e);
  if (mirror) *mirror = e;
}

__global__ void __launch_bounds__(128)
    gdn_commit_layers_dyn_kernel(GdnCommitLayers rec, int conv_items, CommitCtl* ctl) {
  const uint32_t e = load_acquire(&ctl->current.v);
  CommitHalf& half = ctl->half[e & 1];
  if (blockIdx.x == 0 && first_thread()) store_release(&half.started.v, e);
  const CommitBase b = base_of(rec, conv_items);
  const int n = accepted_rows(*rec.accepted, kCommitLimit);
  const int total = epoch_total(rec, b);
  if (total == 0) return;
  drain_epoch(rec, b, half, n, total);
}

__global__ void __launch_bounds__(128)
    gdn_commit_finish_kernel(GdnCommitLayers rec, int conv_items, CommitCtl* ctl,
                             unsigned long long* abort_word) {
  int go = 0;
  uint32_t e = 0;
  if (first_thread()) {
    e = load_acquire(&ctl->current.v);
    go = e != load_acquire(&ctl->finished.v);
  }
  if (!block_broadcast(go)) return;
  e = static_cast<uint32_t>(block_broadcast(static_cast<int>(e)));
  CommitHalf& half = ctl->half[e & 1];
  const CommitBase b = base_of(rec, conv_items);
  const int total = epoch_total(rec, b);
  if (first_thread()) finish_wait([&]() { return load_acquire(&half.opened.v) == e; }, 1, abort_word);
  __syncthreads();
  const int n = accepted_rows(*rec.accepted, kCommitLimit);
  if (total > 0) drain_epoch(rec, b, half, n, total);
  if (first_thread()) {
    finish_wait([&]() { return load_acquire(&half.done.v) == static_cast<uint32_t>(total); }, 2, abort_word);
    finish_wait([&]() { return load_acquire(&half.started.v) == e; }, 3, abort_word);
    if (blockIdx.x == 0) {
      __threadfence();
      store_release(&ctl->finished.v, e);
    }
  }
}

namespace gdn {

// The lazy form's L2 warm-up: the ranges as one byte sequence, block b from b x 128 KiB on in
// steps of 4 MiB, while the watch word shows a marked value.
__device__ __forceinline__ void lazy_prefetch(const GdnLazyPf& pf, CommitCtl* ctl, const uint32_t* watch,
                                              uint32_t value, unsigned long long* abort_word) {
  constexpr uint64_t kWindow = 128 * 1024, kStride = 4 * 1024 * 1024, kPiece = 32 * 1024;
  const uint32_t mark_a = value | 0x80000000u, mark_b = value | 0x40000000u;
  uint32_t acc = 0;
  uint64_t total = 0;
  for (int r = 0; r < 12; ++r) total += pf.bytes[r];
  // Wait until the window marks its state (or releases us).
  for (;;) {
    const uint32_t w = load_acquire(watch);
    if (w == value) return;
    if (w == mark_a || w == mark_b) break;
    if (abort_word && *reinterpret_cast<volatile unsigned long long*>(abort_word) != 0) return;
    wait_pause(256);
  }
  for (uint64_t start = static_cast<uint64_t>(blockIdx.x) * kWindow; start < total; start += kStride) {
    const uint64_t end = start + kWindow < total ? start + kWindow : total;
    uint64_t at = start, last = 0;
    bool any = false;
    int r = 0;
    uint64_t base = 0;  // offset of range r in the sequence
    while (r < 12 && base + pf.bytes[r] <= at) base += pf.bytes[r++];
    while (at < end && r < 12) {
      const uint64_t in_range = at - base;
      uint64_t len = pf.bytes[r] - in_range;
      if (len > kPiece) len = kPiece;
      if (len > end - at) len = end - at;
      const uint64_t rounded = len & ~static_cast<uint64_t>(15);
      if (rounded >= 16) {
        prefetch_l2_bulk(reinterpret_cast<const void*>(pf.addr[r] + in_range),
                         static_cast<unsigned>(rounded));
        last = pf.addr[r] + in_range + rounded - 16;
        any = true;
      }
      at += len;
      if (at - base >= pf.bytes[r]) base += pf.bytes[r++];
    }
    if (any) {
      const uint4 v = *reinterpret_cast<const uint4*>(last);
      acc ^= v.x ^ v.y ^ v.z ^ v.w;
    }
    const uint32_t w = load_acquire(watch);
    if (w != mark_a && w != mark_b) break;
  }
  if (acc == 0x9E3779B9u) ctl->lazy.more = acc;
}

// Whether the lazy prefetch has work: some id below the limit without an entry in the table.
__device__ __forceinline__ bool lazy_ids_missing(const GdnLazyPf& pf) {
  const int lane = threadIdx.x;
  bool miss = false;
  for (int i = lane; i < pf.id_count; i += 32) {
    const int id = pf.ids[i];
    if (id >= 0 && id < pf.id_limit && pf.id_table[id] == 0) miss = true;
  }
  return __any_sync(0xffffffffu, miss);
}

}  // namespace gdn

__global__ void __launch_bounds__(128)
    gdn_commit_lazy_kernel(GdnCommitLayers rec, int conv_items, CommitCtl* ctl, int free_layers,
                           const uint32_t* watch, uint32_t watch_value, GdnLazyPf pf,
                           unsigned long long* abort_word) {
  const CommitBase b = base_of(rec, conv_items);
  const int per = b.per_layer();
  const int total = epoch_total(rec, b);
  const int free_items = free_layers * per;
  int n = 0;
  if (total > 0) n = accepted_rows(*rec.accepted, kCommitLimit);
  // Items, one at a time: taken only while the layer is free or the window has moved on.
  for (;;) {
    int take = -1;
    if (first_thread()) {
      for (;;) {
        const uint32_t seen = *reinterpret_cast<volatile uint32_t*>(&ctl->lazy.v);
        const int i = seen < static_cast<uint32_t>(total) ? static_cast<int>(seen) : total;
        if (i >= total) break;
        if (!(i < free_items || (watch && load_acquire(watch) != watch_value))) break;
        if (atomicCAS(&ctl->lazy.v, seen, seen + 1) == seen) {
          take = i;
          break;
        }
      }
    }
    take = block_broadcast(take);
    if (take < 0) break;
    const int layer = take / per, i = take % per;
    if (layer_skipped(rec.layer_skips, layer) || n < 1) continue;
    if (i < 4 * b.H) {
      __shared__ CommitSmem<kCommitLimit> sm;
      CommitPre<kCommitLimit> p;
      load_state_item<kCommitLimit>(p, b, layer, i, n);
      run_state_item<kCommitLimit>(p, sm, b, layer, i, n);
    } else {
      run_conv_item(b, layer, i - 4 * b.H, n);
    }
  }
  // The L2 warm-up.
  if (blockIdx.x >= 32 || !watch || pf.bytes[0] == 0) return;
  int go = 0;
  if (threadIdx.y == 0) go = lazy_ids_missing(pf);
  if (!block_broadcast(go)) return;
  if (first_thread()) lazy_prefetch(pf, ctl, watch, watch_value, abort_word);
}

namespace commit_build {

namespace {

int conv_items_of(int channels) {
  return (channels + 127) / 128;
}

dim3 commit_block() {
  return dim3(32, 4);
}

unsigned grid_of(int blocks) {
  return static_cast<unsigned>(blocks > 1 ? blocks : 1);
}

}  // namespace

void layers(const GdnCommitLayers& rec, cudaStream_t stream, int blocks, int window_rows) {
  const LaunchShape s = shape_of(dim3(grid_of(blocks)), commit_block(), stream);
  if (window_rows > 8)
    launch(s, gdn_commit_layers_pipe_kernel<16>, rec, conv_items_of(rec.channels));
  else
    launch(s, gdn_commit_layers_pipe_kernel<8>, rec, conv_items_of(rec.channels));
}

void seg(const GdnCommitSeg& rec, cudaStream_t stream, int blocks) {
  launch(shape_of(dim3(grid_of(blocks), rec.entries), commit_block(), stream), gdn_commit_layers_seg_kernel,
         rec, conv_items_of(rec.channels));
}

void begin(CommitCtl* ctl, const int32_t* epoch_source, volatile uint32_t* epoch_mirror,
           cudaStream_t stream) {
  launch(shape_of(dim3(1), dim3(1), stream), gdn_commit_begin_kernel, ctl, epoch_source, epoch_mirror);
}

void dyn(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks) {
  launch(shape_of(dim3(grid_of(blocks)), commit_block(), stream), gdn_commit_layers_dyn_kernel, rec,
         conv_items_of(rec.channels), ctl);
}

void finish(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks) {
  launch(shape_of(dim3(grid_of(blocks)), commit_block(), stream), gdn_commit_finish_kernel, rec,
         conv_items_of(rec.channels), ctl, core::abort_word_current());
}

void lazy(const GdnCommitLayers& rec, CommitCtl* ctl, int free_layers, const uint32_t* watch,
          uint32_t watch_value, cudaStream_t stream, int blocks, const GdnLazyPf& pf) {
  launch(shape_of(dim3(grid_of(blocks)), commit_block(), stream), gdn_commit_lazy_kernel, rec,
         conv_items_of(rec.channels), ctl, free_layers, watch, watch_value, pf, core::abort_word_current());
}

}  // namespace commit_build

}  // namespace trevik::kernels
