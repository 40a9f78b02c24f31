#include "kernels/qsa/qsa_dec_post.h"
#include "kernels/qsa/qsa_device.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

// The planes one KV row is written to, and how.
enum Storage : int { kK8v5 = 0, kQ4 = 1, kInt8 = 2, kFp16 = 3 };

struct RowPlanes {
  uint8_t *k8, *v8;
  uint16_t *k8_scale, *v8_scale;
  uint8_t *k4, *v4;
  bool fp4;
  uint8_t *k8v5_k, *k8v5_v;
  uint16_t *k16, *v16;
  const int32_t* block_table;
  KvHostPools host;
  Storage storage;
};

// An int8 group of 64 over two warps (warp pairs share `pair_max`): the code of x and the scale.
__device__ __forceinline__ int8_t int8_pair_code(float x, float* pair_max, uint16_t& scale) {
  const int t = threadIdx.x;
  const float m = warp_max(fabsf(x), 32);
  if ((t & 31) == 0) pair_max[t >> 5] = m;
  __syncthreads();
  const int w = (t >> 5) & ~1;
  scale = half_bits(fmaxf(pair_max[w], pair_max[w + 1]) / 127.0f);
  __syncthreads();
  return int8_code(x, half_value(scale));
}

template <class T>
__device__ __forceinline__ void put(T* plane, int64_t at, T value) {
  if (plane) plane[at] = value;
}

// Encodes and stores one (row, head) of K (already normalised and rotated) and V; writes the K
// the pools hold back into `k_back`. Every thread of the block must call it.
__device__ void store_kv(const RowPlanes& pl, float k, float v, float* k_back, const Dest& d, float* row,
                         float* pair_max) {
  const int t = threadIdx.x, lane = t & 31, g = t >> 5;
  const int64_t vr = d.vram;
  if (pl.storage == kK8v5 || pl.storage == kQ4) {
    k = hadamard256(k, row);
    v = hadamard256(v, row);
    *k_back = k;
    if (pl.storage == kK8v5) {
      store_everywhere(encode_q8_0_group<true>(k), d, 8 * kQ8Block, g * kQ8Block, pl.k8v5_k,
                       static_cast<uint8_t*>(pl.host.k8v5_k), nullptr, lane);
      store_everywhere(encode_q5_1_group<true>(v), d, 8 * kQ5Block, g * kQ5Block, pl.k8v5_v,
                       static_cast<uint8_t*>(pl.host.k8v5_v), nullptr, lane);
    } else {
      const GroupBytes gk = pl.fp4 ? encode_q4_group<true, true>(k) : encode_q4_group<false, true>(k);
      const GroupBytes gv = pl.fp4 ? encode_q4_group<true, true>(v) : encode_q4_group<false, true>(v);
      store_everywhere(gk, d, 8 * kQ4Group, g * kQ4Group, pl.k4, static_cast<uint8_t*>(pl.host.k4), nullptr,
                       lane);
      store_everywhere(gv, d, 8 * kQ4Group, g * kQ4Group, pl.v4, static_cast<uint8_t*>(pl.host.v4), nullptr,
                       lane);
    }
    return;
  }
  *k_back = k;
  if (pl.storage == kInt8) {
    uint16_t ks, vs;
    const int8_t kc = int8_pair_code(k, pair_max, ks), vc = int8_pair_code(v, pair_max, vs);
    const bool first = (t & 63) == 0;
    if (vr >= 0) {
      pl.k8[vr * 256 + t] = static_cast<uint8_t>(kc);
      pl.v8[vr * 256 + t] = static_cast<uint8_t>(vc);
      if (first) pl.k8_scale[vr * 4 + t / 64] = ks, pl.v8_scale[vr * 4 + t / 64] = vs;
    }
    put(static_cast<int8_t*>(pl.host.k8), d.host * 256 + t, kc);
    put(static_cast<int8_t*>(pl.host.v8), d.host * 256 + t, vc);
    if (first) {
      put(static_cast<uint16_t*>(pl.host.k8_scale), d.host * 4 + t / 64, ks);
      put(static_cast<uint16_t*>(pl.host.v8_scale), d.host * 4 + t / 64, vs);
    }
    return;
  }
  const uint16_t kh = half_bits(k), vh = half_bits(v);
  if (vr >= 0) {
    pl.k16[vr * 256 + t] = kh;
    pl.v16[vr * 256 + t] = vh;
  }
  put(static_cast<uint16_t*>(pl.host.k16), d.host * 256 + t, kh);
  put(static_cast<uint16_t*>(pl.host.v16), d.host * 256 + t, vh);
}

// The KV CTA of (row r, head h).
__device__ void kv_cta(const QsaDecKvPost& rec, const RowPlanes& pl, int r, int h, int n_kv, int64_t kv_block,
                       const RopeArgs& rope) {
  __shared__ float row[256];
  __shared__ float warp_sums[kThreads / 32];
  const int t = threadIdx.x;
  const int stride = rec.k_pos_stride > 0 ? rec.k_pos_stride : n_kv;
  const int64_t at = (static_cast<int64_t>(r) * n_kv + h) * 256 + t;
  const float k = norm_rope(rec.k[at], 256, rec.k_norm, rec.eps,
                            rec.k_pos[static_cast<int64_t>(r) * stride + h], rope, row, warp_sums);
  const Dest d = dest_of(pl.block_table, rec.steps[r].pos, h, n_kv, kv_block);
  store_kv(pl, k, rec.v[at], rec.k + at, d, row, warp_sums);
}

