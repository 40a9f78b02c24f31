// The window GEMM: instance tables, planning (token tile, K split, persistent grid), the checks
// and the kernels with their split-K hand-off and epilogues.
#include <cuda_fp16.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kernels/elementwise.h"
#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/window_gemm.h"
#include "platform/log.h"

namespace trevik::kernels::wgemm {

using detail::Args;

namespace {

constexpr int kWindow = 64;

__device__ inline float bf16_value(uint16_t b) {
  return __uint_as_float(static_cast<uint32_t>(b) << 16);
}

__device__ inline float e4m3_value(uint8_t b) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(cvt_e4m3x2_to_f16x2(b) & 0xffffu)));
}

__device__ inline float e2m1_value(uint32_t code) {
  const float mag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float v = mag[code & 7u];
  return code & 8u ? -v : v;
}

// Weight (n, k) of matrix m.
template <int kKind>
__device__ inline float weight(const Args& a, int m, int64_t n, int64_t k) {
  const int64_t K = a.k;
  if (kKind == kF8) return e4m3_value(static_cast<const uint8_t*>(a.w[m])[n * K + k]);
  if (kKind == kBf16) return bf16_value(static_cast<const uint16_t*>(a.w[m])[n * K + k]);
  if (kKind == kQ8) {
    const float q = static_cast<float>(static_cast<const int8_t*>(a.w[m])[n * K + k]);
    const uint16_t s = static_cast<const uint16_t*>(a.scales[m])[n * (K / 32) + k / 32];
    return __fmul_rn(q, __half2float(__ushort_as_half(s)));
  }
  const uint8_t byte = static_cast<const uint8_t*>(a.w[m])[n * (K / 2) + k / 2];
  const uint8_t e = static_cast<const uint8_t*>(a.scales[m])[nvfp4p::scale_index(n, k / 16, K)];
  return __fmul_rn(e2m1_value(k % 2 ? byte >> 4 : byte & 15u), e4m3_value(e));
}

constexpr int kTokenGroup = 8;  // tokens that share each weight read

__device__ inline float scaled(const Args& a, int m, int64_t n, float v) {
  if (a.row_scale[m]) v = __fmul_rn(v, a.row_scale[m][n]);
  if (a.tensor_scale[m]) v = __fmul_rn(v, *a.tensor_scale[m]);
  return v;
}

__device__ inline uint16_t to_bf16(float v) {
  return f32_to_bf16_bits(__float_as_uint(v));
}

// The mode's epilogue for (matrix m, row n, token t) with finished sums v0 (and v1, the up
// matrix of the pair).
__device__ inline void epilogue(const Args& a, int m, int64_t n, int64_t t, float v0, float v1) {
  if (a.mode == kSwiglu) {
    const float g = scaled(a, 0, n, v0), u = scaled(a, 1, n, v1);
    const float h = __fdiv_rn(__fmul_rn(u, g), __fadd_rn(1.0f, expf(-g)));
    if (a.out[0]) a.out[0][t * a.ld[0] + n] = h;
    if (a.pair_out) reinterpret_cast<uint16_t*>(a.pair_out)[t * a.rows[0] + n] = to_bf16(h);
    return;
  }
  const float v = scaled(a, m, n, v0);
  const int64_t i = t * a.ld[m] + n;
  if (a.mode == kStore) {
    a.out[m][i] = v;
  } else if (a.mode == kAdd) {
    a.out[m][i] = __fadd_rn(a.out[m][i], v);
  } else {
    uint16_t* o = reinterpret_cast<uint16_t*>(a.out_bf16[m]);
    o[i] = to_bf16(__fadd_rn(bf16_value(o[i]), v));
  }
}

// Unit q of this thread: weight row n (from n0, below rows) and tokens tok0 .. tok0 + count - 1
// of the item's nt tokens; returns count, 0 when the unit is empty.
template <int kRows, int kThreads>
__device__ inline int unit(int q, int64_t n0, int64_t rows, int nt, int64_t& n, int& tok0) {
  constexpr int kGroups = kWindow / kTokenGroup;
  const int u = static_cast<int>(threadIdx.x) + q * kThreads;
  n = n0 + u / kGroups;
  tok0 = (u % kGroups) * kTokenGroup;
  if (u >= kRows * kGroups || n >= rows || tok0 >= nt) return 0;
  return nt - tok0 < kTokenGroup ? nt - tok0 : kTokenGroup;
}

