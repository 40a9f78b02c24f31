// The glue launcher: the checks of its arguments, the choice of the kernel build (glue_builds/)
// for the gate/up types and the grid, then the activation and the down products.
#include <trevik/kernels/launch.h>

#include <algorithm>
#include <atomic>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/glue.h"
#include "kernels/decode_moe/glue_builds/glue_builds.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "platform/device_caches.h"

namespace trevik::kernels {

int64_t dm_glue_scratch_bytes(int32_t cap, int64_t width) {
  const int64_t g = (static_cast<int64_t>(cap) * width * 4 + 255) / 256 * 256;
  return 3 * g + static_cast<int64_t>(cap) * width / 32 * 36;
}

namespace {

// A build of the table below: its types, launch and occupancy query.
struct GlueBuild {
  int gate, up;
  void (*launch)(const LaunchShape&, const DmGlueArgs&, const NativeExpertLayout&, float*, float*, block_q8_1*);
  cudaError_t (*occupancy)(int*);
};

#define TREVIK_GLUE_ENTRY(G, U) GlueBuild{G, U, glue_launch<G, U>, glue_occupancy<G, U>},
constexpr GlueBuild kGlueBuilds[] = {TREVIK_GLUE_BUILDS(TREVIK_GLUE_ENTRY)};
#undef TREVIK_GLUE_ENTRY
constexpr int kGlueSlots = sizeof(kGlueBuilds) / sizeof(kGlueBuilds[0]);

// The slot of the build for these types; -1 when none is built.
int glue_instance(int gate, int up) {
  for (int slot = 0; slot < kGlueSlots; ++slot)
    if (kGlueBuilds[slot].gate == gate && kGlueBuilds[slot].up == up) return slot;
  return -1;
}

// Blocks a glue build may use per device (0: not read yet); cleared with the other device caches.
std::atomic<int> g_glue_blocks[64][kGlueSlots];

void forget_glue_blocks() {
  for (auto& device : g_glue_blocks)
    for (auto& b : device) b.store(0, std::memory_order_relaxed);
}

// Blocks a glue build may use on the current device: 7/8 of the multiprocessors at its
// occupancy; 0 (not cached) when a query fails.
int glue_blocks(int slot) {
  static const bool registered = platform::register_device_cache(&forget_glue_blocks);
  (void)registered;
  auto& cache = g_glue_blocks;
  int device = -1, sms = 0, per_sm = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device > 63) {
    cudaGetLastError();
    return 0;
  }
  if (const int cached = cache[device][slot].load(std::memory_order_relaxed)) return cached;
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess ||
      kGlueBuilds[slot].occupancy(&per_sm) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  const int b = std::max(1, (sms - sms / 8) * per_sm);
  cache[device][slot].store(b, std::memory_order_relaxed);
  return b;
}

void check_stage(const char* op) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) experts_fatal("%s: %s", op, cudaGetErrorString(e));
}

}  // namespace

void dec_moe_glue(const NativeExpertLayout* layout, const DmGlueArgs* args, float* scratch, float* out, int32_t cap,
                  cudaStream_t stream) {
  const DmGlueArgs& a = *args;
  const NativeExpertLayout& L = *layout;
  const int entries = a.tokens * a.picks;
  if (entries > kDmMaxEntries || cap < 1 || cap > kDmMaxEntries || a.tokens > 16 || a.n_expert > 1024 ||
      2 * a.n_expert > 1024)
    experts_fatal("dec_moe_glue: %d entries, cap %d, %d tokens, %d experts", entries, cap, a.tokens, a.n_expert);
  const int64_t width = L.n_ff;
  const int64_t g = (static_cast<int64_t>(cap) * width * 4 + 255) / 256 * 256;
  float* gate = scratch;
  float* up = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(scratch) + g);
  block_q8_1* act = reinterpret_cast<block_q8_1*>(reinterpret_cast<uint8_t*>(scratch) + 3 * g);
  const int gate_type = L.gate_type, up_type = L.up_type;
  const int slot = glue_instance(gate_type, up_type);
  if (slot < 0) {
    if (gate_type == up_type) experts_fatal("dec_moe_glue: gate/up %d", gate_type);
    experts_fatal("dec_moe_glue: gate %d / up %d", gate_type, up_type);
  }
  const bool eight = gate_type == 8 || gate_type == 13 || gate_type == 14 || gate_type == 40;
  const int64_t rows_per_item = eight ? 8 : 16;
  const int64_t items = static_cast<int64_t>(cap) * ((2 * width + rows_per_item - 1) / rows_per_item);
  const int64_t B = glue_blocks(slot);
  const int64_t compute = std::max<int64_t>(1, std::min(items, B));
  // The 8-row family's ring block is block 1: it needs a block 0 beside it.
  const unsigned grid = static_cast<unsigned>(1 + compute);
  LaunchShape shape;
  shape.grid = dim3(grid);
  shape.block = dim3(256);
  shape.stream = stream;
  shape.programmatic = true;
  kGlueBuilds[slot].launch(shape, a, L, gate, up, act);
  check_stage("dec_moe_glue/gu");

  EntriesArgs ea{};
  ea.gate = gate;
  ea.up = up;
  ea.group_starts = a.plan->gstart;
  ea.group_count = &a.plan->n_groups;
  ea.n_ff = static_cast<int32_t>(width);
  ea.width = static_cast<int32_t>(width);
  ea.out = act;
  launch_activation_entries(EntriesGate::swiglu, true, static_cast<unsigned>((width * cap + 255) / 256), ea, stream);
  check_stage("dec_moe_glue/swiglu");

  const int down = L.down_type;
  if ((down != 6 && down != 7 && down != 8 && down != 20 && down != 40 && down != 42) ||
      !down_multi_instance(down, 0))
    experts_fatal("dec_moe_glue: down %d", down);
  DownArgs da{a.plan->blob, a.plan->gstart, &a.plan->n_groups, a.plan->ent, act, out};
  launch_down_multi(down, 0, L, da, static_cast<unsigned>(std::min(cap, 24)), stream);
  check_stage("dec_moe_glue/down");
}

}  // namespace trevik::kernels
