// The Q8_0 screen's host side: argument checks, the planes' size, and the choice of the kernel
// build (q80_screen_builds/) for the row width.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdlib>

#include "kernels/native/q80_screen.h"
#include "kernels/native/q80_screen_builds/q80_screen_builds.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

[[noreturn]] void fail() {
  std::exit(1);
}

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

void check_width(const char* name, int width, bool planes_input) {
  if (!q80_screen_width_ok(width)) {
    platform::log_error("trevik", "%s: no screen for rows of %d values", name, width);
    fail();
  }
  if (planes_input && width != 2048) {
    platform::log_error("trevik", "%s: no planes for rows of %d values", name, width);
    fail();
  }
}

}  // namespace

bool q80_screen_width_ok(int width) {
  return width == 2048 || width == 3072;
}

uint64_t q8_planes_bytes(int32_t width, int64_t rows) {
  return static_cast<uint64_t>((rows + 31) / 32) * static_cast<uint64_t>(width / 64) * 640;
}

void q80_screen_pack(const void* rows, int width, int64_t n, void* planes, cudaStream_t stream,
                     bool planes_input) {
  check_width("q80_screen_pack", width, planes_input);
  cudaMemsetAsync(planes, 0, q8_planes_bytes(width, n), stream);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n * width / 32 + 127) / 128));
  shape.block = dim3(128);
  shape.stream = stream;
  const auto* r = static_cast<const uint8_t*>(rows);
  auto* p = static_cast<uint8_t*>(planes);
  const long long nn = n;
  if (shape.grid.x > 0) {
    if (width == 3072)
      q80_screen_pack_build<3072>(shape, r, nn, p, false);
    else
      q80_screen_pack_build<2048>(shape, r, nn, p, planes_input);
  }
  check("q80_screen_pack");
}

void q80_screen_top1(const void* planes, const void* rows, const void* activation, int width, int64_t n,
                     void* scratch, int32_t* out_id, cudaStream_t stream, float* out_logit, float* out_prob,
                     bool planes_input) {
  check_width("q80_screen_top1", width, planes_input);
  const auto* pl = static_cast<const uint8_t*>(planes);
  const auto* r = static_cast<const uint8_t*>(rows);
  const auto* a = static_cast<const uint8_t*>(activation);
  auto* s = static_cast<uint8_t*>(scratch);
  long long nn = n;
  // A head without rows has no groups to score: the final kernel alone answers row 0.
  const dim3 groups(static_cast<unsigned>(n > 0 ? (n + 31) / 32 : 0));
  if (groups.x == 0) nn = 0;
  if (width == 3072)
    q80_screen_top1_build<3072>(groups, stream, pl, r, a, nn, s, out_id, out_logit, out_prob, false);
  else
    q80_screen_top1_build<2048>(groups, stream, pl, r, a, nn, s, out_id, out_logit, out_prob, planes_input);
  check("q80_screen_top1");
}

}  // namespace trevik::kernels
