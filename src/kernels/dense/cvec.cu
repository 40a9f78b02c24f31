#include <cmath>
#include <stdexcept>

#include "kernels/dense/cvec.h"
#include "kernels/dense/device_slot.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

struct DeviceCopy {
  float* data = nullptr;
  float* scales = nullptr;
  int32_t* flag = nullptr;
};

std::vector<float> g_table, g_scales;
bool g_flag = false;
DeviceCopy g_copies[64];
CvecState g_state;

void free_copy(DeviceCopy& c) {
  cudaFree(c.data);
  cudaFree(c.scales);
  cudaFree(c.flag);
  cudaGetLastError();
  c = DeviceCopy{};
}

__global__ void __launch_bounds__(256)
    cvec_kernel(float* hidden, const float* data, const float* scales, const int32_t* flag, int mode,
                int64_t layer, int n_embd, int streams, int64_t row_stride, const float* layer_out,
                int64_t out_stride, const float* post_logits, int64_t post_stride, int fused) {
  __shared__ float warp_sums[8];
  __shared__ float total_s;
  const int k = blockIdx.x;
  const int64_t t = blockIdx.y;
  const float s = scales[layer];
  const bool active = *flag != 0 && s != 0.0f;
  if (!active && !fused) return;
  float* h = hidden + t * row_stride + static_cast<int64_t>(k) * n_embd;
  float v[16];
  for (int i = 0; i < 16; ++i) {
    const int j = threadIdx.x + 256 * i;
    v[i] = j < n_embd ? h[j] : 0.0f;
  }
  if (fused) {
    const float logit = post_logits[t * post_stride + k];
    const float gate = 2.0f / (1.0f + expf(-logit / static_cast<float>(streams)));
    for (int i = 0; i < 16; ++i) {
      const int j = threadIdx.x + 256 * i;
      if (j < n_embd) v[i] = fmaf(gate, layer_out[t * out_stride + j], v[i]);
    }
  }
  if (active) {
    const float* u = data + layer * n_embd;
    if (mode == 0) {
      float dot = 0.0f;
      for (int i = 0; i < 16; ++i) {
        const int j = threadIdx.x + 256 * i;
        if (j < n_embd) dot = fmaf(v[i], u[j], dot);
      }
      for (int o = 16; o > 0; o >>= 1) dot += __shfl_xor_sync(0xffffffffu, dot, o);
      if ((threadIdx.x & 31) == 0) warp_sums[threadIdx.x >> 5] = dot;
      __syncthreads();
      if (threadIdx.x < 32) {
        float w = threadIdx.x < 8 ? warp_sums[threadIdx.x] : 0.0f;
        for (int o = 16; o > 0; o >>= 1) w += __shfl_xor_sync(0xffffffffu, w, o);
        if (threadIdx.x == 0) total_s = w;
      }
      __syncthreads();
      const float coef = s * total_s;
      for (int i = 0; i < 16; ++i) {
        const int j = threadIdx.x + 256 * i;
        if (j < n_embd) v[i] = fmaf(-coef, u[j], v[i]);
      }
    } else {
      for (int i = 0; i < 16; ++i) {
        const int j = threadIdx.x + 256 * i;
        if (j < n_embd) v[i] = v[i] + u[j];
      }
    }
  }
  for (int i = 0; i < 16; ++i) {
    const int j = threadIdx.x + 256 * i;
    if (j < n_embd) h[j] = v[i];
  }
}

}  // namespace

bool CvecState::cvec_has_layer(int64_t layer) const {
  return data && layer_first <= layer && layer <= layer_last && layer >= 0 &&
         layer < static_cast<int64_t>(layers.size()) && layers[static_cast<size_t>(layer)];
}

CvecState* cvec_global() {
  return &g_state;
}

