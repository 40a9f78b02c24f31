#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
#include "prefill/fused/native_kernel.cuh"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::prefill::fused {

namespace {

using kernels::launch;
using kernels::LaunchShape;
using namespace detail;
using native::Instance;
using native::kThreads;


[[noreturn]] void fail(const char* format, auto... args) {
  platform::log_error("trevik", format, args...);
  std::exit(1);
}

void check(const char* step) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("prefill fused experts (native): %s: %s", step, cudaGetErrorString(e));
}

__global__ void quant_act_nat_kernel(const float* x, int64_t blocks, uint8_t* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (i >= blocks) return;
  const int lane = static_cast<int>(threadIdx.x & 31);
  uint8_t* blk = out + i * 80;
  float d[2];
  for (int half = 0; half < 2; ++half) {
    const float v = x[64 * i + 32 * half + lane];
    const float amax = warp_max(fabsf(v), 32);
    const int q = amax > 0.0f ? code_of(__fmul_rn(v, __fdividef(127.0f, amax))) : 0;
    blk[32 * half + lane] = static_cast<uint8_t>(static_cast<int8_t>(q));
    d[half] = __fdividef(amax, 127.0f);
  }
  if (lane == 0) {
    const float tail[4] = {d[0], d[1], 0.0f, 0.0f};
    memcpy(blk + 64, tail, 16);
  }
}

// Attributes, shared-memory limit and occupancy of one instance; 0 blocks per SM when it cannot run.
int probe(const Instance& in) {
  cudaFuncAttributes attr{};
  if (cudaFuncGetAttributes(&attr, in.fn) != cudaSuccess || attr.ptxVersion < 80) return 0;
  if (core::raise_smem_once(in.fn, static_cast<int>(in.smem)) != cudaSuccess) return 0;
  int blocks = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, in.fn, kThreads, in.smem) != cudaSuccess) return 0;
  return std::min(blocks, 1048576);
}

std::mutex g_mutex;
NativeInfo g_native[32];

void forget_native_info() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (NativeInfo& n : g_native) n = NativeInfo{};
}

bool uniform_gate(int32_t t) { return t == 16 || t == 17 || t == 18 || t == 21 || t == 22 || t == 23; }

}  // namespace

void quantize_act_native(const float* x, int64_t rows, int64_t width, uint8_t* out, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t blocks = rows * (width / 64);
  LaunchShape sh;
  sh.grid = dim3(static_cast<unsigned>((blocks + 7) / 8));
  sh.block = dim3(256);
  sh.stream = stream;
  launch(sh, quant_act_nat_kernel, x, blocks, out);
  check("quantize_act_native");
}

NativeInfo native_info() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  static const bool registered = platform::register_device_cache(&forget_native_info);
  (void)registered;
  std::lock_guard<std::mutex> lock(g_mutex);
  NativeInfo& info = g_native[device % 32];
  if (info.probed) return info;
  info.probed = true;
  int major = 0, sms = 0;
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
  info.sms = sms;
  if (major >= 8) {
    int least = 1 << 30;
    bool ok = true;
    for (int32_t t : {16, 17, 18, 21, 22, 23})
      for (int n : {4, 2}) {
        Instance in;
        native::gate_up_instance(n, t, t, in);
        const int b = probe(in);
        ok = ok && b > 0;
        least = std::min(least, b);
      }
    for (int32_t t : {20, 42})
      for (int n : {4, 2}) {
        Instance in;
        native::down_instance(n, t, in);
        const int b = probe(in);
        ok = ok && b > 0;
        least = std::min(least, b);
      }
    info.uniform_ready = ok;
    info.uniform_per_sm = ok ? least : 1;
    if (ok) {
      Instance a, b;
      native::gate_up_instance(4, 22, 16, a);
      native::gate_up_instance(2, 22, 16, b);
      const int pa = probe(a), pb = probe(b);
      info.mixed_ready = pa > 0 && pb > 0;
      info.mixed_per_sm = info.mixed_ready ? std::min(pa, pb) : 1;
    }
  }
  cudaGetLastError();
  return info;
}

