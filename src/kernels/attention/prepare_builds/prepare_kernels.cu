// The attention prepare kernel and its launch, for each build.
#include "kernels/attention/attn_prepare.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/prepare_builds/prepare_builds.h"
#include "kernels/elementwise.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels::prepare_build {

namespace {

__device__ __forceinline__ PrepDest prep_dest(const NoPrepSegs& segs, int64_t t, int64_t& index) {
  index = t;
  return segs.d;
}

__device__ __forceinline__ PrepDest prep_dest(const PrepSegs& segs, int64_t t, int64_t& index) {
  int s = 0;
  for (int k = 1; k < segs.n_segs; ++k)
    if (segs.tok_start[k] <= t) s = k;
  index = t - segs.tok_start[s];
  PrepDest d;
  d.k_cache = segs.k_cache[s];
  d.v_cache = segs.v_cache[s];
  d.start_dev = segs.start_dev[s];
  d.start = segs.start[s];
  d.kv8 = segs.kv8[s];
  d.far = segs.far[s];
  return d;
}

__device__ __forceinline__ PrepDest prep_dest(const DevPrepSegs& segs, int64_t t, int64_t& index) {
  const DevSegTable* tab = segs.segs;
  const int n = tab->n;
  int s = 0;
  for (int k = 1; k < n; ++k)
    if (tab->row_start[k] <= t) s = k;
  index = t - tab->row_start[s];
  const SlotKv& slot = segs.kv[static_cast<int64_t>(s) * segs.kv_stride];
  PrepDest d;
  d.k_cache = slot.k16;
  d.v_cache = slot.v16;
  d.start = tab->base[s];
  d.kv8 = slot.kv;
  d.far = slot.far;
  return d;
}

// The normalised 256-point Walsh-Hadamard transform of buf, in place, by 256 threads.
__device__ __forceinline__ void hadamard256_block(float* buf, int i) {
  for (int b = 1; b < 256; b <<= 1) {
    const float a = buf[i];
    const float p = buf[i ^ b];
    __syncthreads();
    buf[i] = (i & b) ? p - a : p + a;
    __syncthreads();
  }
  buf[i] *= 0.0625f;
  __syncthreads();
}

template <int W, class Tin, class Tout, class Segs>
__global__ void __launch_bounds__(W)
    attn_qk_prepare_kernel(const Tin* q_in, const Tin* k_in, const Tin* v_in, const float* q_norm,
                           const float* k_norm, float eps, RopeSpec rope, const int32_t* positions, int n_q,
                           int n_kv, Tout* q_out, int gate_interleaved, int64_t ring, Segs segs) {
  launch_dependents();
  grid_dependency_wait();
  __shared__ float ys[W];
  __shared__ float vs[W];
  __shared__ float warp_sums[W / 32];
  const int64_t t = blockIdx.x;
  const int h = blockIdx.y;
  const int i = threadIdx.x;
  const bool is_q = h < n_q;
  const int hk = h - n_q;
  int64_t index = 0;
  const PrepDest dest = prep_dest(segs, t, index);
  const KvFormat fmt = kv_format(dest.kv8);
  const bool rotate = W == 256 && (fmt == KvFormat::nvfp4 || fmt == KvFormat::k8v5);

  const int64_t q_stride = gate_interleaved ? 2 * W : W;
  const float x = is_q ? to_float(q_in[(t * n_q + h) * q_stride + i])
                       : to_float(k_in[(t * n_kv + hk) * static_cast<int64_t>(W) + i]);
  // RMS norm.
  float sq = x * x;
  for (int o = 16; o > 0; o >>= 1) sq += __shfl_xor_sync(0xffffffffu, sq, o);
  if ((i & 31) == 0) warp_sums[i >> 5] = sq;
  __syncthreads();
  float sum = 0.0f;
  for (int w = 0; w < W / 32; ++w) sum += warp_sums[w];
  float y = x * fast_rsqrt(eps + sum / W) * (is_q ? q_norm : k_norm)[i];
  ys[i] = y;
  __syncthreads();
  // Rotary embedding of the first n_rot values (halves paired).
  if (i < rope.n_rot) {
    const int half = rope.n_rot / 2;
    const int j = i % half;
    const int p = positions[3 * t + rope.axis[j]];
    const float angle = rope.inv_freq[j] * static_cast<float>(p);
    float c = cosf(angle), s = sinf(angle);
    if (rope.mscale != 1.0f) {
      c *= rope.mscale;
      s *= rope.mscale;
    }
    y = i < half ? y * c - s * ys[i + half] : y * c + s * ys[i - half];
  }
  __syncthreads();
  ys[i] = y;
  __syncthreads();
  if (rotate) {
    hadamard256_block(ys, i);
    y = ys[i];
  }
  if (is_q) {
    from_float(q_out + (t * n_q + h) * static_cast<int64_t>(W) + i, y);
    return;
  }
  const float v = to_float(v_in[(t * n_kv + hk) * static_cast<int64_t>(W) + i]);
  vs[i] = v;
  __syncthreads();
  if (rotate && fmt == KvFormat::k8v5) hadamard256_block(vs, i);

  int64_t slot = (dest.start_dev ? static_cast<int64_t>(*dest.start_dev) : dest.start) + index;
  if (ring >= 1) slot %= ring;
  const bool far = slot >= dest.far.start;
  const int64_t cell = far ? slot - dest.far.start : slot;

  if (fmt == KvFormat::fp16) {
    const int64_t off = kv_row_offset(cell, hk, n_kv, far ? 0 : dest.kv8.row_stride, 2 * W);
    auto* kp = static_cast<uint8_t*>(far ? dest.far.k16 : dest.k_cache) + off;
    auto* vp = static_cast<uint8_t*>(far ? dest.far.v16 : dest.v_cache) + off;
    reinterpret_cast<uint16_t*>(kp)[i] = half_bits(y);
    reinterpret_cast<uint16_t*>(vp)[i] = half_bits(vs[i]);
    return;
  }
  uint8_t* kp = static_cast<uint8_t*>(far ? dest.far.k : dest.kv8.k);
  uint8_t* vp = static_cast<uint8_t*>(far ? dest.far.v : dest.kv8.v);
  uint8_t* ksp = static_cast<uint8_t*>(far ? dest.far.k_scale : dest.kv8.k_scale);
  uint8_t* vsp = static_cast<uint8_t*>(far ? dest.far.v_scale : dest.kv8.v_scale);
  const int64_t stride = far ? dest.far.row_stride : dest.kv8.row_stride;
  const int64_t kb = kv_k_row_bytes(fmt, W), vb = kv_v_row_bytes(fmt, W), sb = kv_scale_row_bytes(fmt, W);
  kp += kv_row_offset(cell, hk, n_kv, stride, kb);
  vp += kv_row_offset(cell, hk, n_kv, stride, vb);
  if (fmt == KvFormat::int8) {
    if (i < W / 64) {
      const int64_t so = kv_row_offset(cell, hk, n_kv, stride, sb);
      encode_int8_group(ys + 64 * i, reinterpret_cast<int8_t*>(kp) + 64 * i,
                        reinterpret_cast<uint16_t*>(ksp + so) + i);
      encode_int8_group(vs + 64 * i, reinterpret_cast<int8_t*>(vp) + 64 * i,
                        reinterpret_cast<uint16_t*>(vsp + so) + i);
    }
  } else if (fmt == KvFormat::nvfp4) {
    if (i < W / 16) {
      const int64_t so = kv_row_offset(cell, hk, n_kv, stride, sb);
      encode_nvfp4_group(ys + 16 * i, kp + 8 * i, ksp + so + i);
      encode_nvfp4_group(vs + 16 * i, vp + 8 * i, vsp + so + i);
    }
  } else if (i < W / 32) {
    encode_q8_0_block(ys + 32 * i, kp + kQ8Block * i);
    encode_q5_1_block(vs + 32 * i, vp + kQ5Block * i);
  }
}

}  // namespace

template <int W, class Tin, class Tout, class Segs>
void launch(const Tin* q_in, const Tin* k_in, const Tin* v_in, const float* q_norm, const float* k_norm, float eps,
            const RopeSpec& rope, const int32_t* positions, int64_t n_tokens, int n_q, int n_kv, Tout* q_out,
            bool gate_interleaved, int64_t ring, const Segs& segs, cudaStream_t stream) {
  launch_dependent(dim3(static_cast<unsigned>(n_tokens), static_cast<unsigned>(n_q + n_kv)), dim3(W), 0,
                   stream, attn_qk_prepare_kernel<W, Tin, Tout, Segs>, q_in, k_in, v_in, q_norm, k_norm, eps,
                   rope, positions, n_q, n_kv, q_out, gate_interleaved ? 1 : 0, ring, segs);
}

TREVIK_PREPARE_INSTANCES

}  // namespace trevik::kernels::prepare_build
