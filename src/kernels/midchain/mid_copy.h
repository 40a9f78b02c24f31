// The host side of one geometry's mid chain: its device table, coverage, argument check and
// launch over its 35 kernel instances. Included once by each geometry's host source.
#pragma once

#include <cuda_runtime.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernels/hyper/hc_fused.h"
#include "kernels/midchain/mid_copies.h"
#include "kernels/midchain/mid_kernel.h"
#include "platform/device_caches.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/tensor_map.h"

namespace trevik::kernels::midchain {

// Keeps the per-device resources of one geometry's mid chain and starts its kernel with them. init
// tests the device, allocates the buffers, has both instance files fill the kernel table and marks
// the device ready last. ok then decides whether a request fits the device and the compiled
// geometry, and launch repeats that check, builds the argument record and picks the kernel by
// variant and token class. Successive launches share the scratch counters, so their launch indices
// have to alternate in parity and a new run starts at index 0.
struct MidChainDevice {
  // Set once init has been tried, even if the device turned out not to be covered.
  bool initialised = false;
  // Set only after the whole set-up has succeeded; ok refuses everything until then.
  bool ready = false;
  int32_t block_count = 0;
  // Ticket, phase and unit counters in two banks: 33 + 2 x 641 = 1315 words at width 2560.
  unsigned* scratch = nullptr;
  // 16 floats per v head: 8 token slots for the decay gate, then 8 for beta.
  float* gate_buffer = nullptr;
  unsigned long long* word = nullptr;
};

// An instance file's set-up: fills its part of the kernel table and readies its device globals.
using MidInstancesReady = cudaError_t (*)(MidKernelTable&, unsigned long long*);

template <class Geo>
struct MidCopy {
  // Slots 0 to 15 belong to the device ordinals; any other ordinal maps to slot 16.
  static inline MidChainDevice devices[17];
  // Serialises init. The other methods read the entry without it, so init should have returned
  // before they are used.
  static inline std::mutex mutex;
  static inline MidKernelTable table;

  static MidKernel kernel(int variant, int token_class) {
    // Classes 1 to 4 take columns 0 to 3 and class 8 takes column 4.
    return table.k[variant][token_class <= 4 ? token_class - 1 : 4];
  }

  // The device table follows the per-process card caches (tests reconfigure the cards).
  static void forget() {
    // A cleared entry counts as not initialised, so ok returns false until init has run again.
    for (auto& d : devices) d = MidChainDevice{};
  }
  static MidChainDevice& entry() {
    // A function-local static, so the callback is registered once, on the first access.
    static const bool registered = platform::register_device_cache(&forget);
    (void)registered;
    int dev = 0;
    if (cudaGetDevice(&dev) != cudaSuccess) {
      // Clears the recorded error so that a later check does not report it as its own.
      cudaGetLastError();
      dev = 0;
    }
    return devices[dev >= 0 && dev < 16 ? dev : 16];
  }

  [[noreturn]] static void fatal(cudaError_t e) {
    platform::log_error("trevik", "mid_chain: FATAL: kernel initialisation failed on a covered device (%s)",
                        cudaGetErrorString(e));
    std::exit(1);
  }

