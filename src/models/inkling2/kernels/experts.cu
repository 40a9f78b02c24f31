// NVFP4 and MXFP8 routed experts: the grouped gate/up and down products over the routed pair
// plan (xt::gate_up_kernel, xt::down_kernel) and the finish (finish_row_kernel,
// finish_rows_kernel), with their instance table and launchers.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/experts.h"
#include "models/inkling2/kernels/mix.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::xt {

inline constexpr int kHiddenCols = 2304;
inline constexpr int kFfCols = 1152;

// The compile-time tile record: weight type, reduction width, pair rows and output columns of a
// tile, pipeline stages (they size the shared memory; one stage is filled at a time here).
template <int TYPE, int K_, int R_, int C_, int S_>
struct Cfg {
  static constexpr int type = TYPE, K = K_, R = R_, C = C_, S = S_;
  static constexpr int threads = 2 * C;
  static constexpr int w = TYPE == 40 ? 72 : 136;  // bytes of a 128-value weight slice
  static constexpr int smem = S * (272 * R + w * C);
};

namespace {

__device__ __forceinline__ float e4m3_dev(uint8_t b) {
  const uint32_t c = b & 0x7Fu;
  if (c == 0x7F) return 0.0f;
  const uint32_t e = c >> 3, m = c & 7u;
  const float v = e > 0 ? __uint_as_float(((e + 120) << 23) | (m << 20)) : static_cast<float>(m) * 0x1p-9f;
  return (b & 0x80u) ? -v : v;
}
__device__ __forceinline__ float e8m0_dev(uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return __uint_as_float(0x00400000u);
  return __uint_as_float(static_cast<uint32_t>(e) << 23);
}
// Values 16 g .. 16 g + 15 of a 128-value weight slice, the group's scale decoded once.
template <int TYPE>
__device__ __forceinline__ void group_values(const uint8_t* s, int g16, float (&out)[16]) {
  if constexpr (TYPE == 40) {
    const uint8_t* b = s + 36 * (g16 / 4);
    const int g = g16 % 4;
    const float scale = e4m3_dev(static_cast<uint8_t>(b[g] & 0x7F)) * 0.5f;
    const int mag[8] = {0, 1, 2, 3, 4, 6, 8, 12};
    for (int j = 0; j < 16; ++j) {
      const uint8_t byte = b[4 + 8 * g + (j % 8)];
      const int code = j < 8 ? (byte & 15) : (byte >> 4);
      out[j] = static_cast<float>((code & 8) ? -mag[code & 7] : mag[code & 7]) * scale;
    }
  } else {
    const float scale = e8m0_dev(s[g16 / 2]);
    for (int j = 0; j < 16; ++j) out[j] = e4m3_dev(s[4 + 16 * g16 + j]) * scale;
  }
}

__device__ __forceinline__ uint16_t store16(float v, bool bf16) {
  return bf16 ? __bfloat16_as_ushort(__float2bfloat16_rn(v)) : __half_as_ushort(__float2half_rn(v));
}
__device__ __forceinline__ int interleaved(int c) {
  const int i = c % 16;
  return c - i + (i < 8 ? 2 * i : 2 * (i - 8) + 1);
}

// The gate activation of the layout: GELU (tanh form), soft-capped SiLU, or SiLU with the limit.
__device__ __forceinline__ float gate_act(float g, float u, const NativeExpertLayout& l) {
  if (l.gelu_gate) {
    float t = ((g * 0.044715f) * g) * g + g;
    t = t * 0.7978846f;
    return ((tanhf(t) + 1.0f) * (g * 0.5f)) * u;
  }
  if (l.gate_softcap > 0.0f) {
    if (l.up_softcap > 0.0f) u = tanhf(u / l.up_softcap) * l.up_softcap;
    return ((tanhf(g / l.gate_softcap) * l.gate_softcap) * (1.0f / (expf(-g) + 1.0f))) * u;
  }
  if (l.swiglu_limit > 0.0f) {
    g = fminf(g, l.swiglu_limit);
    u = fmaxf(fminf(u, l.swiglu_limit), -l.swiglu_limit);
  }
  return (g / (expf(-g) + 1.0f)) * u;
}

// The work item of block x: the expert group and its R-row tile; false when none.
__device__ __forceinline__ bool work_item(const Plan& plan, int item, int R, int& group, int& first,
                                          int& end) {
  const int n = *plan.n_groups;
  for (int g = 0; g < n; ++g) {
    const int b = plan.group_start[g], e = plan.group_start[g + 1];
    const int tiles = (e - b + R - 1) / R;
    if (item < tiles) {
      group = g;
      first = b + item * R;
      end = min(e, first + R);
      return true;
    }
    item -= tiles;
  }
  return false;
}

// The NVFP4 tail's scale at offset 0 (gate), 4 (up) or 8 (down); 1 for other types.
__device__ __forceinline__ float tail_scale(const NativeExpertLayout& l, const uint8_t* blob, int at) {
  if (l.gate_type != 40) return 1.0f;
  float s;
  memcpy(&s, blob + l.blob_bytes - 16 + at, 4);
  return s;
}

// acc[i] = sum over K of weight row (this thread's column) x input row i, rows h R/2 .. of the tile.
template <class C>
__device__ __forceinline__ void tile_dot(unsigned char* smem, const uint8_t* wrow, const void* src, bool bf16,
                                         const int* src_row, int count, bool interleave,
                                         float (&acc)[C::R / 2]) {
  // The tile's input slice, converted once: [R][128] floats (within the instance's shared bytes;
  // the weights are read from global memory).
  float* xs = reinterpret_cast<float*>(smem);
  static_assert(C::R * 128 * 4 <= C::smem, "the input slice fits the instance's shared memory");
  const int t = threadIdx.x, h = t / C::C;
  // Rows of this thread's half that hold pairs (the others stay 0).
  const int live = min(C::R / 2, max(0, count - h * (C::R / 2)));
  for (int i = 0; i < C::R / 2; ++i) acc[i] = 0.0f;
  constexpr int slice_bytes = C::type == 40 ? 72 : 132;
  for (int s = 0; s < C::K / 128; ++s) {
    for (int e = t; e < C::R * 128; e += C::threads) {
      const int i = e / 128, c = e % 128, col = s * 128 + c;
      uint16_t v = 0;
      if (i < count)
        v = static_cast<const uint16_t*>(
            src)[static_cast<int64_t>(src_row[i]) * C::K + (interleave ? interleaved(col) : col)];
      xs[i * 128 + c] =
          bf16 ? __uint_as_float(static_cast<uint32_t>(v) << 16) : __half2float(__ushort_as_half(v));
    }
    __syncthreads();
    const uint8_t* mine = wrow + s * slice_bytes;
    for (int g16 = 0; g16 < 8; ++g16) {
      float wv[16];
      group_values<C::type>(mine, g16, wv);
      for (int q = 0; q < 16; ++q) {
        const int c = 16 * g16 + q;
        for (int i = 0; i < live; ++i) acc[i] = fmaf(wv[q], xs[(h * (C::R / 2) + i) * 128 + c], acc[i]);
      }
    }
    __syncthreads();
  }
}

}  // namespace

