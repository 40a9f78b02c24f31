// The persistent tensor-core expert kernels' launches: the per-card SM count and shared-memory
// opt-in and the choice of build; the kernels build in stream_builds/.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>

#include <atomic>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/stream_builds/stream_builds.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"

namespace trevik::kernels {
namespace {

using stream_build::StreamInstance;

constexpr int kMaxDevices = 64;
std::atomic<int> g_sm_count[kMaxDevices];  // 0: not read yet

// The SM counts follow the other device caches: a reconfigured card is read afresh.
void forget_cards() {
  for (auto& n : g_sm_count) n.store(0, std::memory_order_relaxed);
}

int current_device() {
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess || d < 0 || d >= kMaxDevices) {
    cudaGetLastError();
    return 0;
  }
  return d;
}

}  // namespace

int device_sm_count() {
  const int d = current_device();
  int n = g_sm_count[d].load(std::memory_order_relaxed);
  if (n == 0) {
    if (cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, d) != cudaSuccess || n < 1) {
      cudaGetLastError();
      n = 1;
    }
    g_sm_count[d].store(n, std::memory_order_relaxed);
  }
  return n;
}

namespace {

// Raises a stream instance's dynamic shared-memory limit on the current device, once there. A
// refused raise is cleared; the launch that follows reports it.
void raise_stream_smem(const StreamInstance& s) {
  if (core::raise_smem_once(s.kernel, s.smem) != cudaSuccess) cudaGetLastError();
}

const StreamInstance* stream_instance(bool gate_up, int32_t type, int col_tiles) {
  for (int i = 0; i < stream_build::kStreamInstances; ++i)
    if (const StreamInstance& s = stream_build::instances()[i]; s.gate_up == gate_up && s.type == type && s.col_tiles == col_tiles) return &s;
  return nullptr;
}

}  // namespace

void launch_down_stream(int32_t down_type, int col_tiles, const NativeExpertLayout& layout, const DownArgs& a,
                        cudaStream_t stream) {
  const StreamInstance* s = stream_instance(false, down_type, col_tiles);
  if (!s) return;
  raise_stream_smem(*s);
  using Kernel = void (*)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*, const block_q8_1*,
                          NativeExpertLayout, float*);
  launch_dependent(dim3(static_cast<unsigned>(2 * device_sm_count())), dim3(256),
                   static_cast<size_t>(s->smem), stream,
                   reinterpret_cast<Kernel>(const_cast<void*>(s->kernel)), a.expert_blobs, a.group_starts,
                   a.group_count, a.entry_rows, a.hidden_q8, layout, a.out);
}

void launch_gu_stream(int32_t gate_type, int col_tiles, const NativeExpertLayout& layout, const GateUpArgs& a,
                      cudaStream_t stream) {
  const StreamInstance* s = stream_instance(true, gate_type, col_tiles);
  if (!s) return;
  raise_stream_smem(*s);
  using Kernel = void (*)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*, const block_q8_1*,
                          NativeExpertLayout, float*, float*);
  const int sms = device_sm_count();
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(gate_type == 46 && col_tiles == 1 ? 2 * sms : sms));
  shape.block = dim3(256);
  shape.smem = static_cast<size_t>(s->smem);
  shape.stream = stream;
  launch(shape, reinterpret_cast<Kernel>(const_cast<void*>(s->kernel)), a.expert_blobs, a.group_starts,
         a.group_count, a.input_rows, a.input_q8, layout, a.gate_out, a.up_out);
}

}  // namespace trevik::kernels