// The indexer CTA over rows first .. first + n - 1 with the given state.
template <int D>
__device__ void indexer_cta(const QsaDecKvPost& rec, const RowState& st, float* ring_save, int first, int n,
                            int n_kv, const RopeArgs& rope) {
  const int t = threadIdx.x;
  if (ring_save && t < D)
    for (int j = 0; j < 3; ++j) ring_save[j * D + t] = st.ring[j * D + t];
  __syncthreads();
  const int stride = rec.k_pos_stride > 0 ? rec.k_pos_stride : n_kv;
  for (int r = first; r < first + n; ++r) {
    const int64_t pos = rec.steps[r].pos;
    const int64_t offset = rec.k_pos ? rec.k_pos[static_cast<int64_t>(r) * stride] - pos : 0;
    append_row<D>(st, rec.idx_k + static_cast<int64_t>(r) * D, pos, 0, offset, rec.idx_k_norm, rec.eps, rope);
    __syncthreads();
  }
}

template <int D>
__global__ void q_post_kernel(QsaDecQPost rec, int rows, int n_head, int idx_n_head, RopeArgs rope) {
  __shared__ float row[256];
  __shared__ float warp_sums[kThreads / 32];
  launch_dependents();
  (void)idx_n_head;
  const int t = threadIdx.x;
  const int n_q = rec.mode == 2 ? 0 : rows * n_head;
  const int cta = blockIdx.x;
  if (cta < n_q) {
    float v = norm_rope(rec.qg[static_cast<int64_t>(cta) * 512 + t], 256, rec.q_norm, rec.eps, rec.q_pos[cta],
                        rope, row, warp_sums);
    if (rec.rotate) v = hadamard256(v, row);
    rec.q_out[static_cast<int64_t>(cta) * 256 + t] = v;
    return;
  }
  const int k = cta - n_q;
  float* q = rec.idx_q + static_cast<int64_t>(k) * D;
  const float v =
      norm_rope(t < D ? q[t] : 0.0f, D, rec.idx_q_norm, rec.eps, rec.idx_pos[k], rope, row, warp_sums);
  if (t < D) q[t] = v;
}

__device__ RowPlanes one_slot_planes(const QsaDecKvPost& rec) {
  RowPlanes pl{static_cast<uint8_t*>(rec.k8),
               static_cast<uint8_t*>(rec.v8),
               static_cast<uint16_t*>(rec.k8_scale),
               static_cast<uint16_t*>(rec.v8_scale),
               static_cast<uint8_t*>(rec.k4),
               static_cast<uint8_t*>(rec.v4),
               rec.fp4 != 0,
               static_cast<uint8_t*>(rec.k8v5_k),
               static_cast<uint8_t*>(rec.k8v5_v),
               nullptr,
               nullptr,
               rec.block_table,
               rec.host,
               kInt8};
  pl.host.k16 = pl.host.v16 = nullptr;
  pl.storage = rec.k8v5_k ? kK8v5 : rec.k4 ? kQ4 : kInt8;
  return pl;
}

template <int D>
__global__ void kv_post_kernel(QsaDecKvPost rec, int rows, int n_kv, int64_t kv_block, RopeArgs rope) {
  const int n_heads = rec.mode == 2 ? 0 : rows * n_kv;
  const int cta = blockIdx.x;
  if (cta < n_heads) {
    kv_cta(rec, one_slot_planes(rec), cta / n_kv, cta % n_kv, n_kv, kv_block, rope);
    return;
  }
  const RowState st{rec.idx_ring, rec.idx_open, rec.idx_pool, rec.idx_stride, rec.idx_committed, rec.idx_cap};
  indexer_cta<D>(rec, st, rec.idx_ring_save, 0, rows, n_kv, rope);
}

