// Exact and proxy LM heads over Q6_K, Q5_K and Q8_0 rows: the checks, the per-card occupancy and
// opt-in records and the launches; the kernels build in kquant_builds/.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "kernels/heads/kquant_builds/kquant_builds.h"
#include "kernels/heads/kquant_heads.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

using kquant_build::kGroups;
using kquant_build::kPairs;
using kquant_build::kProxyWidth;
using kquant_build::kQ5_K;
using kquant_build::kQ6_K;
using kquant_build::kQ8_0;
using kquant_build::kRescoreList;
using kquant_build::kRescoreSmemLimit;
using kquant_build::kRescoreThreads;
using kquant_build::kTop1Blocks;

[[noreturn]] void fail() { std::exit(1); }

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

// SMs x occupancy of a kernel on the current device, cached per (kernel, device, shared memory).
std::mutex g_mutex;
std::map<std::tuple<const void*, int, size_t>, int> g_blocks;

void forget_blocks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_blocks.clear();
}

int current_device(const char* name) {
  static const bool registered = platform::register_device_cache(&forget_blocks);
  (void)registered;
  int dev = 0;
  cudaGetDevice(&dev);
  if (dev < 0 || dev > 63) {
    platform::log_error("trevik", "%s: device %d out of range", name, dev);
    std::abort();
  }
  return dev;
}

// Raises the kernel's dynamic shared-memory limit on the current device to at least `smem`; the
// limit never goes down, so launches of smaller sizes keep working.
void allow_smem(const void* kernel, size_t smem, const char* name) {
  const cudaError_t e = core::raise_smem_once(kernel, static_cast<int>(smem));
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: shared-memory opt-in failed: %s", name, cudaGetErrorString(e));
    std::abort();
  }
}

int resident_blocks(const void* kernel, int threads, size_t smem, const char* name) {
  const int dev = current_device(name);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_blocks.find({kernel, dev, smem});
  if (it != g_blocks.end()) return it->second;
  allow_smem(kernel, smem, name);
  int sms = 0, occ = 0;
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&occ, kernel, threads, smem);
  const int n = std::max(1, sms) * std::max(1, occ);
  g_blocks[{kernel, dev, smem}] = n;
  return n;
}

template <int T, int... N>
void launch_head(int ncols, const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out,
                 cudaStream_t stream, const char* name, std::integer_sequence<int, N...>) {
  auto one = [&](auto kernel, int cols) {
    const size_t smem = static_cast<size_t>(n_in) / 32 * cols * kquant_build::staged_bytes(T);
    const int grid = std::min((n_out + 7) / 8, resident_blocks(reinterpret_cast<const void*>(kernel), 256, smem, name));
    LaunchShape shape;
    shape.grid = dim3(static_cast<unsigned>(grid));
    shape.block = dim3(256);
    shape.smem = smem;
    shape.stream = stream;
    launch(shape, kernel, rows, x, logits, n_in, n_out);
  };
  ((ncols == N + 1 ? one(kquant_build::head_kernel(T, N + 1), N + 1) : void()), ...);
}

template <int T>
void pack(const char* name, const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
          cudaStream_t stream, const int32_t* map) {
  if (count <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count * kGroups + 127) / 128));
  shape.block = dim3(128);
  shape.stream = stream;
  launch(shape, kquant_build::pack_kernel(T), static_cast<const uint8_t*>(rows), static_cast<long long>(first),
         static_cast<long long>(count), static_cast<uint8_t*>(proxy), static_cast<long long>((sized_rows + 31) / 32),
         map);
  check(name);
}

template <int T>
bool top1(const char* name, const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
          const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream, bool through_map) {
  if (R <= 0 || sized_rows < R || proxy == nullptr || rows == nullptr || x == nullptr || out_id == nullptr ||
      out_prob == nullptr || scratch == nullptr || (through_map && map == nullptr))
    return false;
  const long long panels = (R + 31) / 32, sized_panels = (sized_rows + 31) / 32;
  const auto* codes = static_cast<const uint8_t*>(proxy);
  const uint8_t* scales = codes + sized_panels * kPairs * 512;
  auto* cand = static_cast<float*>(scratch);
  float* stats = cand + panels * 8;
  const auto* xa = static_cast<const uint8_t*>(x);
  launch_dependent(dim3(static_cast<unsigned>(panels)), dim3(128), 0, stream, kquant_build::score_kernel(),
                   codes, scales, xa, static_cast<long long>(R), map, cand, stats);
  const auto* r = static_cast<const uint8_t*>(rows);
  if (through_map)
    launch_dependent(dim3(1), dim3(512), 0, stream, kquant_build::final_kernel(T, true), r, xa, panels, map,
                     static_cast<const float*>(cand), static_cast<const float*>(stats), out_id, out_prob);
  else
    launch_dependent(dim3(1), dim3(512), 0, stream, kquant_build::final_kernel(T, false), r, xa, panels, map,
                     static_cast<const float*>(cand), static_cast<const float*>(stats), out_id, out_prob);
  check(name);
  return true;
}

}  // namespace

