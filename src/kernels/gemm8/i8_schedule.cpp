// The int8 GEMM's schedule: tile configuration, K slices, stream-K tail and persistence from a
// cost model counted in K steps per multiprocessor, and the per-device raster group.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kernels/gemm8/i8_gemm.h"
#include "platform/device_caches.h"
#include "platform/log.h"

namespace trevik::prefill::i8 {
namespace {

// Picks how an int8 product is cut up by comparing estimated K steps on the busiest
// multiprocessor. i8_schedule reduces the shape to tile counts, gives small token counts a fixed
// configuration with K slices from i8_split_k, and weighs wide, narrow, sliced and stream-K plans
// for the rest. The multiprocessor count and raster groups are kept in globals where 0 means
// undecided; forget, registered on first use, puts them back to that state.
int g_sm_count = 0;
// Per device: 0 undecided, -1 tokens fastest, positive the token tiles in a group.
int g_raster[64];

void forget() {
  g_sm_count = 0;
  for (auto& r : g_raster) r = 0;
}
void ensure_registered() {
  static const bool r = platform::register_device_cache(&forget);
  (void)r;
}

int64_t ceil_div(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

struct Derived {
  int64_t total = 0, r128 = 0, r256 = 0, kt = 0;
};
Derived derive(const I8Shape& s) {
  Derived d;
  for (int i = 0; i < s.nseg; ++i) {
    d.total += s.rows[i];
    // Rounded up per segment because segments do not share a tile: two of 130 rows make 2 + 2
    // tiles, not the 3 that 260 rows would.
    d.r128 += ceil_div(s.rows[i], 128);
    d.r256 += ceil_div(s.rows[i], 256);
  }
  d.kt = s.k / 128;
  return d;
}

// Without a workspace the size is -1, so no partial-sum requirement can fit.
int64_t workspace_of(const I8Shape& s) {
  return s.workspace ? s.workspace_bytes : -1;
}

}  // namespace

int i8_sm_count() {
  ensure_registered();
  if (g_sm_count == 0) {
    int dev = 0, n = 0;
    if (cudaGetDevice(&dev) != cudaSuccess ||
        cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess)
      cudaGetLastError();
    // A failed query leaves n at 0; the clamp keeps the count usable as a divisor.
    g_sm_count = n < 1 ? 1 : n;
  }
  return g_sm_count;
}

// Each accepted g becomes the new cost to beat by 15%. With 32 tokens, 1280 rows, 10 tiles, 100
// multiprocessors, kt 32 and ample workspace, the cost falls from 33 to 17.32, 9.64 and 6.28; g =
// 16 costs 8.56, so 8 is returned.
int i8_split_k(const I8Shape& s, int64_t tiles, int bm, int bn) {
  if (s.workspace == nullptr) return 1;
  const Derived d = derive(s);
  const int64_t S = i8_sm_count();
  const int64_t W = workspace_of(s);
  double f = static_cast<double>(ceil_div(tiles, S) * (d.kt + 1));
  int result = 1;
  for (int g : {2, 4, 8, 16}) {
    // Slices must be equal, keep at least two K steps, and fit one 32-bit partial per output and
    // slice.
    if (d.kt % g || d.kt / g < 2 || s.tokens * d.total * g * 4 > W) continue;
    const double cand = 8.0 * g * static_cast<double>(s.tokens) * static_cast<double>(d.total) /
                            (static_cast<double>(bm + bn) * static_cast<double>(S) * 128.0) +
                        static_cast<double>(ceil_div(g * tiles, S) * (d.kt / g + 1));
    if (f * 0.85 > cand) {
      result = g;
      f = cand;
    }
  }
  return result;
}

I8Schedule i8_schedule(const I8Shape& s) {
  I8Schedule out;
  const Derived d = derive(s);
  const int64_t S = i8_sm_count();
  const int64_t T = s.tokens;
  if (T <= 32) {
    out.cfg = 0;
    out.splits = i8_split_k(s, ceil_div(T, 32) * d.r128, 32, 128);
    return out;
  }
  if (T <= 127) {
    out.cfg = 1;
    out.splits = i8_split_k(s, ceil_div(T, 64) * d.r128, 64, 128);
    return out;
  }
  const int64_t TT = ceil_div(T, 128);
  const int64_t L = d.r256 * TT;
  const double cost_wide = static_cast<double>(ceil_div(L, S) * (d.kt + 1));
  const double cost_narrow =
      static_cast<double>(ceil_div(d.r128 * TT, S)) * 0.77 * static_cast<double>(d.kt + 1);
  // With 100 multiprocessors, 40 wide tiles lose to 80 narrow ones (1 against 0.77 waves), but 150
  // beat 300 (2 against 2.31).
  bool narrow = cost_wide > cost_narrow;
  double best = std::min(cost_wide, cost_narrow);
  int slices = 1;
  const int64_t W = workspace_of(s);
  if (s.workspace) {
    for (int g : {2, 4, 8, 16}) {
      if (d.kt % g || d.kt / g < 2 || g * d.total * T * 4 > W) continue;
      const double cand = static_cast<double>(ceil_div(g * L, S) * (d.kt / g + 1));
      if (best * 0.85 > cand) {
        best = cand;
        slices = g;
        // Slicing runs on the wide configuration only.
        narrow = false;
      }
    }
    if (s.nseg == 1) {
      // Whole token tiles that fit in full waves: L = 150, S = 100, r256 = 30 gives head 3,
      // leaving 60 tiles as the tail.
      const int64_t head = (L - L % S) / d.r256;
      const int64_t head_tiles = head * d.r256;
      const int64_t tail = L - head_tiles;
      if (head > 0 && tail > 0 && (T - 128 * head) * d.total * 4 <= W) {
        const double cost = static_cast<double>(ceil_div(tail * d.kt, S)) +
                            static_cast<double>(ceil_div(head_tiles, S) * (d.kt + 1)) + 2.0 +
                            8.0 * static_cast<double>(tail) / static_cast<double>(S);
        // Compared with the best sliced cost too, so stream-K replaces slicing and leaves splits
        // at 1.
        if (best * 0.85 > cost) {
          out.cfg = 2;
          out.plan.head = static_cast<int32_t>(head);
          out.plan.ctas = static_cast<int32_t>(std::min<int64_t>(tail * d.kt, S));
          out.plan.partials = static_cast<int32_t*>(s.workspace);
          return out;
        }
      }
    }
  }
  if (slices > 1) {
    out.cfg = 2;
    out.splits = slices;
  } else if (narrow) {
    out.cfg = 3;
  } else {
    out.cfg = 2;
    out.persistent = L > S;
  }
  return out;
}

int i8_raster(int token_tiles) {
  ensure_registered();
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) {
    cudaGetLastError();
    dev = 0;
  }
  int group = dev >= 0 && dev < 64 ? g_raster[dev] : 0;
  if (group == 0) {
    int l2 = 0;
    if (cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, dev) != cudaSuccess) cudaGetLastError();
    const char* env = std::getenv("TREVIK_I8_RASTER");
    const bool from_env = env != nullptr && env[0] != '\0';
    group = from_env ? std::atoi(env) : (l2 >= 67108864 ? 4 : -1);
    // Zero, negative or non-numeric settings become -1, since a stored 0 would read as undecided.
    if (group <= 0) group = -1;
    char what[48];
    if (group == -1)
      std::snprintf(what, sizeof what, "tokens fastest");
    else
      std::snprintf(what, sizeof what, "%d token tiles a group", group);
    platform::log_info("trevik", "i8 gemm: CUDA%d (L2 %d MB) raster %s%s", dev, l2 >> 20, what,
                       from_env ? " (TREVIK_I8_RASTER)" : "");
    if (dev >= 0 && dev < 64) g_raster[dev] = group;
  }
  return group == -1 ? token_tiles : std::min(group, token_tiles);
}

}  // namespace trevik::prefill::i8
