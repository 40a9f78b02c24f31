// The window GEMM: planning (token tile, K split, persistent grid), the checks and the launch; the
// kernels and their instance tables build in window_builds/.
#include <trevik/kernels/launch_dependent.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kernels/wgemm/window_builds/window_builds.h"
#include "kernels/wgemm/window_gemm.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"

namespace trevik::kernels::wgemm {

using detail::Args;

namespace {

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

// A test that reconfigures the cards starts both answers afresh.
void forget_device_answers() {
  {
    std::lock_guard<std::mutex> lock(g_resident_mutex);
    g_resident.clear();
  }
  std::lock_guard<std::mutex> lock(g_sm_mutex);
  g_sm.clear();
}

void register_reset() {
  static const bool registered = platform::register_device_cache(&forget_device_answers);
  (void)registered;
}

}  // namespace

int WgemmInstance::resident_blocks() const {
  register_reset();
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
      (void)core::raise_smem_once(kernel, smem);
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
  register_reset();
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