size_t q5k_proxy_bytes(int64_t rows) { return rows > 0 ? static_cast<size_t>((rows + 31) / 32) * 25600 : 0; }
size_t q5k_proxy_aux_bytes(int64_t rows) { return rows > 0 ? static_cast<size_t>((rows + 31) / 32) * 40 : 0; }
bool q5k_proxy_width_ok(int n_in) { return n_in == kProxyWidth; }

bool q6k_head_supported(int n_in, int ncols) { return n_in == 2560 && ncols >= 1 && ncols <= 8; }

bool q6k_vscore_supported(int n_in, int n_out, int ncols) {
  return n_in == 2560 && n_out >= 1 && n_out <= 262144 && n_out % 16 == 0 && ncols >= 1 && ncols <= 8;
}
size_t q6k_proxy_bytes(int64_t rows) { return rows > 0 && rows % 16 == 0 ? static_cast<size_t>(rows / 16) * 12800 : 0; }
size_t q6k_vscratch_bytes() { return 32804; }

void q6k_vproxy_pack(const void* rows, int64_t n_out, void* proxy, cudaStream_t stream) {
  if (n_out <= 0 || n_out % 16 != 0) {
    platform::log_error("trevik", "q6k_vproxy_pack: %lld rows (a positive multiple of 16)", static_cast<long long>(n_out));
    fail();
  }
  // Rows r and r + 8 share their code words: the codes are ORed into a zeroed area.
  cudaMemsetAsync(proxy, 0, static_cast<size_t>(n_out / 16) * 10240, stream);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n_out * kGroups + 127) / 128));
  shape.block = dim3(128);
  shape.stream = stream;
  launch(shape, kquant_build::vpack_kernel(), static_cast<const uint8_t*>(rows), static_cast<long long>(n_out),
         static_cast<uint8_t*>(proxy));
  check("q6k_vproxy_pack");
}

template <int... N>
void launch_vscore(int ncols, dim3 grid, const uint8_t* proxy, const uint8_t* x, float* logits, int n_out,
                   uint8_t* scratch, const int32_t* skip, cudaStream_t stream, std::integer_sequence<int, N...>) {
  ((ncols == N + 1 ? launch_dependent(grid, dim3(128), 0, stream, kquant_build::vscore_kernel(N + 1), proxy,
                                      x, logits, n_out, scratch, skip)
                   : void()),
   ...);
}

void q6k_vhead(const void* proxy, const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
               void* scratch, cudaStream_t stream, const int32_t* skip) {
  if (!q6k_vscore_supported(n_in, n_out, ncols) || !proxy || !rows || !x || !logits || !scratch) {
    platform::log_error("trevik", "q6k_vhead: unsupported shape (n_in %d, n_out %d, ncols %d)", n_in, n_out, ncols);
    fail();
  }
  const int score_blocks =
      resident_blocks(reinterpret_cast<const void*>(kquant_build::vscore_kernel(8)), 128, 0, "q6k_vhead");
  const dim3 grid(static_cast<unsigned>(std::min(n_out / 16, score_blocks)));
  launch_vscore(ncols, grid, static_cast<const uint8_t*>(proxy), static_cast<const uint8_t*>(x), logits, n_out,
                static_cast<uint8_t*>(scratch), skip, stream, std::make_integer_sequence<int, 8>{});
  const int dev = current_device("q6k_vhead");
  allow_smem(reinterpret_cast<const void*>(kquant_build::vrescore_kernel()), kRescoreSmemLimit, "q6k_vhead");
  int sms = 0;
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
  const size_t smem = 5120 * static_cast<size_t>(ncols) + kRescoreList * 4;
  launch_dependent(dim3(static_cast<unsigned>(std::max(1, sms))), dim3(kRescoreThreads), smem, stream,
                   kquant_build::vrescore_kernel(), static_cast<const uint8_t*>(rows),
                   static_cast<const uint8_t*>(x), logits, n_out, ncols, static_cast<const uint8_t*>(scratch),
                   skip);
  check("q6k_vhead");
}

