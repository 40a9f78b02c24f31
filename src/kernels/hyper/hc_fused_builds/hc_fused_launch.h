// The persistent fused hyper-connection read's launch record and geometry, shared by its host
// side (hc_fused.cu) and its kernel builds (this folder, one source per geometry).
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/hyper/hc_fused.h"
#include "kernels/hyper/hc_fused_args.h"
#include "kernels/hyper/hc_wide.h"

namespace trevik::kernels::hc_fused_detail {

inline constexpr int kThreads = 256;
// The counters of one slot (1024 bytes, 256 words).
inline constexpr int kSyncWords = 256;

template <int W, int R>
struct Geo {
  static constexpr int H = 4, K = H * W, S = K / 8;  // S: columns of one slice
  static constexpr int kDownItems = (R / 32) * 8;
  static constexpr int kBase = kDownItems + 8;
  static constexpr int kMinGrid = W == 2560 ? 168 : 136;
  static constexpr int kQ8Blocks = W / 32;
  static constexpr size_t kXchgBytes = W == 2560 ? 166400 : 133632;
  static constexpr size_t kSsOffset = W == 2560 ? 165888 : 133120;
  static constexpr size_t kWideBytes = W == 2560 ? 11407360 : 9142272;
  static_assert(W == 2560 || kWideBytes == 2 * kHcWideSlotBytes, "two wide slots");
  static constexpr int kInjectWords = 8 * 4 * 8;
  static_assert(static_cast<size_t>(8) * R * 8 * 8 + kInjectWords * 8 <= kSsOffset, "exchange layout");
  static_assert(R % 32 == 0 && S % 32 == 0, "geometry");
  // FP16 scales per row of the 8-bit copies (down and inject: K / 32; up: R / 32 rounded up to 8).
  static constexpr int kDownScaleStride = (K / 32 + 7) / 8 * 8;
  static constexpr int kUpScaleStride = (R / 32 + 7) / 8 * 8;
  // Shared memory of a block, from its first 128-byte boundary: the weight tile of the current
  // item (32 down rows of one slice, or the 128 up rows of an x item's 32-column window: the
  // same size), its FP16 scales, then the item's own work area.
  static constexpr int kTileBytes = 32 * S;
  static_assert(kTileBytes == 128 * R, "down and up tiles share the area");
  static constexpr int kWarpScaleBytes = (4 * (S / 32) * 2 + 127) / 128 * 128;  // one warp's 4 down rows
  static constexpr int kUpScaleBytes = 128 * kUpScaleStride * 2;
  static constexpr int kScaleBytes = 8 * kWarpScaleBytes > kUpScaleBytes ? 8 * kWarpScaleBytes : kUpScaleBytes;
  static constexpr int kWorkAt = kTileBytes + kScaleBytes;
  static_assert(kWorkAt + 8 * S * 4 + 64 * 4 + 128 <= kHcFusedSmem, "down items fit");
  static_assert(8 * W * 2 <= kTileBytes, "a router item's rows and the shared gate row fit the tile");
  static constexpr int kXWorkBytes = (8 * 8 + 8 * 4 + 8 * R + 8 * 4 + 3 * 8 * 128 + 8 * 32 + 8 * (R / 32)) * 4 +
                                     8 * R + 2 * 8 * R * 2;
  static_assert(kWorkAt + kXWorkBytes + 127 <= kHcFusedSmem, "x items fit");
};

// The tensor maps of one read's matrices (int8 codes as 8-byte elements, FP16 scales).
enum MapIndex { kMapDown = 0, kMapDownScales, kMapInject, kMapInjectScales, kMapUp, kMapUpScales, kMaps };

struct HcLaunch {
  HcFusedArgs args;
  int32_t grid_blocks = 0;
  int32_t slot = 0;
  int32_t x_items = 0;
  int32_t dep_trigger = 0;
  int32_t skip_wait = 0;
  unsigned long long* xchg = nullptr;     // down partials, then inject partials
  unsigned long long* xchg_ss = nullptr;  // sums of squares
  float* router_scratch = nullptr;
  unsigned* sync = nullptr;  // the slot's counters
  unsigned long long* abort_word = nullptr;
  CUtensorMap maps[kMaps];
};
static_assert(alignof(HcLaunch) >= 64, "the tensor maps align the launch record");

// Opts every token count's kernel of the geometry into its shared memory; false when one refused.
template <int W, int R>
bool opt_in_all();

// Launches the kernel of the geometry for `n` tokens (1 to 8) after the previous kernel of
// `stream` (the caller checks the launch).
template <int W, int R>
void launch_tokens(int n, const HcLaunch& l, cudaStream_t stream);

// The instances of one geometry (2048 and 256 in hc_fused_2048.cu, 2560 and 320 in hc_fused_2560.cu).
// The builds and the left-out stub instantiate this one list.
#define TREVIK_HC_FUSED_INSTANCES(W, R) \
  template bool opt_in_all<W, R>();     \
  template void launch_tokens<W, R>(int, const HcLaunch&, cudaStream_t);

}  // namespace trevik::kernels::hc_fused_detail