// The work items of a launch, taken in turn by the blocks: item = (window x row blocks + row
// block) x splits + split; each covers kRows rows of kMats matrices and the window's tokens.
// The window's activations are staged in dynamic shared memory a slice of K at a time; each
// thread owns (row, group of 8 tokens) units and reads every weight once per unit.
template <int kKind, int kRows, int kMats, int kChunk, int kThreads, int kSmem>
__device__ void run_items(const Args& a) {
  grid_dependency_wait();
  constexpr int kGroups = kWindow / kTokenGroup;
  constexpr int kUnits = (kRows * kGroups + kThreads - 1) / kThreads;
  constexpr int kFit = kSmem / (kWindow * 2);
  constexpr int kSlice = (kFit < kChunk ? kFit : kChunk) / 16 * 16;
  static_assert(kSlice >= 16, "the staged slice holds at least one group of 16");
  uint16_t* stage = dynamic_smem<uint16_t>();  // [kWindow][kSlice] BF16 bits
  const uint16_t* act = reinterpret_cast<const uint16_t*>(a.act);
  __shared__ int last;
  const int items = a.windows * a.row_blocks * a.splits;
  for (int item = blockIdx.x; item < items; item += gridDim.x) {
    const int s = item % a.splits, rb = (item / a.splits) % a.row_blocks,
              w = item / (a.splits * a.row_blocks);
    int m = 0;
    if (kMats == 1)
      while (m + 1 < a.mats && a.block_base[m + 1] <= rb) ++m;
    const int64_t n0 = static_cast<int64_t>(rb - (kMats == 1 ? a.block_base[m] : 0)) * kRows;
    const int64_t t0 = static_cast<int64_t>(w) * kWindow;
    const int nt = a.tokens - static_cast<int>(t0) < kWindow ? a.tokens - static_cast<int>(t0) : kWindow;
    const int c0 = s * a.chunks_per_split;
    const int c1 = (s + 1) * a.chunks_per_split < a.k_chunks ? (s + 1) * a.chunks_per_split : a.k_chunks;
    const int64_t k0 = static_cast<int64_t>(c0) * kChunk, k1 = static_cast<int64_t>(c1) * kChunk;
    float acc[kUnits][kMats][kTokenGroup] = {};
    for (int64_t kb = k0; kb < k1; kb += kSlice) {
      const int kn = k1 - kb < kSlice ? static_cast<int>(k1 - kb) : kSlice;
      __syncthreads();
      for (int i = threadIdx.x; i < nt * kn; i += kThreads)
        stage[(i / kn) * kSlice + i % kn] = act[(t0 + i / kn) * a.k + kb + i % kn];
      __syncthreads();
      for (int q = 0; q < kUnits; ++q) {
        int64_t n;
        int tok0;
        const int count = unit<kRows, kThreads>(q, n0, a.rows[m], nt, n, tok0);
        if (count == 0) continue;
        for (int mm = 0; mm < kMats; ++mm) {
          const int mat = kMats == 2 ? mm : m;
          for (int kk = 0; kk < kn; ++kk) {
            const float wv = weight<kKind>(a, mat, n, kb + kk);
            for (int j = 0; j < kTokenGroup; ++j)
              if (j < count)
                acc[q][mm][j] = __fmaf_rn(wv, bf16_value(stage[(tok0 + j) * kSlice + kk]), acc[q][mm][j]);
          }
        }
      }
    }
    float* slice = a.partials + (static_cast<int64_t>(w) * a.splits + s) * a.total_rows * kWindow;
    for (int q = 0; q < kUnits; ++q) {
      int64_t n;
      int tok0;
      const int count = unit<kRows, kThreads>(q, n0, a.rows[m], nt, n, tok0);
      if (count == 0) continue;
      for (int j = 0; j < count; ++j) {
        if (a.splits == 1) {
          epilogue(a, m, n, t0 + tok0 + j, acc[q][0][j], kMats == 2 ? acc[q][kMats - 1][j] : 0.0f);
          continue;
        }
        slice[(a.row_base[m] + n) * kWindow + tok0 + j] = acc[q][0][j];
        if (kMats == 2) slice[(a.row_base[1] + n) * kWindow + tok0 + j] = acc[q][kMats - 1][j];
      }
    }
    if (a.splits == 1) continue;
    __threadfence();
    __syncthreads();
    if (threadIdx.x == 0) {
      int32_t* counter = a.counters + static_cast<int64_t>(w) * a.row_blocks + rb;
      last = atomicAdd(counter, 1) == a.splits - 1;
      if (last) atomicExch(counter, 0);
    }
    __syncthreads();
    if (last) {
      __threadfence();
      for (int u = threadIdx.x; u < kRows * kWindow; u += blockDim.x) {
        const int64_t n = n0 + u / kWindow;
        const int tok = u % kWindow;
        if (n >= a.rows[m] || tok >= nt) continue;
        float v0 = 0.0f, v1 = 0.0f;
        for (int q = 0; q < a.splits; ++q) {
          const float* slice = a.partials + (static_cast<int64_t>(w) * a.splits + q) * a.total_rows * kWindow;
          v0 = __fadd_rn(v0, __ldcg(slice + (a.row_base[m] + n) * kWindow + tok));
          if (kMats == 2) v1 = __fadd_rn(v1, __ldcg(slice + (a.row_base[1] + n) * kWindow + tok));
        }
        epilogue(a, m, n, t0 + tok, v0, v1);
      }
    }
    __syncthreads();
  }
}