bool cvec_to_device(std::string& error) {
  DeviceCopy& c = g_copies[current_device_slot()];
  if (c.data) return true;
  const int32_t flag = g_flag ? 1 : 0;
  bool ok = cudaMalloc(reinterpret_cast<void**>(&c.data), g_table.size() * sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&c.scales), g_scales.size() * sizeof(float)) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&c.flag), sizeof(int32_t)) == cudaSuccess;
  ok = ok &&
       cudaMemcpy(c.data, g_table.data(), g_table.size() * sizeof(float), cudaMemcpyHostToDevice) ==
           cudaSuccess &&
       cudaMemcpy(c.scales, g_scales.data(), g_scales.size() * sizeof(float), cudaMemcpyHostToDevice) ==
           cudaSuccess &&
       cudaMemcpy(c.flag, &flag, sizeof(flag), cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) return true;
  cudaGetLastError();
  free_copy(c);
  error = "control vector: device allocation failed";
  return false;
}

bool cvec_replicate(std::string& error) {
  if (!g_state.data) return true;
  return cvec_to_device(error);
}

namespace {

// Every card's copy freed (each card synchronised first) and the state emptied.
void drop_copies() {
  int current = 0;
  if (cudaGetDevice(&current) != cudaSuccess) cudaGetLastError();
  for (int d = 0; d < 64; ++d) {
    if (!g_copies[d].data && !g_copies[d].scales && !g_copies[d].flag) continue;
    cudaSetDevice(d);
    cudaDeviceSynchronize();
    free_copy(g_copies[d]);
  }
  cudaSetDevice(current);
  g_state = CvecState{};
}

}  // namespace

void cvec_clear() {
  drop_copies();
  g_table.clear();
  g_scales.clear();
  g_flag = false;
}

bool cvec_set(const std::vector<float>& table, const std::vector<float>& scales, int mode, int layer_first,
              int layer_last, int64_t n_embd, int64_t streams, std::string& error) {
  if (n_embd < 1 || n_embd > 4096) {
    error = "control vector: unsupported n_embd";
    return false;
  }
  if (scales.empty() || static_cast<size_t>(n_embd) * scales.size() != table.size()) {
    error = "control vector: bad table sizes";
    return false;
  }
  drop_copies();
  g_table = table;
  g_scales = scales;
  g_flag = true;
  if (!cvec_to_device(error)) {
    g_table.clear();
    g_scales.clear();
    g_flag = false;
    return false;
  }
  const DeviceCopy& c = g_copies[current_device_slot()];
  g_state.data = c.data;
  g_state.scales = c.scales;
  g_state.flag = c.flag;
  g_state.mode = mode;
  g_state.layer_first = layer_first;
  g_state.layer_last = layer_last;
  g_state.n_embd = n_embd;
  g_state.streams = streams;
  g_state.layers.assign(scales.size(), false);
  for (size_t l = 0; l < scales.size(); ++l) g_state.layers[l] = scales[l] != 0.0f || std::isnan(scales[l]);
  return true;
}

void cvec_apply(float* hidden, int64_t layer, int64_t rows, int64_t row_stride, const float* layer_out,
                int64_t out_stride, const float* post_logits, int64_t post_stride, bool fused,
                cudaStream_t stream) {
  if (!g_state.data || rows <= 0) return;
  const DeviceCopy& c = g_copies[current_device_slot()];
  if (!c.data)
    throw std::runtime_error("cvec_apply: the control vector is not on this device (cvec_replicate)");
  // The kernel reads the layer's scale and row: a layer outside the table is refused here.
  if (layer < 0 || layer >= static_cast<int64_t>(g_scales.size()))
    throw std::runtime_error("cvec_apply: layer " + std::to_string(layer) +
                             " is outside the control vector's " + std::to_string(g_scales.size()) +
                             " layers");
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(g_state.streams), static_cast<unsigned>(rows));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, cvec_kernel, hidden, c.data, c.scales, c.flag, g_state.mode, layer,
         static_cast<int>(g_state.n_embd), static_cast<int>(g_state.streams), row_stride, layer_out,
         out_stride, post_logits, post_stride, fused ? 1 : 0);
  if (cudaPeekAtLastError() != cudaSuccess) throw std::runtime_error("cvec_apply: launch failed");
}

}  // namespace trevik::kernels