// Gate and up rows of every planned pair, then the gate activation into `act` (16-bit, one row
// of 1152 per planned position).
template <class C>
__global__ void __launch_bounds__(C::threads)
    gate_up_kernel(const Plan plan, const NativeExpertLayout layout, const void* in, void* act) {
  unsigned char* smem = dynamic_smem<unsigned char>();
  __shared__ int rows[C::R];
  constexpr int tiles = kHiddenCols / C::C;
  const int ct = blockIdx.x % tiles, item = blockIdx.x / tiles;
  const bool bf16 = C::type == 46;
  grid_dependency_wait();
  launch_dependents();
  int group, first, end;
  if (!work_item(plan, item, C::R, group, first, end)) return;
  const int count = end - first;
  const int t = threadIdx.x;
  if (t < C::R) rows[t] = t < count ? plan.row_of[first + t] : 0;
  __syncthreads();
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
  const int j = threadIdx.x % C::C, h = threadIdx.x / C::C;
  const int half = C::C / 2;
  const bool up = j >= half;
  const int wr = ct * half + (up ? j - half : j);
  const uint8_t* wrow =
      blob + (up ? layout.up_offset + wr * layout.up_row_bytes : wr * layout.gate_row_bytes);
  float acc[C::R / 2];
  tile_dot<C>(smem, wrow, in, bf16, rows, count, true, acc);
  float* res = reinterpret_cast<float*>(smem);  // [R][C]
  for (int i = 0; i < C::R / 2; ++i) res[(h * (C::R / 2) + i) * C::C + j] = acc[i];
  __syncthreads();
  const float gs = tail_scale(layout, blob, 0), us = tail_scale(layout, blob, 4);
  for (int e = threadIdx.x; e < count * half; e += C::threads) {
    const int i = e / half, c = e % half;
    const float a = gate_act(res[i * C::C + c] * gs, res[i * C::C + half + c] * us, layout);
    static_cast<uint16_t*>(act)[static_cast<int64_t>(first + i) * kFfCols + ct * half + c] = store16(a, bf16);
  }
}

}  // namespace trevik::kernels::xt