template <int kKind, int kRows, int kMats, int kChunk, int kStages, int kTile, int kP7, int kGroups>
__global__ void wgemm_kernel(Args a) {
  run_items<kKind, kRows, kMats, kChunk, 128 * kGroups,
            kKind == kBf16 ? 65536
            : kKind == kQ8 ? 34816
                           : 36864>(a);
}

template <int kSlices, int kOne, int kTile, int kStagesF8>
__global__ void wgemm_sliced_kernel(Args a) {
  run_items<kF8, 16, 1, 64 * kSlices, 32 * kSlices, 1024 * kSlices*(1 + kTile) * kStagesF8>(a);
}

template <int F, int R, int M, int KC, int T, int G>
WgemmInstance tile_instance(int smem, int tile) {
  WgemmInstance i;
  i.kernel = wgemm_kernel<F, R, M, KC, 4, T, 1, G>;
  i.threads = 128 * G;
  i.smem = smem;
  i.rows = R;
  i.chunk = KC;
  i.mats = M;
  i.kind = F;
  i.tile = tile;
  return i;
}

template <int S, int T, int P>
WgemmInstance sliced_instance(int tile) {
  WgemmInstance i;
  i.kernel = wgemm_sliced_kernel<S, 1, T, P>;
  i.threads = 32 * S;
  i.smem = 1024 * S * (1 + T) * P;
  i.rows = 16;
  i.chunk = 64 * S;
  i.mats = 1;
  i.kind = kF8;
  i.tile = tile;
  i.slices = S;
  return i;
}

struct Tables {
  WgemmInstance bf16[4], q8[4], nvfp4[4], pair[4], f8[3][4];
};