bool supports(int32_t gate_type, int32_t down_type, int32_t up_type) {
  if (!device_sm80() || (down_type != 42 && down_type != 20)) return false;
  if (up_type < 0 || up_type == gate_type) return uniform_gate(gate_type) && native_info().uniform_ready;
  return gate_type * 100 + up_type == 2216 && native_info().mixed_ready;
}

int v2_probe() { return native::v2_blocks_per_sm(native_info().uniform_ready); }

int native_slices(int64_t n, int32_t experts) {
  const double per = static_cast<double>(n) / std::max(experts, 1);
  return per > 56 && per <= 112 ? 2 : 4;
}

void experts_native(const Batch& batch, const NativeGeom& geom_in, int32_t experts, int64_t n, void* workspace,
                    const uint8_t* act, const int32_t* slot_to_row, uint8_t* hidden, float* out,
                    cudaStream_t stream) {
  if (batch.first >= batch.end || n <= 0) return;
  const NativeInfo info = native_info();
  NativeGeom geom = geom_in;
  if (geom.up_type < 0) {
    geom.up_type = geom.gate_type;
    geom.up_row_bytes = geom.gate_row_bytes;
  }
  const bool mixed = geom.up_type != geom.gate_type;
  const int slices = native_slices(n, experts);
  Instance gu, down;
  const bool have_gu = native::gate_up_instance(slices, geom.gate_type, geom.up_type, gu);
  const bool have_down = native::down_instance(slices, geom.down_type, down);
  if (!info.uniform_ready || (mixed && !info.mixed_ready) || !have_gu || !have_down)
    fail("prefill fused experts (native): types %d / %d / %d are not covered here", geom.gate_type, geom.up_type,
         geom.down_type);
  const Tables t = tables_of(workspace, experts);
  const int64_t tiles_ub = (n + 63) / 64 + (batch.end - batch.first);
  const int v2 = geom.gate_type == 18 || geom.down_type == 20 ? v2_probe() : 0;
  const bool v2_gate_up = v2 > 0 && geom.gate_type == 18 && !mixed, v2_down = v2 > 0 && geom.down_type == 20;
  // The claim counters sit in the workspace's spare bytes.
  int32_t* counters = reinterpret_cast<int32_t*>(
      static_cast<uint8_t*>(workspace) + (16 * int64_t{experts} + 16 + 8 * ((n + 63) / 64 + experts) + 15) / 16 * 16);
  if (v2 > 0) {
    if (cudaMemsetAsync(counters, 0, 8, stream) != cudaSuccess) check("v2 counters");
    static std::once_flag said;
    std::call_once(said, [] { platform::log_info("trevik", "prompt experts on the v2 native kernels"); });
  }
  LaunchShape sh;
  sh.block = dim3(kThreads);
  sh.stream = stream;
  if (v2_gate_up) {
    sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(int64_t{v2} * info.sms, 5 * tiles_ub)));
    native::run_v2(true, sh, batch, geom, t, act, slot_to_row, hidden, nullptr, counters);
  } else {
    sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(
        int64_t{info.sms} * (mixed ? info.mixed_per_sm : info.uniform_per_sm), 1280 / (64 * slices) * tiles_ub)));
    sh.smem = gu.smem;
    gu.run(sh, batch, geom, t, act, slot_to_row, hidden, nullptr);
  }
  if (v2_down) {
    sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(int64_t{v2} * info.sms, 10 * tiles_ub)));
    native::run_v2(false, sh, batch, geom, t, hidden, slot_to_row, nullptr, out, counters + 1);
  } else {
    sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(int64_t{info.sms} * info.uniform_per_sm,
                                                           2560 / (64 * slices) * tiles_ub)));
    sh.smem = down.smem;
    down.run(sh, batch, geom, t, hidden, slot_to_row, nullptr, out);
  }
  check("experts_native");
}

}  // namespace trevik::prefill::fused