namespace trevik::models::inkling2 {
namespace {

constexpr int kFf = 1152;

// The finish of rows [r0, r1) for columns [c0, c1) of one thread's share.
__device__ __forceinline__ void finish_cols(const Finish& f, int r, int c) {
  const CombineDesc& d = f.desc;
  float acc = 0.0f;
  for (int j = 0; j < d.k; ++j) {
    const int64_t p = static_cast<int64_t>(r) * d.k + j;
    acc = fmaf(d.weights[p], d.expert_out[p * kHidden + c], acc);
  }
  d.y[static_cast<int64_t>(r) * kHidden + c] = acc;
  if (d.u) d.u[static_cast<int64_t>(r) * kHidden + c] += acc;
}

}  // namespace

// Grid (rows, 9): one thread per output column of one row.
__global__ void __launch_bounds__(256) finish_row_kernel(const Finish f) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int c = blockIdx.y * 256 + threadIdx.x;
  if (c < kHidden) finish_cols(f, blockIdx.x, c);
}

// Grid (blocks, 9): block b folds rows b, b + blocks, ...
__global__ void __launch_bounds__(256) finish_rows_kernel(const Finish f, int blocks) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int c = blockIdx.y * 256 + threadIdx.x;
  if (c >= kHidden) return;
  for (int r = blockIdx.x; r < f.rows; r += blocks) finish_cols(f, r, c);
}

}  // namespace trevik::models::inkling2

namespace trevik::kernels::xt {

// Down rows of every planned pair into the desc's per-pair rows; with `fuse` the last block of
// each column tile also folds that tile's columns of every row (the finish).
template <class C, class F>
__global__ void __launch_bounds__(C::threads)
    down_kernel(const Plan plan, const NativeExpertLayout layout, const void* act, float* out, const F fin,
                bool fuse) {
  unsigned char* smem = dynamic_smem<unsigned char>();
  __shared__ int rows[C::R];
  __shared__ bool last;
  constexpr int tiles = kHiddenCols / C::C;
  const int ct = blockIdx.x % tiles, item = blockIdx.x / tiles;
  const bool bf16 = C::type == 46;
  grid_dependency_wait();
  launch_dependents();
  int group, first, end;
  if (work_item(plan, item, C::R, group, first, end)) {
    const int count = end - first;
    const int t = threadIdx.x;
    if (t < C::R) rows[t] = first + (t < count ? t : 0);
    __syncthreads();
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
    const int j = threadIdx.x % C::C, h = threadIdx.x / C::C;
    const int wr = ct * C::C + j;
    float acc[C::R / 2];
    tile_dot<C>(smem, blob + layout.down_offset + wr * layout.down_row_bytes, act, bf16, rows, count, false,
                acc);
    const float ds = tail_scale(layout, blob, 8);
    for (int i = 0; i < C::R / 2; ++i) {
      const int ri = h * (C::R / 2) + i;
      if (ri < count) out[static_cast<int64_t>(plan.pair_of[first + ri]) * kHiddenCols + wr] = acc[i] * ds;
    }
  }
  if (!fuse) return;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    const unsigned blocks = gridDim.x / tiles;
    last = atomicAdd(&fin.extra[ct], 1u) == blocks - 1;
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  for (int e = threadIdx.x; e < fin.rows * C::C; e += C::threads) {
    const int r = e / C::C, c = ct * C::C + e % C::C;
    const auto& d = fin.desc;
    float a = 0.0f;
    for (int jj = 0; jj < d.k; ++jj) {
      const int64_t p = static_cast<int64_t>(r) * d.k + jj;
      a = fmaf(d.weights[p], __ldcg(d.expert_out + p * kHiddenCols + c), a);
    }
    d.y[static_cast<int64_t>(r) * kHiddenCols + c] = a;
    if (d.u) d.u[static_cast<int64_t>(r) * kHiddenCols + c] += a;
  }
  if (threadIdx.x == 0) fin.extra[ct] = 0;  // ready for the next step
}

}  // namespace trevik::kernels::xt