const Tables& tables() {
  static const Tables t = [] {
    Tables x;
    x.bf16[0] = tile_instance<kBf16, 64, 1, 128, 1, 1>(65536, 1);
    x.bf16[1] = tile_instance<kBf16, 64, 1, 128, 2, 1>(65536, 2);
    x.bf16[2] = tile_instance<kBf16, 64, 1, 128, 2, 2>(65536, 4);
    x.bf16[3] = tile_instance<kBf16, 64, 1, 128, 4, 2>(65536, 8);
    x.q8[0] = tile_instance<kQ8, 64, 1, 128, 1, 1>(34816, 1);
    x.q8[1] = tile_instance<kQ8, 64, 1, 128, 2, 1>(34816, 2);
    x.q8[2] = tile_instance<kQ8, 64, 1, 128, 2, 2>(34816, 4);
    x.q8[3] = tile_instance<kQ8, 64, 1, 128, 4, 2>(34816, 8);
    x.nvfp4[0] = tile_instance<kNvfp4, 64, 1, 256, 1, 1>(36864, 1);
    x.nvfp4[1] = tile_instance<kNvfp4, 64, 1, 256, 2, 1>(36864, 2);
    x.nvfp4[2] = tile_instance<kNvfp4, 64, 1, 256, 4, 1>(36864, 4);
    x.nvfp4[3] = tile_instance<kNvfp4, 64, 1, 256, 8, 1>(36864, 8);
    x.pair[0] = tile_instance<kNvfp4, 32, 2, 256, 1, 1>(36864, 1);
    x.pair[1] = tile_instance<kNvfp4, 32, 2, 256, 2, 1>(36864, 2);
    x.pair[2] = tile_instance<kNvfp4, 32, 2, 256, 4, 1>(36864, 4);
    x.pair[3] = tile_instance<kNvfp4, 32, 2, 256, 8, 1>(36864, 8);
    x.f8[0][0] = sliced_instance<2, 1, 1>(1);
    x.f8[0][1] = sliced_instance<2, 2, 1>(2);
    x.f8[0][2] = sliced_instance<2, 4, 1>(4);
    x.f8[0][3] = sliced_instance<2, 8, 1>(8);
    x.f8[1][0] = sliced_instance<4, 1, 1>(1);
    x.f8[1][1] = sliced_instance<4, 2, 1>(2);
    x.f8[1][2] = sliced_instance<4, 4, 1>(4);
    x.f8[1][3] = sliced_instance<4, 8, 1>(8);
    x.f8[2][0] = sliced_instance<8, 1, 2>(1);
    x.f8[2][1] = sliced_instance<8, 2, 2>(2);
    x.f8[2][2] = sliced_instance<8, 4, 1>(4);
    x.f8[2][3] = sliced_instance<8, 8, 1>(8);
    return x;
  }();
  return t;
}

int tile_index(int tile) {
  return tile > 4 ? 3 : tile >= 3 ? 2 : tile == 2 ? 1 : 0;
}

[[noreturn]] void shape_fail(const char* what, const WindowGemm& g) {
  platform::log_error("trevik", "window gemm: %s (%lld x %lld)", what, static_cast<long long>(g.mats[0].rows),
                      static_cast<long long>(g.k));
  std::exit(1);
}

[[noreturn]] void cuda_fail(const char* what, cudaError_t e) {
  platform::log_error("trevik", "%s: %s", what, cudaGetErrorString(e));
  std::exit(1);
}

int64_t ceil_div(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

std::mutex g_resident_mutex;
std::map<std::pair<int, const void*>, int> g_resident;
std::mutex g_sm_mutex;
std::map<int, int> g_sm;
int g_sm_device = -1;

}  // namespace

int WgemmInstance::resident_blocks() const {
  int per_sm = 1;
  {
    std::lock_guard<std::mutex> lock(g_resident_mutex);
    int device = 0;
    cudaGetDevice(&device);
    const auto key = std::make_pair(device, reinterpret_cast<const void*>(kernel));
    const auto it = g_resident.find(key);
    if (it != g_resident.end()) {
      per_sm = it->second;
    } else {
      cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem);
      int n = 0;
      cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, kernel, threads, static_cast<size_t>(smem));
      const cudaError_t e = cudaGetLastError();
      if (e != cudaSuccess) cuda_fail("window gemm: occupancy", e);
      per_sm = n > 1 ? n : 1;
      g_resident[key] = per_sm;
    }
  }
  return per_sm * wgemm_sm_count();
}