  static void init(MidInstancesReady part_a, MidInstancesReady part_b) {
    std::lock_guard<std::mutex> lock(mutex);
    MidChainDevice& d = entry();
    if (d.initialised) return;
    // Set before the coverage test, so an uncovered device logs its warning once and is not probed
    // again.
    d.initialised = true;
    int dev = 0, sms = 0, optin = 0;
    // If a query fails, sms or optin stays 0 and the coverage test below turns the device down.
    if (cudaGetDevice(&dev) != cudaSuccess ||
        cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev) ||
        cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, dev))
      cudaGetLastError();
    if (!hc_fused_ready() || sms < 16 || optin < kMidSmem) {
      platform::log_warning(
          "trevik",
          "mid_chain: device not covered (%d SMs, %d B optin smem; need %d, %d): the unfused "
          "kernels run",
          sms, optin, 16, kMidSmem);
      return;
    }
    // 170 is also the number of stamp slots the kernel sets aside per launch, so the grid must not
    // exceed it.
    d.block_count = sms < 170 ? sms : 170;
    // The word must exist before the instance files copy its address into their device globals.
    if (!core::abort_words_ready()) fatal(cudaErrorMemoryAllocation);
    d.word = core::abort_word_current();
    cudaError_t e = cudaMalloc(&d.scratch, Geo::kScratchWords * 4);
    if (e == cudaSuccess) e = cudaMemset(d.scratch, 0, Geo::kScratchWords * 4);
    if (e == cudaSuccess) e = cudaMalloc(&d.gate_buffer, Geo::V * 16 * 4);
    if (e != cudaSuccess) fatal(e);
    // Both parts have to run before kernel() is used below, since each fills only its own
    // variants.
    e = part_a(table, d.word);
    if (e == cudaSuccess) e = part_b(table, d.word);
    if (e != cudaSuccess) fatal(e);
    // All 5 x 7 = 35 kernels need the raised limit, because kMidSmem is above the default for
    // dynamic shared memory.
    for (int tc : {1, 2, 3, 4, 8}) {
      for (int variant = 0; variant < 7; ++variant) {
        e = core::raise_smem_once(kernel(variant, tc), kMidSmem);
        if (e != cudaSuccess) fatal(e);
      }
    }
    // Lets the set-up work finish, so that a late error shows before the device is marked ready.
    e = cudaDeviceSynchronize();
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e != cudaSuccess) fatal(e);
    d.ready = true;
  }

  static bool ok(const MidChainArgs& a) {
    const MidChainDevice& d = entry();
    if (!d.ready) return false;
    // 0 stands for the device's count; an explicit grid needs at least 16 blocks.
    if (a.blocks != 0 && (a.blocks < 16 || a.blocks > d.block_count)) return false;
    // The gate buffer has 8 token slots per gate and head.
    if (a.tokens < 1 || a.tokens > 8) return false;
    const int types[3] = {a.type_qkv, a.type_z, a.type_out};
    // Int8 rows are accepted only for all three matrices together, and only in the kA3b geometry.
    const bool all_int8 = types[0] == 1001 && types[1] == 1001 && types[2] == 1001;
    int q8 = 0;
    for (int t : types) {
      const bool known = t == 8 || t == 12 || t == 13 || t == 14 || t == 21 || t == 23;
      if (!known && !(Geo::kA3b && all_int8)) return false;
      q8 += t == 8;
    }
    // Q8_0 is all or nothing: types (8, 8, 12) count 2 and are refused.
    if (q8 != 0 && q8 != 3) return false;
    // The timed variants are the generic and Q6_K ones, so these two kinds cannot take stamps.
    if ((q8 == 3 || all_int8) && a.stamps) return false;
    if (!a.x_q8 || !a.out || !a.rec.out_q8 || !a.rec.qkv || !a.rec.z) return false;
    // n must be a power of two: an address ending in 0x8 leaves 8 under the mask 15 and fails a
    // 16-byte check.
    const auto al = [](const void* p, uintptr_t n) {
      return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0;
    };
    // The weights are sources of bulk copies and the state is the base of a tensor map; both need
    // 16-byte alignment.
    if (!al(a.w_qkv, 16) || !al(a.w_z, 16) || !al(a.w_out, 16) || !al(a.rec.state, 16) || !al(a.x_q8, 4))
      return false;
    // The kernel strides by compile-time sizes, so the record must match them exactly; width 2560
    // has 2 x 16 x 128 + 48 x 128 = 10240 qkv columns.
    return a.rec.width == Geo::E && a.rec.v_heads == Geo::V && a.rec.k_heads == Geo::K &&
           a.rec.qkv_cols == Geo::C && a.rec.split_heads == 0;
  }

  static void launch(const MidChainArgs& a, cudaStream_t stream) {
    // There is no fallback from here on, so callers ask ok first if they want to run something
    // else instead.
    if (!ok(a)) {
      platform::log_error("trevik", "mid_chain: unsupported arguments or device");
      std::exit(1);
    }
    MidChainDevice& d = entry();
    int tc = 0;
    const int variant =
        mid_chain_kernel_for(a.type_qkv, a.type_z, a.type_out, a.stamps != nullptr, a.tokens, &tc);
    MP p{};
    // Plans know two token classes: 4 for up to 4 tokens, 8 for 5 to 8.
    p.plan = mid_chain_plan(a.type_qkv, a.type_z, a.type_out, a.tokens <= 4 ? 4 : 8, Geo::E);
    p.tokens = a.tokens;
    p.x_q8 = static_cast<const Q8_1*>(a.x_q8);
    p.w_qkv = static_cast<const uint8_t*>(a.w_qkv);
    p.w_z = static_cast<const uint8_t*>(a.w_z);
    p.w_out = static_cast<const uint8_t*>(a.w_out);
    p.rec = a.rec;
    // The record holds qkv and z as const inputs, but this kernel computes both projections itself
    // and writes them there.
    p.mixed = const_cast<float*>(a.rec.qkv);
    p.gate_out = const_cast<float*>(a.rec.z);
    p.out = a.out;
    p.gates = d.gate_buffer;
    p.scratch = d.scratch;
    // The low bit picks the counter bank. Launch 6 counts in bank 0 and clears bank 1 for launch
    // 7.
    p.parity = a.launch_index & 1;
    p.projections_only = a.projections_only;
    p.with_out_proj = a.with_out_proj;
    // Describes the state as 128 rows of V x 128 floats with a 128 x 128 box, so head h is loaded
    // from column h x 128.
    if (!tensor_map_encode_2d(&p.state_map, a.rec.state, CU_TENSOR_MAP_DATA_TYPE_FLOAT32, Geo::V * 128, 128,
                              Geo::V * 128 * 4, 128, 128)) {
      platform::log_error("trevik", "mid_chain: the state's tensor map failed");
      std::exit(1);
    }
    p.stamps = a.stamps;
    p.launch_index = a.launch_index;
    p.commit = a.commit;
    p.fine_waits = a.fine_waits;
    // No earlier launch has cleared the bank for index 0, so all counters are zeroed, in stream
    // order ahead of the kernel.
    if (a.launch_index == 0) cudaMemsetAsync(d.scratch, 0, Geo::kScratchWords * 4, stream);
    const int grid = a.blocks ? a.blocks : d.block_count;
    launch_dependent(dim3(grid), dim3(kMidThreads), kMidSmem, stream, kernel(variant, tc), p);
    // Also picks up a failure of the memset above, whose result is not looked at there.
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "mid_chain: %s", cudaGetErrorString(e));
      std::exit(1);
    }
  }

  // Does not initialise anything: before init it shows false flags, a count of 0 and null
  // pointers.
  static MidChainDeviceView view() {
    const MidChainDevice& d = entry();
    return MidChainDeviceView{d.initialised, d.ready, d.block_count, d.scratch, d.gate_buffer};
  }
};

}  // namespace trevik::kernels::midchain

// The entry points of one geometry's copy in namespace NS (declared in mid_chain.cu); its
// kernels come from the instance files' functions part_a and part_b.
#define TREVIK_MID_CHAIN_COPY(NS, GEO)                                  \
  namespace trevik::kernels::midchain::NS {                             \
  cudaError_t part_a(MidKernelTable& table, unsigned long long* word);  \
  cudaError_t part_b(MidKernelTable& table, unsigned long long* word);  \
  void init() {                                                         \
    MidCopy<GEO>::init(&part_a, &part_b);                               \
  }                                                                     \
  bool ok(const MidChainArgs& a) {                                      \
    return MidCopy<GEO>::ok(a);                                         \
  }                                                                     \
  void launch(const MidChainArgs& a, cudaStream_t stream) {             \
    MidCopy<GEO>::launch(a, stream);                                    \
  }                                                                     \
  MidChainDeviceView view() {                                           \
    return MidCopy<GEO>::view();                                        \
  }                                                                     \
  }