template <int D>
__global__ void kv_post_seg_kernel(QsaDecKvPost rec, QsaSegTable table, int rows, int n_kv, int64_t kv_block,
                                   RopeArgs rope, bool eight_bit) {
  const int n_heads = rec.mode == 2 ? 0 : rows * n_kv;
  const int cta = blockIdx.x;
  if (cta < n_heads) {
    const int r = cta / n_kv;
    const int32_t s = table.rows[r].slot;
    if (s < 0) return;
    const QsaSegSlot& sl = table.slots[s];
    RowPlanes pl{static_cast<uint8_t*>(sl.k8),
                 static_cast<uint8_t*>(sl.v8),
                 static_cast<uint16_t*>(sl.k8_scale),
                 static_cast<uint16_t*>(sl.v8_scale),
                 static_cast<uint8_t*>(rec.k4),
                 static_cast<uint8_t*>(rec.v4),
                 rec.fp4 != 0,
                 static_cast<uint8_t*>(sl.k8v5_k),
                 static_cast<uint8_t*>(sl.k8v5_v),
                 static_cast<uint16_t*>(sl.k16),
                 static_cast<uint16_t*>(sl.v16),
                 sl.block_table,
                 sl.host,
                 kInt8};
    pl.storage = sl.k8v5_k ? kK8v5 : rec.k4 ? kQ4 : eight_bit ? kInt8 : kFp16;
    kv_cta(rec, pl, r, cta % n_kv, n_kv, kv_block, rope);
    return;
  }
  const QsaSegRun run = table.segs[cta - n_heads];
  if (run.slot < 0) return;
  const QsaSegSlot& sl = table.slots[run.slot];
  const RowState st{sl.idx_ring, sl.idx_open, sl.idx_pool, sl.idx_stride, sl.idx_committed, sl.idx_cap};
  indexer_cta<D>(rec, st, sl.idx_ring_save, run.first_row, run.n_rows, n_kv, rope);
}

int copy_width() {
  return qsa_indexer_moe_copy() ? 256 : 128;
}

LaunchShape cta_shape(int ctas, cudaStream_t stream) {
  return shape_of(dim3(static_cast<unsigned>(ctas)), dim3(kThreads), stream);
}

}  // namespace

bool qsa_dec_post_geometry_ok(const QsaShapes& s) {
  return s.head_dim == 256 && s.idx_dim == copy_width() && s.cells_per_block == 4 && s.n_rot == kRot &&
         s.n_head_kv > 0 && s.kv_block > 0;
}

void qsa_dec_q_post(const QsaDecQPost* rec, int rows, const QsaShapes& shapes, const RopeScaling& rope,
                    cudaStream_t stream) {
  if (rows <= 0) return;
  if (!qsa_dec_post_geometry_ok(shapes) || rope.check())
    attn_fail("qsa_dec_q_post: unsupported geometry or scaling");
  const int n_head = static_cast<int>(shapes.n_head), n_idx = static_cast<int>(shapes.idx_n_head);
  const int ctas = rows * ((rec->mode == 2 ? 0 : n_head) + (rec->idx_q && rec->mode != 1 ? n_idx : 0));
  if (ctas == 0) return;
  if (shapes.idx_dim == 256)
    launch(cta_shape(ctas, stream), q_post_kernel<256>, *rec, rows, n_head, n_idx, rope_args(rope));
  else
    launch(cta_shape(ctas, stream), q_post_kernel<128>, *rec, rows, n_head, n_idx, rope_args(rope));
  qsa_check_launch("%s: %s", "qsa_dec_q_post");
}

void qsa_dec_kv_post(const QsaDecKvPost* rec, int rows, const QsaShapes& shapes, const RopeScaling& rope,
                     cudaStream_t stream) {
  if (rows <= 0) return;
  const bool with_idx = rec->idx_k && rec->mode != 1;
  if (!qsa_dec_post_geometry_ok(shapes) || rope.check() || (with_idx && rec->idx_stride < shapes.idx_dim))
    attn_fail("qsa_dec_kv_post: unsupported geometry, scaling or pooled row stride");
  const int n_kv = static_cast<int>(shapes.n_head_kv);
  const int ctas = (rec->mode == 2 ? 0 : rows * n_kv) + (with_idx ? 1 : 0);
  if (ctas == 0) return;
  if (shapes.idx_dim == 256)
    launch(cta_shape(ctas, stream), kv_post_kernel<256>, *rec, rows, n_kv, shapes.kv_block, rope_args(rope));
  else
    launch(cta_shape(ctas, stream), kv_post_kernel<128>, *rec, rows, n_kv, shapes.kv_block, rope_args(rope));
  qsa_check_launch("%s: %s", "qsa_dec_kv_post");
}

void qsa_dec_kv_post_seg(const QsaDecKvPost* rec, const QsaSegTable* table, int rows, const QsaShapes& shapes,
                         const RopeScaling& rope, bool eight_bit, cudaStream_t stream) {
  if (rows <= 0) return;
  if (!qsa_dec_post_geometry_ok(shapes) || rope.check() || table->n_segs <= 0 || table->n_segs > rows)
    attn_fail("qsa_dec_kv_post_seg: unsupported geometry, scaling or table");
  const int n_kv = static_cast<int>(shapes.n_head_kv);
  const int ctas = (rec->mode == 2 ? 0 : rows * n_kv) + (rec->idx_k && rec->mode != 1 ? table->n_segs : 0);
  if (ctas == 0) return;
  if (shapes.idx_dim == 256)
    launch(cta_shape(ctas, stream), kv_post_seg_kernel<256>, *rec, *table, rows, n_kv, shapes.kv_block,
           rope_args(rope), eight_bit);
  else
    launch(cta_shape(ctas, stream), kv_post_seg_kernel<128>, *rec, *table, rows, n_kv, shapes.kv_block,
           rope_args(rope), eight_bit);
  qsa_check_launch("%s: %s", "qsa_dec_kv_post_seg");
}

}  // namespace trevik::kernels