int wgemm_sm_count() {
  int device = g_sm_device;
  if (device < 0) cudaGetDevice(&device);
  std::lock_guard<std::mutex> lock(g_sm_mutex);
  const auto it = g_sm.find(device);
  if (it != g_sm.end()) return it->second;
  int count = 0;
  if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess)
    cudaGetLastError();
  count = count > 1 ? count : 1;
  g_sm[device] = count;
  return count;
}

void wgemm_set_sm_device(int device) {
  g_sm_device = device;
}

int64_t WindowGemm::total_rows() const {
  if (mode == kSwiglu) return 2 * mats[0].rows;
  int64_t t = 0;
  for (int m = 0; m < count && m < 3; ++m) t += mats[m].rows;
  return t;
}

const WgemmInstance& WindowGemm::instance(int tile) const {
  const Tables& t = tables();
  const int i = tile_index(tile);
  if (kind != kF8 && kind != kBf16 && kind != kQ8) return mode == kSwiglu ? t.pair[i] : t.nvfp4[i];
  if (mode == kSwiglu) shape_fail("an FP8 or BF16 SwiGLU pair", *this);
  if (kind == kF8) {
    int64_t blocks16 = 0;
    for (int m = 0; m < count && m < 3; ++m) blocks16 += ceil_div(mats[m].rows, 16);
    const int s = k % 512 == 0 && blocks16 < 512 ? 2 : k % 256 == 0 ? 1 : 0;
    return t.f8[s][i];
  }
  return kind == kBf16 ? t.bf16[i] : t.q8[i];
}

WindowGemmPlan WindowGemm::plan(int windows) const {
  WindowGemmPlan p;
  const WgemmInstance& inst = instance(1);
  p.instance = &inst;
  int64_t blocks = 0;
  if (inst.mats == 2)
    blocks = ceil_div(mats[0].rows, inst.rows);
  else
    for (int m = 0; m < count && m < 3; ++m) blocks += ceil_div(mats[m].rows, inst.rows);
  p.row_blocks = static_cast<int32_t>(blocks);
  p.k_chunks = static_cast<int32_t>(k / inst.chunk);
  if (kind == kF8) {
    p.splits = 1;
    p.chunks_per_split = p.k_chunks;
    p.grid = p.row_blocks;
    return p;
  }
  const int g = inst.resident_blocks();
  if (windows >= 2) {
    WindowGemmPlan one = plan(1);
    const int64_t work = static_cast<int64_t>(one.splits) * one.row_blocks * windows;
    one.grid = static_cast<int32_t>(work < g ? work : g);
    return one;
  }
  const int b = kind == kBf16 ? 2 * inst.chunk : kind == kQ8 ? inst.chunk : inst.chunk / 2;
  const double c = 64.0 / b + 1.0;
  double best = 1e30;
  p.splits = 1;
  p.chunks_per_split = p.k_chunks;
  const int top = p.k_chunks < 64 ? p.k_chunks : 64;
  for (int s = 1; s <= top; ++s) {
    const int u = static_cast<int>(ceil_div(p.k_chunks, s));
    const int v = static_cast<int>(ceil_div(p.k_chunks, u));
    if (v != s) continue;
    const int64_t work = static_cast<int64_t>(v) * p.row_blocks;
    const int64_t waves = ceil_div(work, g);
    const double cc = v > 1 ? c : 0.0, f = v > 1 ? 0.25 * v : 0.0;
    const double cost = static_cast<double>(waves) * (u + cc) + f;
    if (cost < best - 1e-9) {
      best = cost;
      p.splits = v;
      p.chunks_per_split = u;
    }
  }
  const int64_t work = static_cast<int64_t>(p.splits) * p.row_blocks;
  p.grid = static_cast<int32_t>(work < g ? work : g);
  return p;
}

void WindowGemm::workspace(int64_t* partials, int64_t* counters) const {
  const WindowGemmPlan p = plan(1);
  const bool split = p.splits > 1;
  *partials = split ? total_rows() * p.splits * kWindow : 0;
  *counters = split ? p.row_blocks : 0;
}

