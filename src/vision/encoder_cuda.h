// The in-engine image encoder on the GPU: a vision tower and its projector, run over one
// picture at a time in a device region that the caller lends. The weights live in one host
// image built at load time; staging copies them into the region and carves the activation
// buffers behind them. Every failure is a false result and a text kept in the encoder.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vision/gpu_encoder.h"
#include "vision/vision_kernels.h"

namespace trevik::vision {

// Byte offsets of one block's pieces in the host image (0: the kind has no such piece).
struct LayerOffsets {
  uint64_t ln1w = 0, ln1b = 0, ln2w = 0, ln2b = 0, qkv_b = 0, out_b = 0, up_b = 0, down_b = 0;
  uint64_t qkv_w = 0, out_w = 0, up_w = 0, down_w = 0;
  uint64_t ls1 = 0, ls2 = 0, attn_post_norm = 0, ffn_post_norm = 0, q_norm = 0, k_norm = 0;
};

// Device addresses of one block's pieces (the four matrices last).
struct LayerPtrs {
  const float *ln1w = nullptr, *ln1b = nullptr, *ln2w = nullptr, *ln2b = nullptr;
  const float *qkv_b = nullptr, *out_b = nullptr, *up_b = nullptr, *down_b = nullptr;
  const float *ls1 = nullptr, *ls2 = nullptr, *attn_post_norm = nullptr, *ffn_post_norm = nullptr;
  const float *q_norm = nullptr, *k_norm = nullptr;
  const bf16 *qkv_w = nullptr, *out_w = nullptr, *up_w = nullptr, *down_w = nullptr;
};

// Offsets of the global pieces in the host image.
struct GlobalOffsets {
  uint64_t patch_w = 0, patch_w2 = 0, patch_b = 0, pos = 0, norm_w = 0, norm_b = 0, proj0_b = 0, proj2_b = 0;
  uint64_t proj0_w = 0, proj2_w = 0, row_end = 0, patch_bf16 = 0, cls = 0, std_bias = 0, std_scale = 0;
};

// Byte sizes of the activation buffers for a patch count.
struct EncoderBuffers {
  uint64_t in_bytes = 0, x_bytes = 0, y_bytes = 0, act_bytes = 0, rope_bytes = 0;
  uint64_t q_bytes = 0, k_bytes = 0, v_bytes = 0, out_bytes = 0, blas = 0;
};

inline constexpr uint64_t kEncoderBlasBytes = 33554432;  // the cuBLAS workspace, 32 MiB
inline constexpr int kEncoderHeads = 16;

struct EncoderState {
  int32_t layers = 0;
  int32_t out_width = 0;
  int32_t nmax = 0;
  float eps = 1e-6f;
  int32_t width = 1152;
  int32_t ffn = 4304;
  int32_t head_dim = 72;
  int32_t DP = 80;
  int32_t patch_values = 768;
  bool row_ends = false;
  int32_t pos_grid = 48;
  bool class_token = false;
  int32_t patch = 16;
  PixelNorm norm{};
  bool pool = false;
  uint64_t o_layers = 0;
  uint64_t layer_bytes = 0;
  cudaStream_t copy_stream = nullptr;
  cudaEvent_t copied[2] = {nullptr, nullptr};
  cudaEvent_t done[2] = {nullptr, nullptr};
  int32_t merge = 2;
  int32_t pos_len = 0;
  float rope_base = 0.0f;
  cudaStream_t stream = nullptr;
  cublasHandle_t blas = nullptr;
  int32_t device = -1;
  int32_t image_device = -1;
  std::string error;
  uint8_t* image = nullptr;
  bool pinned = false;
  uint64_t encoded_rows = 0;  // the output rows of every finished encode, summed
  uint64_t wbytes = 0;
  GlobalOffsets off;
  std::vector<LayerOffsets> host_layers;
  uint8_t* arena = nullptr;
  uint64_t arena_bytes = 0;
  std::vector<LayerPtrs> L;
  // Device addresses of the global pieces.
  const float *patch_w = nullptr, *patch_w2 = nullptr, *patch_b = nullptr, *pos = nullptr;
  const float *norm_w = nullptr, *norm_b = nullptr, *proj0_b = nullptr, *proj2_b = nullptr;
  const float *row_end = nullptr, *cls = nullptr, *std_bias = nullptr, *std_scale = nullptr;
  const bf16 *proj0_w = nullptr, *proj2_w = nullptr, *patch_bf16 = nullptr;
  // Activation buffers inside the region.
  void* d_patches = nullptr;
  float* x = nullptr;
  float* y = nullptr;
  bf16* act = nullptr;
  float* rope = nullptr;
  fp16* qh = nullptr;
  fp16* kh = nullptr;
  fp16* vh = nullptr;
  float* d_out = nullptr;
  void* owned_region = nullptr;
  // Rows a chunk of the class-token kind holds (8192; tests lower it).
  int32_t chunk_rows = 8192;
};

struct GpuEncoder {
  std::unique_ptr<EncoderState> s;
};

EncoderBuffers gpu_encoder_buffers(const EncoderState& s, int64_t patches);

}  // namespace trevik::vision
