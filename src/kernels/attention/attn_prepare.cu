#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "kernels/attention/attn_prepare.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/elementwise.h"
#include "platform/log.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

void attn_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_message(platform::kLogError, "trevik", format, args);
  va_end(args);
  std::exit(1);
}

void attn_abort(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_message(platform::kLogError, "trevik", format, args);
  va_end(args);
  std::abort();
}

void attn_check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) attn_fail("%s: %s", name, cudaGetErrorString(e));
}

RopeSpec rope_spec_fill(const RopeSpec& in) {
  RopeSpec r = in;
  const int n = in.n_rot;
  if (n <= 0) return r;
  const RopeScaling& sc = in.scaling;
  const bool on = sc.type != 0;
  const double s = sc.freq_scale > 0 ? sc.freq_scale : 1.0 / sc.factor;
  const bool ramped = sc.ext_factor != 0;  // NaN counts as non-zero
  double low = 0, high = 0;
  if (on) {
    low = std::floor(sc.corr_dim(n, sc.beta_fast));
    high = std::ceil(sc.corr_dim(n, sc.beta_slow));
  }
  const float low_f = static_cast<float>(std::max(0.0, low));
  const float high_f = static_cast<float>(std::min(static_cast<double>(n - 1), high));
  const float den = std::max(high_f - low_f, 0.001f);
  for (int j = 0; j < n / 2 && j < 128; ++j) {
    const double theta = std::pow(static_cast<double>(in.base), -2.0 * j / n);
    if (!on) {
      r.inv_freq[j] = static_cast<float>(theta);
      continue;
    }
    double ramp = 0;
    if (ramped) {
      const float y = (static_cast<float>(j) - low_f) / den;
      ramp = (1.0f - std::min(std::max(y, 0.0f), 1.0f)) * sc.ext_factor;
    }
    r.inv_freq[j] = static_cast<float>(theta * s * (1 - ramp) + ramp * theta);
  }
  if (on)
    r.mscale = static_cast<float>(ramped ? sc.attn_factor * (1 + 0.1 * std::log(1 / s)) : sc.attn_factor);
  return r;
}

bool dev_seg_table_fill(DevSegTable& table, int n, const int32_t* rows, const int32_t* base, int group,
                        const uint32_t* const* tree_masks) {
  if (n < 1 || n > 64 || group < 1) return false;
  table = DevSegTable{};
  table.n = n;
  for (int s = 0; s < n; ++s) {
    if (rows[s] < 0) return false;
    table.row_start[s + 1] = table.row_start[s] + rows[s];
    table.tile_start[s + 1] = table.tile_start[s] + (group * rows[s] + 15) / 16;
    table.base[s] = base[s];
    table.tree_mask[s] = tree_masks ? tree_masks[s] : nullptr;
  }
  return true;
}

namespace {

// A launch of one destination.
struct NoPrepSegs {
  PrepDest d;
};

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

bool rot_ok(int n_rot, int w) {
  return n_rot > 0 && n_rot % 2 == 0 && n_rot <= w;
}

template <int W, class Tin, class Tout, class Segs>
void launch_prepare(const char* name, const Tin* q_in, const Tin* k_in, const Tin* v_in, const float* q_norm,
                    const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                    int64_t n_tokens, int n_q, int n_kv, Tout* q_out, bool gate_interleaved, int64_t ring,
                    const Segs& segs, cudaStream_t stream) {
  const RopeSpec filled = rope_spec_fill(rope);
  launch_dependent(dim3(static_cast<unsigned>(n_tokens), static_cast<unsigned>(n_q + n_kv)), dim3(W), 0,
                   stream, attn_qk_prepare_kernel<W, Tin, Tout, Segs>, q_in, k_in, v_in, q_norm, k_norm, eps,
                   filled, positions, n_q, n_kv, q_out, gate_interleaved ? 1 : 0, ring, segs);
  attn_check_launch(name);
}

PrepDest make_dest(void* k_cache, void* v_cache, int64_t start, const int32_t* start_dev, const KvInt8* kv8,
                   const KvFar* far) {
  PrepDest d;
  d.k_cache = k_cache;
  d.v_cache = v_cache;
  d.start = start;
  d.start_dev = start_dev;
  if (kv8) d.kv8 = *kv8;
  if (far) d.far = *far;
  return d;
}

}  // namespace

