#include "models/deepseek41/kernels/attn_mqa.h"

#include <stdexcept>

#include "platform/gpu/device_query.h"
#include "trevik/kernels/lane_scatter.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr float kNegInf = -__builtin_huge_valf();

__device__ __forceinline__ float row_value(const RowF32& r, int i) { return r.v[i]; }
__device__ __forceinline__ float row_value(const RowF16& r, int i) { return f16_decode(r.v[i]); }
__device__ __forceinline__ float row_value(const RowFp8& r, int i) { return fp8_row_value(r, i); }
__device__ __forceinline__ float row_value(const RowFp4& r, int i) { return fp4_row_value(r, i); }

int chunks_of(const MqaArgs& a) { return a.sel && a.n_sel > 0 ? (a.n_sel + 63) / 64 + 2 : 2; }

// Block (chunk c, head group g, token t): the scores of the chunk's 64 rows for H heads, their
// maximum m and sum l of exp(s - m), and the unnormalised sums of exp(s - m) x row into O.
template <class Win, class Cmp, int H>
__global__ void __launch_bounds__(256)
    mqa_partial_kernel(MqaArgs a, int win_chunks, int chunks, float* o, float* ml) {
  __shared__ float q[H][kLatent];
  __shared__ float s[H][64];
  __shared__ const void* rows[64];
  __shared__ int any_s;
  const int c = blockIdx.x, g = blockIdx.y;
  const int64_t t = blockIdx.z;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  if (tid == 0) any_s = 0;
  __syncthreads();
  if (tid < 64) {
    const void* row = nullptr;
    if (c < win_chunks) {
      const int r = 64 * c + tid;
      if (r < a.win_len[t]) {
        int64_t slot = (static_cast<int64_t>(a.win_start[t]) + r) % a.win_capacity;
        if (slot < 0) slot += a.win_capacity;
        row = static_cast<const Win*>(a.win_rows) + slot;
      }
    } else {
      const int j = 64 * (c - win_chunks) + tid;
      if (j < a.n_sel) {
        const int32_t id = a.sel[t * a.n_sel + j];
        if (id >= 0 && id < a.cmp_valid[t]) row = static_cast<const Cmp*>(a.cmp_rows) + id;
      }
    }
    rows[tid] = row;
    if (row) atomicOr(&any_s, 1);
  }
  __syncthreads();
  const int64_t head0 = t * kMqaHeads + static_cast<int64_t>(H) * g;
  const int64_t part0 = head0 * chunks + c;  // (t x 64 + h) x C + c for head h = head0 + k: stride C
  if (!any_s) {
    if (tid < H) {
      ml[2 * (part0 + static_cast<int64_t>(tid) * chunks)] = kNegInf;
      ml[2 * (part0 + static_cast<int64_t>(tid) * chunks) + 1] = 0.0f;
    }
    return;
  }
  for (int e = tid; e < H * kLatent; e += 256) q[e / kLatent][e % kLatent] = a.q[head0 * kLatent + e];
  __syncthreads();
  // Scores: warp w takes rows w, w + 8, ..., w + 56; lane l the values 4l + 128k .. + 3.
  for (int rr = warp; rr < 64; rr += 8) {
    const void* row = rows[rr];
    float acc[H];
    for (int h = 0; h < H; ++h) acc[h] = 0.0f;
    if (row) {
      for (int k = 0; k < 4; ++k)
        for (int e = 0; e < 4; ++e) {
          const int i = 4 * lane + 128 * k + e;
          const float v = c < win_chunks ? row_value(*static_cast<const Win*>(row), i)
                                         : row_value(*static_cast<const Cmp*>(row), i);
          for (int h = 0; h < H; ++h) acc[h] = fmaf(q[h][i], v, acc[h]);
        }
    }
    // The H heads' sums in one reduce-scatter.
    const float d = kernels::lane_scatter<32, H>(acc, static_cast<unsigned>(lane));
    if (kernels::lane_scatter_stores<32, H>(static_cast<unsigned>(lane)))
      s[kernels::lane_scatter_index<32, H>(static_cast<unsigned>(lane))][rr] = row ? a.scale * d : kNegInf;
  }
  __syncthreads();
  if (tid < H) {
    float m = kNegInf;
    for (int r = 0; r < 64; ++r) m = fmaxf(m, s[tid][r]);
    float l = 0.0f;
    for (int r = 0; r < 64; ++r) {
      const float p = s[tid][r] == kNegInf ? 0.0f : expf(s[tid][r] - m);
      s[tid][r] = p;
      l += p;
    }
    ml[2 * (part0 + static_cast<int64_t>(tid) * chunks)] = m;
    ml[2 * (part0 + static_cast<int64_t>(tid) * chunks) + 1] = l;
  }
  __syncthreads();
  float acc0[H], acc1[H];
  for (int h = 0; h < H; ++h) acc0[h] = acc1[h] = 0.0f;
  const int i0 = 2 * tid;
  for (int r = 0; r < 64; ++r) {
    const void* row = rows[r];
    if (!row) continue;
    float v0, v1;
    if (c < win_chunks) {
      v0 = row_value(*static_cast<const Win*>(row), i0);
      v1 = row_value(*static_cast<const Win*>(row), i0 + 1);
    } else {
      v0 = row_value(*static_cast<const Cmp*>(row), i0);
      v1 = row_value(*static_cast<const Cmp*>(row), i0 + 1);
    }
    for (int h = 0; h < H; ++h) {
      acc0[h] = fmaf(s[h][r], v0, acc0[h]);
      acc1[h] = fmaf(s[h][r], v1, acc1[h]);
    }
  }
  for (int h = 0; h < H; ++h) {
    float* dst = o + (part0 + static_cast<int64_t>(h) * chunks) * kLatent;
    dst[i0] = acc0[h];
    dst[i0 + 1] = acc1[h];
  }
}