namespace trevik::models::inkling2 {
namespace {

using kernels::xt::Cfg;

// Raises kernel k's shared memory to its tile's size on the current card, once there (the launch
// reports a refused raise).
template <class G>
void raise_smem(const void* k) {
  (void)core::raise_smem_once(k, G::smem);
}

// The dependent-launch rule of the tile launches, for any kernel of this file.
template <typename... P, typename... A>
void launch_rule(dim3 grid, dim3 block, size_t smem, cudaStream_t stream, void (*k)(P...), A&&... args) {
  kernels::launch_dependent(grid, block, smem, stream, k, std::forward<A>(args)...);
}

template <class G>
dim3 product_grid(const ExpertsCall& c) {
  const int64_t items = (c.pairs + G::R - 1) / G::R + std::min(c.pairs, c.experts);
  return dim3(static_cast<unsigned>(items * (kHidden / G::C)));
}

template <class G>
void gate_up_one(const ExpertsCall& c, cudaStream_t stream) {
  auto* k = kernels::xt::gate_up_kernel<G>;
  raise_smem<G>(reinterpret_cast<const void*>(k));
  launch_rule(product_grid<G>(c), dim3(G::threads), G::smem, stream, k, c.plan, c.layout, c.in, c.act);
}

template <class G>
void down_one(const ExpertsCall& c, const Finish& f, bool fuse, cudaStream_t stream) {
  auto* k = kernels::xt::down_kernel<G, Finish>;
  raise_smem<G>(reinterpret_cast<const void*>(k));
  launch_rule(product_grid<G>(c), dim3(G::threads), G::smem, stream, k, c.plan, c.layout,
              static_cast<const void*>(c.act), const_cast<float*>(f.desc.expert_out), f, fuse);
}

// The instance table: (type, tier) to Cfg for each product.
template <int T, int K, int TIER, bool GU>
struct Pick;
template <int K, bool GU>
struct Pick<40, K, 0, GU> {
  using G = Cfg<40, K, 8, 64, 3>;
};
template <int K>
struct Pick<40, K, 1, true> {
  using G = Cfg<40, K, 8, 64, 8>;
};
template <int K>
struct Pick<40, K, 1, false> {
  using G = Cfg<40, K, 8, 64, 3>;
};
template <int K, bool GU>
struct Pick<40, K, 2, GU> {
  using G = Cfg<40, K, 16, 128, 2>;
};
template <int K, bool GU>
struct Pick<40, K, 3, GU> {
  using G = Cfg<40, K, 32, 128, 2>;
};
template <int K, bool GU>
struct Pick<46, K, 0, GU> {
  using G = Cfg<46, K, 8, 64, 3>;
};
template <int K, bool GU>
struct Pick<46, K, 1, GU> {
  using G = Cfg<46, K, 8, 128, 3>;
};
template <int K, bool GU>
struct Pick<46, K, 2, GU> {
  using G = Cfg<46, K, 16, 128, 2>;
};
template <int K, bool GU>
struct Pick<46, K, 3, GU> {
  using G = Cfg<46, K, 32, 64, 2>;
};

template <int T>
void gate_up_type(const ExpertsCall& c, int tier, cudaStream_t s) {
  switch (tier) {
    case 0:
      gate_up_one<typename Pick<T, 2304, 0, true>::G>(c, s);
      break;
    case 1:
      gate_up_one<typename Pick<T, 2304, 1, true>::G>(c, s);
      break;
    case 2:
      gate_up_one<typename Pick<T, 2304, 2, true>::G>(c, s);
      break;
    default:
      gate_up_one<typename Pick<T, 2304, 3, true>::G>(c, s);
      break;
  }
}
template <int T>
void down_type(const ExpertsCall& c, const Finish& f, bool fuse, int tier, cudaStream_t s) {
  switch (tier) {
    case 0:
      down_one<typename Pick<T, 1152, 0, false>::G>(c, f, fuse, s);
      break;
    case 1:
      down_one<typename Pick<T, 1152, 1, false>::G>(c, f, fuse, s);
      break;
    case 2:
      down_one<typename Pick<T, 1152, 2, false>::G>(c, f, fuse, s);
      break;
    default:
      down_one<typename Pick<T, 1152, 3, false>::G>(c, f, fuse, s);
      break;
  }
}

void check_shape(const ExpertsCall& c, const char* op) {
  const auto& l = c.layout;
  const bool types =
      l.gate_type == l.up_type && l.gate_type == l.down_type && (l.gate_type == 40 || l.gate_type == 46);
  if (!types || l.n_embd != kHidden || l.n_ff != kFf || c.experts > 256 || c.experts < 1 || c.pairs < 1 ||
      c.pairs > 2560)
    throw std::runtime_error(std::string("inkling2 ") + op + ": the experts' formats or shape");
}

void check_rows(const CombineDesc& d, int rows, int pairs, const char* op) {
  if (rows < 1 || rows > kWindowRows || static_cast<int64_t>(rows) * d.k != pairs)
    throw std::runtime_error(std::string("inkling2 ") + op + ": rows");
}

Finish finish_of(const ExpertsCall& c, const CombineDesc& d, int rows) {
  Finish f;
  f.desc = d;
  f.rows = rows;
  f.extra = static_cast<uint32_t*>(c.extra);
  return f;
}

void down_launch(const ExpertsCall& c, const CombineDesc& d, int rows, int tier, bool fuse,
                 cudaStream_t stream) {
  check_shape(c, "experts_down");
  check_rows(d, rows, c.pairs, "experts_down");
  if (fuse && !c.extra) throw std::runtime_error("inkling2 experts_down: no arrival counters");
  const Finish f = finish_of(c, d, rows);
  if (c.layout.gate_type == 40)
    down_type<40>(c, f, fuse, tier, stream);
  else
    down_type<46>(c, f, fuse, tier, stream);
  check_launch("experts_down");
}

}  // namespace

int64_t experts_half_bytes(int count, int64_t width) {
  return 2 * static_cast<int64_t>(count) * width;
}
int experts_hidden() {
  return kHidden;
}

int experts_tier(int pairs) {
  return pairs < 24 ? 0 : pairs < 128 ? 1 : pairs < 1024 ? 2 : 3;
}

ExpertsInstance experts_instance(int type, bool gate_up, int tier) {
  auto of = [](auto g) {
    using G = decltype(g);
    return ExpertsInstance{G::R, G::C, G::S, G::threads, G::smem};
  };
  auto by = [&](auto t40, auto t46) { return type == 40 ? of(t40) : of(t46); };
  switch (tier) {
    case 0:
      return by(Pick<40, 2304, 0, true>::G{}, Pick<46, 2304, 0, true>::G{});
    case 1:
      return gate_up ? by(Pick<40, 2304, 1, true>::G{}, Pick<46, 2304, 1, true>::G{})
                     : by(Pick<40, 1152, 1, false>::G{}, Pick<46, 1152, 1, false>::G{});
    case 2:
      return by(Pick<40, 2304, 2, true>::G{}, Pick<46, 2304, 2, true>::G{});
    default:
      return by(Pick<40, 2304, 3, true>::G{}, Pick<46, 2304, 3, true>::G{});
  }
}

void experts_gate_up_tier(const ExpertsCall& c, int tier, cudaStream_t stream) {
  check_shape(c, "experts_gate_up");
  if (c.layout.gate_type == 40)
    gate_up_type<40>(c, tier, stream);
  else
    gate_up_type<46>(c, tier, stream);
  check_launch("experts_gate_up");
}

void experts_down_tier(const ExpertsCall& c, const CombineDesc& d, int rows, int tier, bool fuse,
                       cudaStream_t stream) {
  down_launch(c, d, rows, tier, fuse, stream);
}

void ExpertsCall::experts_gate_up(cudaStream_t stream) const {
  check_shape(*this, "experts_gate_up");
  experts_gate_up_tier(*this, experts_tier(pairs), stream);
}

void ExpertsCall::experts_down(const CombineDesc& desc, int rows, cudaStream_t stream) const {
  down_launch(*this, desc, rows, experts_tier(pairs), false, stream);
}

void ExpertsCall::experts_down_finish(const CombineDesc& desc, int rows, cudaStream_t stream) const {
  if (pairs < 128) {
    down_launch(*this, desc, rows, experts_tier(pairs), true, stream);
    return;
  }
  experts_down(desc, rows, stream);
  experts_finish(desc, rows, stream);
}

void ExpertsCall::experts_finish(const CombineDesc& desc, int rows, cudaStream_t stream) const {
  check_rows(desc, rows, pairs, "experts_finish");
  const Finish f = finish_of(*this, desc, rows);
  if (pairs < 128 && rows >= 2) {
    launch_rule(dim3(rows, 9, 1), dim3(256), 0, stream, finish_row_kernel, f);
  } else {
    const int blocks = desc.segs.count > 0 ? desc.segs.count : desc.segs.entries > 0 ? desc.segs.entries : 1;
    launch_rule(dim3(blocks, 9, 1), dim3(256), 0, stream, finish_rows_kernel, f, blocks);
  }
  check_launch("experts_finish");
}

}  // namespace trevik::models::inkling2