void attn_qk_prepare(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                     const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                     int64_t n_tokens, int n_q, int n_kv, float* q_out, void* k_cache, void* v_cache,
                     int64_t start, cudaStream_t stream, int head_width, bool gate_interleaved, int64_t ring,
                     const int32_t* start_dev, const KvInt8* kv8, const KvFar* far) {
  if (n_tokens <= 0) return;
  if ((head_width != 128 && head_width != 256) || !rot_ok(rope.n_rot, head_width))
    attn_fail("attn_qk_prepare: a rotary width of %d in %d-wide heads", rope.n_rot, head_width);
  const NoPrepSegs segs{make_dest(k_cache, v_cache, start, start_dev, kv8, far)};
  if (head_width == 256)
    launch_prepare<256>("attn_qk_prepare", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, n_tokens,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
  else
    launch_prepare<128>("attn_qk_prepare", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, n_tokens,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
}

void attn_qk_prepare_bf16(const uint16_t* q_in, const uint16_t* k_in, const uint16_t* v_in,
                          const float* q_norm, const float* k_norm, float eps, const RopeSpec& rope,
                          const int32_t* positions, int64_t n_tokens, int n_q, int n_kv, uint16_t* q_out,
                          void* k_cache, void* v_cache, int64_t start, cudaStream_t stream, const KvInt8* kv8,
                          const KvFar* far) {
  if (n_tokens <= 0) return;
  if (!rot_ok(rope.n_rot, 256)) attn_fail("attn_qk_prepare_bf16: a rotary width of %d", rope.n_rot);
  const NoPrepSegs segs{make_dest(k_cache, v_cache, start, nullptr, kv8, far)};
  launch_prepare<256>("attn_qk_prepare_bf16", reinterpret_cast<const Bf16Bits*>(q_in),
                      reinterpret_cast<const Bf16Bits*>(k_in), reinterpret_cast<const Bf16Bits*>(v_in),
                      q_norm, k_norm, eps, rope, positions, n_tokens, n_q, n_kv,
                      reinterpret_cast<Bf16Bits*>(q_out), true, 0, segs, stream);
}

void attn_qk_prepare_segs(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                          const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                          int n_q, int n_kv, float* q_out, const PrepSegs& segs, cudaStream_t stream,
                          int head_width, bool gate_interleaved, int64_t ring) {
  const bool count_ok = segs.n_segs >= 1 && segs.n_segs <= 64;
  const int64_t total = count_ok ? segs.tok_start[segs.n_segs] : 0;
  if (!count_ok || total < 1 || (head_width != 128 && head_width != 256) || !rot_ok(rope.n_rot, head_width))
    attn_fail("attn_qk_prepare_segs: invalid arguments");
  if (head_width == 256)
    launch_prepare<256>("attn_qk_prepare_segs", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, total,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
  else
    launch_prepare<128>("attn_qk_prepare_segs", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, total,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
}

void attn_qk_prepare_segs_dev(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                              const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                              int64_t n_tokens, int n_q, int n_kv, float* q_out, const DevSegTable* table,
                              const SlotKv* kv, int32_t kv_stride, cudaStream_t stream, int64_t ring) {
  if (n_tokens < 1 || !table || !kv || kv_stride < 1 || !rot_ok(rope.n_rot, 256))
    attn_fail("attn_qk_prepare_segs_dev: invalid arguments");
  const DevPrepSegs segs{table, kv, kv_stride};
  launch_prepare<256>("attn_qk_prepare_segs_dev", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions,
                      n_tokens, n_q, n_kv, q_out, true, ring, segs, stream);
}

}  // namespace trevik::kernels