void WindowGemm::run(const bf16* act, int tokens, const WindowGemmWorkspace& ws, cudaStream_t stream) const {
  if (tokens < 1) return;
  const int windows = static_cast<int>(ceil_div(tokens, kWindow));
  if (kind == kF8 && windows >= 2) {
    for (int w = 0; w < windows; ++w) {
      WindowGemm one = *this;
      for (Matrix& m : one.mats) {
        if (m.out) m.out += static_cast<int64_t>(kWindow) * w * m.ld;
        if (m.out_bf16) m.out_bf16 += static_cast<int64_t>(kWindow) * w * m.ld;
      }
      const int left = tokens - kWindow * w;
      one.run(act + static_cast<int64_t>(kWindow) * w * k, left < kWindow ? left : kWindow, ws, stream);
    }
    return;
  }
  const WindowGemmPlan p = plan(windows);
  if (count < 1 || count > 3) shape_fail("matrices", *this);
  if (mode == kSwiglu && (count != 2 || mats[0].rows != mats[1].rows)) shape_fail("matrices", *this);
  if (pair_out && mode != kSwiglu) shape_fail("bf16 rows out of a product other than SwiGLU", *this);
  if (k % p.instance->chunk != 0) shape_fail("K is not a multiple of the chunk", *this);
  for (int m = 0; m < count; ++m) {
    if (reinterpret_cast<uintptr_t>(mats[m].weights) % 16 != 0) shape_fail("unaligned matrix", *this);
    if (kind == kNvfp4 && mats[m].rows % 128 != 0) shape_fail("NVFP4 rows not a multiple of 128", *this);
    if (mats[m].row_scales && kind != kF8) shape_fail("a scale per row on a matrix other than F8", *this);
  }
  const int64_t total = total_rows();
  if (p.splits > 1 && (ws.partial_capacity < static_cast<int64_t>(p.splits) * windows * total * kWindow ||
                       ws.counter_capacity < static_cast<int64_t>(windows) * p.row_blocks))
    shape_fail("workspace too small", *this);
  const int tile = tokens > 32 ? 8 : tokens > 16 ? 4 : tokens > 8 ? 2 : 1;
  const WgemmInstance& inst = instance(tile);
  inst.resident_blocks();
  Args a = {};
  const bool pair = mode == kSwiglu;
  int64_t row_base = 0;
  int32_t block_base = 0;
  for (int m = 0; m < count; ++m) {
    const Matrix& x = mats[m];
    a.w[m] = x.weights;
    a.scales[m] = x.block_scales;
    if (!a.scales[m] && kind == kNvfp4) a.scales[m] = static_cast<const uint8_t*>(x.weights) + x.rows * k / 2;
    if (!a.scales[m] && kind == kQ8) a.scales[m] = static_cast<const uint8_t*>(x.weights) + x.rows * k;
    a.rows[m] = x.rows;
    a.tensor_scale[m] = x.tensor_scale;
    a.row_scale[m] = x.row_scales;
    a.out[m] = x.out;
    a.out_bf16[m] = x.out_bf16;
    a.ld[m] = x.ld;
    a.row_base[m] = row_base;
    row_base += x.rows;
    a.block_base[m] = pair ? 0 : block_base;
    block_base += static_cast<int32_t>(ceil_div(x.rows, inst.rows));
  }
  a.block_base[pair ? 2 : count] = pair ? p.row_blocks : block_base;
  a.mats = pair ? 1 : count;
  a.k = k;
  a.total_rows = total;
  a.tokens = tokens;
  a.row_blocks = p.row_blocks;
  a.splits = p.splits;
  a.chunks_per_split = p.chunks_per_split;
  a.k_chunks = p.k_chunks;
  a.mode = mode;
  a.windows = windows;
  a.act = act;
  a.pair_out = pair_out;
  a.partials = ws.partials;
  a.counters = ws.counters;
  launch_dependent(dim3(static_cast<unsigned>(p.grid)), dim3(static_cast<unsigned>(inst.threads)),
                   static_cast<size_t>(inst.smem), stream, inst.kernel, a);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) cuda_fail("window gemm", e);
}

}  // namespace trevik::kernels::wgemm