void q6k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream) {
  if (!q6k_head_supported(n_in, ncols) || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr) {
    platform::log_error("trevik", "q6k_head_mmvq: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  launch_head<kQ6_K>(ncols, static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out,
                     stream, "q6k_head", std::make_integer_sequence<int, 8>{});
  check("q6k_head_mmvq");
}

void q6k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map) {
  pack<kQ6_K>("q6k_proxy_pack", rows, first, count, proxy, sized_rows, stream, map);
}

bool q6k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map) {
  return top1<kQ6_K>("q6k_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream,
                     rows_through_map);
}

bool q5k_head_supported(int n_in, int ncols) {
  return n_in > 0 && n_in % 256 == 0 && n_in <= 16639 && ncols >= 1 && ncols <= 8 &&
         static_cast<long long>(n_in) / 32 * ncols * 96 <= 98304;
}
size_t q5k_top1_scratch_bytes() { return 49408; }

void q5k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream) {
  if (!q5k_head_supported(n_in, ncols) || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr) {
    platform::log_error("trevik", "q5k_head_mmvq: unsupported shape (n_in %d, ncols %d)", n_in, ncols);
    fail();
  }
  launch_head<kQ5_K>(ncols, static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out,
                     stream, "q5k_head", std::make_integer_sequence<int, 8>{});
  check("q5k_head_mmvq");
}

bool q5k_head_top1(const void* rows, const void* x, float* logits, int n_in, int n_out, const int32_t* map,
                   int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream) {
  if (n_in != 2560 || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr || out_id == nullptr ||
      out_prob == nullptr || scratch == nullptr)
    return false;
  const size_t smem = static_cast<size_t>(n_in) / 32 * sizeof(block_q8_1);
  const int grid = std::min(
      (n_out + 7) / 8, std::min(resident_blocks(reinterpret_cast<const void*>(kquant_build::top1_kernel()),
                                                256, smem, "q5k_head_top1"),
                                kTop1Blocks));
  launch_dependent(dim3(static_cast<unsigned>(grid)), dim3(256), smem, stream, kquant_build::top1_kernel(),
                   static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_in, n_out,
                   map, out_id, out_prob, static_cast<uint8_t*>(scratch));
  check("q5k_head_top1");
  return true;
}

void q5k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream) {
  pack<kQ5_K>("q5k_proxy_pack", rows, first, count, proxy, sized_rows, stream, nullptr);
}

bool q5k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream) {
  return top1<kQ5_K>("q5k_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream, false);
}

void q5k_mask_unmapped(float* logits, const int32_t* map, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, kquant_build::mask_kernel(), logits, map, static_cast<long long>(n));
  check("q5k_mask_unmapped");
}

void q80_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map) {
  pack<kQ8_0>("q80_proxy_pack", rows, first, count, proxy, sized_rows, stream, map);
}

bool q80_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map) {
  return top1<kQ8_0>("q80_proxy_top1", proxy, rows, x, R, sized_rows, map, out_id, out_prob, scratch, stream,
                     rows_through_map);
}

void q80_mmvq_rows(const void* rows, const int32_t* list, const void* x, float* out, int n_in, int count,
                   cudaStream_t stream) {
  if (n_in != kProxyWidth || count <= 0 || rows == nullptr || list == nullptr || x == nullptr || out == nullptr) {
    platform::log_error("trevik", "q80_mmvq_rows: unsupported shape (n_in %d, n_out %d)", n_in, count);
    fail();
  }
  launch_dependent(dim3(static_cast<unsigned>((count + 7) / 8)), dim3(256), 0, stream, kquant_build::rows_kernel(),
                   static_cast<const uint8_t*>(rows), list, static_cast<const uint8_t*>(x), out, count);
  check("q80_mmvq_rows");
}

void q80_to_q40(const void* q80, void* q40, int64_t count, cudaStream_t stream) {
  if (count <= 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, kquant_build::q40_kernel(), static_cast<const uint8_t*>(q80), static_cast<uint8_t*>(q40),
         static_cast<long long>(count));
}

}  // namespace trevik::kernels