// Block (head h, token t): the chunks merged with the sink, then the backward turn.
__global__ void __launch_bounds__(256)
    mqa_merge_kernel(const float* o, const float* ml, int chunks, const float* sinks, const int32_t* pos,
                     RopeTable rope, float* out) {
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  const int i = threadIdx.x;
  const int64_t part0 = (t * kMqaHeads + h) * chunks;
  const float sink = sinks[h];
  float mx = sink;
  for (int c = 0; c < chunks; ++c) mx = fmaxf(mx, ml[2 * (part0 + c)]);
  float den = expf(sink - mx), n0 = 0.0f, n1 = 0.0f;
  for (int c = 0; c < chunks; ++c) {
    const float m = ml[2 * (part0 + c)];
    if (m == kNegInf) continue;
    const float f = expf(m - mx);
    den += ml[2 * (part0 + c) + 1] * f;
    n0 = fmaf(o[(part0 + c) * kLatent + 2 * i], f, n0);
    n1 = fmaf(o[(part0 + c) * kLatent + 2 * i + 1], f, n1);
  }
  const float inv = 1.0f / den;
  float a = n0 * inv, b = n1 * inv;
  if (i >= 224) {
    float sn, cs;
    sincosf(rope.inv_freq[i - 224] * static_cast<float>(pos[t]), &sn, &cs);
    cs *= rope.mscale;
    sn *= rope.mscale;
    const float ra = a * cs + b * sn, rb = b * cs - a * sn;
    a = ra;
    b = rb;
  }
  float* dst = out + (t * kMqaHeads + h) * kLatent;
  dst[2 * i] = a;
  dst[2 * i + 1] = b;
}

template <class Win, class Cmp, int H>
void launch_partial(const MqaArgs& a, int chunks, float* o, float* ml, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(chunks, kMqaHeads / H, a.n_tokens);
  shape.block = dim3(256);
  shape.stream = stream;
  kernels::launch(shape, mqa_partial_kernel<Win, Cmp, H>, a, 2, chunks, o, ml);
}

template <class Win, class Cmp>
void partial_for(const MqaArgs& a, int chunks, int heads, float* o, float* ml, cudaStream_t stream) {
  if (heads == 8) launch_partial<Win, Cmp, 8>(a, chunks, o, ml, stream);
  else launch_partial<Win, Cmp, 16>(a, chunks, o, ml, stream);
}

}  // namespace

int64_t mqa_scratch_floats(int n, int n_sel) {
  return static_cast<int64_t>(n) * ((n_sel + 63) / 64 + 2) * 32896;
}

void MqaArgs::sparse_mqa(float* scratch, cudaStream_t stream) const {
  if (n_tokens < 1 || n_tokens > 8) throw std::invalid_argument("sparse_mqa: n_tokens");
  if (n_sel < 0 || n_sel > kMqaMaxSel) throw std::invalid_argument("sparse_mqa: n_sel");
  const bool with_sel = sel && n_sel > 0;
  int kind = -1;  // 0 fp8/fp4, 1 f16/f16, 2 f16/f32, 3 f32/f32
  if (win_type == kRowFp8 && (!with_sel || cmp_type == kRowFp4)) kind = 0;
  else if (win_type == kRowF16 && (!with_sel || cmp_type == kRowF16)) kind = 1;
  else if (win_type == kRowF16 && cmp_type == kRowF32) kind = 2;
  else if (win_type == kRowF32 && (!with_sel || cmp_type == kRowF32)) kind = 3;
  if (kind < 0) throw std::invalid_argument("sparse_mqa: latent types");
  const int chunks = chunks_of(*this);
  float* o = scratch;
  float* ml = scratch + static_cast<int64_t>(n_tokens) * chunks * 32768;
  int sm = 0, dev = 0;
  cudaGetDevice(&dev);
  cudaDeviceGetAttribute(&sm, cudaDevAttrMultiProcessorCount, dev);
  const int heads = n_tokens * chunks * 8 <= sm ? 8 : 16;
  switch (kind) {
    case 0: partial_for<RowFp8, RowFp4>(*this, chunks, heads, o, ml, stream); break;
    case 1: partial_for<RowF16, RowF16>(*this, chunks, heads, o, ml, stream); break;
    case 2: partial_for<RowF16, RowF32>(*this, chunks, heads, o, ml, stream); break;
    default: partial_for<RowF32, RowF32>(*this, chunks, heads, o, ml, stream); break;
  }
  core::check_kernel_launch("mqa_partial");
  kernels::LaunchShape shape;
  shape.grid = dim3(kMqaHeads, n_tokens);
  shape.block = dim3(256);
  shape.stream = stream;
  kernels::launch(shape, mqa_merge_kernel, o, ml, chunks, sinks, pos, rope, out);
  core::check_kernel_launch("mqa_merge");
}

}  // namespace trevik::models::deepseek41
