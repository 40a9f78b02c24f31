// The W8A8 head: activation planes per (device, buffer), the column quantizer and the int8 product.
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kernels/gemm8/i8_gemm.h"
#include "kernels/heads/w8a8_head.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {
namespace {

constexpr int kPlaneRows = 1024;
constexpr int kPlaneValues = 8192;

struct PlaneRecord {
  void* plane = nullptr;
  int n_in = 0;
  int ncols = 0;
};

std::mutex g_mutex;
std::map<std::pair<int, const void*>, PlaneRecord> g_planes;

[[noreturn]] void fail() { std::exit(1); }

__global__ void __launch_bounds__(256) w8a8_quantize_kernel(const float* act, int n_in, int ncols, int8_t* plane) {
  __shared__ float wmax[8];
  const int c = blockIdx.x, warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  grid_dependency_wait();
  const float* row = act + static_cast<long long>(c) * n_in;
  float a = 0.f;
  for (int i = 4 * threadIdx.x; i < n_in; i += 1024)
    for (int j = 0; j < 4; ++j) a = fmaxf(a, fabsf(row[i + j]));
  for (int o = 16; o >= 1; o /= 2) a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, o));
  if (lane == 0) wmax[warp] = a;
  __syncthreads();
  float m = wmax[0];
  for (int w = 1; w < 8; ++w) m = fmaxf(m, wmax[w]);
  const float scale = m / 127.f;
  const float inv = scale > 0.f ? 1.f / scale : 0.f;
  auto* scales = reinterpret_cast<float*>(plane + (static_cast<long long>(ncols) * n_in + 15) / 16 * 16);
  if (threadIdx.x == 0) scales[c] = scale;
  int8_t* out = plane + static_cast<long long>(c) * n_in;
  for (int i = 4 * threadIdx.x; i < n_in; i += 1024) {
    uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      const float q = fminf(fmaxf(rintf(row[i + j] * inv), -127.f), 127.f);
      word |= static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(q))) << (8 * j);
    }
    *reinterpret_cast<uint32_t*>(out + i) = word;
  }
}

int current_device() {
  int dev = 0;
  cudaGetDevice(&dev);
  return dev;
}

// The plane record of (current device, key), the plane allocated on first use.
PlaneRecord& record(const void* key) {
  PlaneRecord& r = g_planes[{current_device(), key}];
  if (r.plane == nullptr) {
    // The first use may come while a graph is being captured.
    cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
    cudaThreadExchangeStreamCaptureMode(&mode);
    const cudaError_t e = cudaMalloc(&r.plane, w8a8_plane_bytes(kPlaneRows, kPlaneValues));
    cudaThreadExchangeStreamCaptureMode(&mode);
    if (e != cudaSuccess) {
      r.plane = nullptr;
      platform::log_error("trevik", "w8a8: scratch allocation failed (%s)", cudaGetErrorString(e));
      fail();
    }
  }
  return r;
}

// The plane of `key` quantized for exactly n_in and ncols, or the end of the process.
void* quantized_plane(const char* name, const void* key, int n_in, int ncols) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_planes.find({current_device(), key});
  if (it == g_planes.end() || it->second.plane == nullptr || it->second.n_in != n_in || it->second.ncols != ncols) {
    platform::log_error("trevik", "%s: no int8 plane quantized for this activation buffer (n_in %d, ncols %d)", name,
                        n_in, ncols);
    fail();
  }
  return it->second.plane;
}

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

}  // namespace

size_t w8a8_plane_bytes(int64_t rows, int64_t columns) {
  return static_cast<size_t>((rows * columns + 15) / 16 * 16 + rows * 4);
}

void w8a8_quantize(const float* activations, const void* key, int n_in, int ncols, cudaStream_t stream) {
  // A call beyond the plane would write past it: refused rather than left to the caller.
  if (ncols < 1 || ncols > kPlaneRows || n_in < 4 || n_in > kPlaneValues || n_in % 4 != 0) {
    platform::log_error("trevik",
                        "w8a8_quantize: %d columns of %d values do not fit the activation plane (1024 x 8192)", ncols,
                        n_in);
    fail();
  }
  void* plane = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    PlaneRecord& r = record(key);
    r.n_in = n_in;
    r.ncols = ncols;
    plane = r.plane;
  }
  launch_dependent(dim3(static_cast<unsigned>(ncols)), dim3(256), 0, stream, &w8a8_quantize_kernel, activations, n_in,
                   ncols, static_cast<int8_t*>(plane));
  check("w8a8_quantize");
}

void w8a8_head(const void* head, int n_in, int n_out, const void* key, int ncols, float* logits,
               cudaStream_t stream) {
  void* plane = quantized_plane("w8a8_head", key, n_in, ncols);
  prefill::i8::I8Segment seg;
  seg.weight = static_cast<const int8_t*>(head);
  seg.rows = n_out;
  seg.out = logits;
  seg.ld = n_out;
  prefill::i8::i8_gemm(&seg, 1, n_in, plane, ncols, prefill::i8::kOutF32, stream, nullptr, 0);
  check("w8a8_head");
}

void w8a8_head_rows(const void* head, int n_in, int head_rows, const int32_t* list, int count, const void* key,
                    int ncols, float* out, cudaStream_t stream) {
  void* plane = quantized_plane("w8a8_head_rows", key, n_in, ncols);
  prefill::i8::I8Segment seg;
  seg.weight = static_cast<const int8_t*>(head);
  seg.rows = count;
  seg.out = out;
  seg.ld = count;
  seg.scales = static_cast<const float*>(prefill::i8::i8_plane_scales(head, head_rows, n_in));
  seg.row_map = list;
  prefill::i8::i8_gemv(&seg, 1, n_in, plane, ncols, prefill::i8::kOutF32, stream);
  check("w8a8_head_rows");
}

const void* w8a8_plane(const void* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_planes.find({current_device(), key});
  return it == g_planes.end() ? nullptr : it->second.plane;
}

}  // namespace trevik::kernels
