#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/gpu/device_scope.h"
#include "vision/encoder_cuda.h"

namespace trevik::vision {
namespace {

using core::DeviceScope;

uint64_t round256(uint64_t v) {
  return (v + 255) / 256 * 256;
}

uint64_t bump(uint64_t& cursor, uint64_t bytes) {
  const uint64_t at = cursor;
  cursor += round256(bytes);
  return at;
}

void set_cuda_error(EncoderState& s, const char* call, cudaError_t e) {
  s.error = std::string(call) + ": " + cudaGetErrorString(e);
}

// A failed step after the device work started: the stream is drained and the error cleared.
bool fail_clean(EncoderState& s) {
  if (s.stream) (void)cudaStreamSynchronize(s.stream);
  (void)cudaGetLastError();
  return false;
}

bool gemm(EncoderState& s, const void* X, const void* W, float* Y, int M, int N, int K, bool f32) {
  const float one = 1.0f, zero = 0.0f;
  const cudaDataType_t t = f32 ? CUDA_R_32F : CUDA_R_16BF;
  const cublasStatus_t st = cublasGemmEx(s.blas, CUBLAS_OP_T, CUBLAS_OP_N, N, M, K, &one, W, t, K, X, t, K,
                                         &zero, Y, CUDA_R_32F, N, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
  if (st == CUBLAS_STATUS_SUCCESS) return true;
  s.error =
      std::string(f32 ? "cublasGemmEx(blas, CUBLAS_OP_T, CUBLAS_OP_N, N, M, K, &one, W, CUDA_R_32F, K, X, "
                        "CUDA_R_32F, K, &zero, Y, CUDA_R_32F, N, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)"
                      : "cublasGemmEx(blas, CUBLAS_OP_T, CUBLAS_OP_N, N, M, K, &one, W, CUDA_R_16BF, K, X, "
                        "CUDA_R_16BF, K, &zero, Y, CUDA_R_32F, N, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)") +
      " failed: " + std::to_string(static_cast<int>(st));
  return false;
}

bool gemm_bf16(EncoderState& s, const bf16* X, const bf16* W, float* Y, int M, int N, int K) {
  return gemm(s, X, W, Y, M, N, K, false);
}
bool gemm_f32(EncoderState& s, const float* X, const float* W, float* Y, int M, int N, int K) {
  return gemm(s, X, W, Y, M, N, K, true);
}

// Hands an intermediate result to the tap; without one nothing touches the device.
bool tap_out(EncoderState& s, const EncoderTap& tap, const std::string& name, const void* dev, size_t count,
             bool as_bf16) {
  if (!tap) return true;
  cudaError_t e = cudaStreamSynchronize(s.stream);
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaStreamSynchronize(stream)", e);
    return false;
  }
  std::vector<float> h(count);
  if (as_bf16) {
    std::vector<uint16_t> b(count);
    e = cudaMemcpy(b.data(), dev, count * 2, cudaMemcpyDeviceToHost);
    if (e != cudaSuccess) {
      set_cuda_error(s, "trevik::core::device_copy(b.data(), dev, count * 2, cudaMemcpyDeviceToHost)", e);
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint32_t bits = static_cast<uint32_t>(b[i]) << 16;
      std::memcpy(&h[i], &bits, 4);
    }
  } else {
    e = cudaMemcpy(h.data(), dev, count * 4, cudaMemcpyDeviceToHost);
    if (e != cudaSuccess) {
      set_cuda_error(s,
                     s.class_token
                         ? "trevik::core::device_copy(hbuf.data(), dev, count * 4, cudaMemcpyDeviceToHost)"
                         : "trevik::core::device_copy(h.data(), dev, count * 4, cudaMemcpyDeviceToHost)",
                     e);
      return false;
    }
  }
  tap(name, h.data(), count);
  return true;
}

bool copy_layer(EncoderState& s, int l, int slot) {
  cudaError_t e = cudaStreamWaitEvent(s.copy_stream, s.done[slot], 0);
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaStreamWaitEvent(copy_stream, done[sl], 0)", e);
    return false;
  }
  e = cudaMemcpyAsync(const_cast<float*>(s.L[slot].ln1w),
                      s.image + s.o_layers + static_cast<uint64_t>(l) * s.layer_bytes, s.layer_bytes,
                      cudaMemcpyHostToDevice, s.copy_stream);
  if (e != cudaSuccess) {
    set_cuda_error(s,
                   "cudaMemcpyAsync(L[sl].ln1w, image + o_layers + (size_t) l * layer_bytes, layer_bytes, "
                   "cudaMemcpyHostToDevice, copy_stream)",
                   e);
    return false;
  }
  e = cudaEventRecord(s.copied[slot], s.copy_stream);
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaEventRecord(copied[sl], copy_stream)", e);
    return false;
  }
  return true;
}

void free_image(EncoderState& s) {
  if (s.image) {
    if (s.pinned) {
      DeviceScope scope(s.image_device >= 0 ? s.image_device : s.device);
      (void)cudaFreeHost(s.image);
    } else {
      std::free(s.image);
    }
  }
  s.image = nullptr;
  s.pinned = false;
  s.image_device = -1;
}

void destroy_handles(EncoderState& s) {
  if (s.blas) cublasDestroy(s.blas);
  if (s.stream) (void)cudaStreamDestroy(s.stream);
  if (s.copy_stream) (void)cudaStreamDestroy(s.copy_stream);
  for (int i = 0; i < 2; ++i) {
    if (s.copied[i]) (void)cudaEventDestroy(s.copied[i]);
    if (s.done[i]) (void)cudaEventDestroy(s.done[i]);
    s.copied[i] = s.done[i] = nullptr;
  }
  s.blas = nullptr;
  s.stream = s.copy_stream = nullptr;
}

void forget_region(EncoderState& s) {
  s.arena = nullptr;
  s.arena_bytes = 0;
  s.nmax = 0;
}

uint64_t staged_weight_bytes(const EncoderState& s) {
  return s.pool ? s.o_layers + 2 * s.layer_bytes : s.wbytes;
}

// --- loading ---

// Copies the projector's tensors into the host image; a failed lookup is remembered and the
// copies go on.
struct ImageWriter {
  const ProjectorFile& file;
  EncoderState& s;
  std::string& error;
  bool failed = false;

  const void* find(const std::string& name, uint32_t type, uint64_t count) {
    std::string e;
    const pack::TensorInfo* t = file.tensor(name, type, count, e);
    if (!t) {
      error = e;
      failed = true;
      return nullptr;
    }
    return tensor_data(*t);
  }
  void copy(uint64_t at, const std::string& name, uint32_t type, uint64_t count) {
    if (const void* p = find(name, type, count))
      std::memcpy(s.image + at, p, count * (type == kTypeF32 ? 4 : 2));
  }
  void to_bf16(uint64_t at, const std::string& name, uint64_t count) {
    const auto* p = static_cast<const float*>(find(name, kTypeF32, count));
    if (!p) return;
    auto* d = reinterpret_cast<uint16_t*>(s.image + at);
    for (uint64_t i = 0; i < count; ++i) d[i] = float_to_bf16(p[i]);
  }
  float* f32(uint64_t at) { return reinterpret_cast<float*>(s.image + at); }
};

bool square_grid(const ProjectorFile& file, EncoderState& s, std::string& error) {
  const pack::TensorInfo* t = file.find("v.position_embd.weight");
  bool ok = t && t->shape.size() == 2 && t->shape[0] == static_cast<uint64_t>(s.width);
  if (ok) {
    const uint64_t n = t->shape[1];
    s.pos_grid = static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(n))));
    ok = s.pos_grid >= 2 && static_cast<uint64_t>(s.pos_grid) * s.pos_grid == n;
  }
  if (!ok) error = "the position table of the projector is not a square grid";
  return ok;
}

bool allocate_image(EncoderState& s, bool pin, std::string& error) {
  free_image(s);
  if (pin) {
    int dev = -1;
    if (cudaGetDevice(&dev) != cudaSuccess) {
      (void)cudaGetLastError();
      dev = -1;
    }
    void* p = nullptr;
    if (cudaHostAlloc(&p, s.wbytes, cudaHostAllocDefault) != cudaSuccess) {
      (void)cudaGetLastError();
      s.image = nullptr;
      s.image_device = -1;
      error = "cannot pin the encoder weights";
      return false;
    }
    s.image = static_cast<uint8_t*>(p);
    s.pinned = true;
    s.image_device = dev;
  } else {
    s.image = static_cast<uint8_t*>(std::malloc(s.wbytes));
    if (!s.image) {
      error = "out of memory";
      return false;
    }
  }
  std::memset(s.image, 0, s.wbytes);
  return true;
}

// The blocks of the patch-row and class-token kinds (with the two layer scales).
void place_blocks(EncoderState& s, uint64_t& c, bool layer_scales) {
  const uint64_t w = s.width, f = s.ffn;
  s.host_layers.assign(s.layers, {});
  for (LayerOffsets& l : s.host_layers) {
    l.ln1w = bump(c, w * 4);
    l.ln1b = bump(c, w * 4);
    l.ln2w = bump(c, w * 4);
    l.ln2b = bump(c, w * 4);
    if (layer_scales) {
      l.ls1 = bump(c, w * 4);
      l.ls2 = bump(c, w * 4);
    }
    l.qkv_b = bump(c, w * 12);
    l.out_b = bump(c, w * 4);
    l.up_b = bump(c, f * 4);
    l.down_b = bump(c, w * 4);
    l.qkv_w = bump(c, w * w * 6);
    l.out_w = bump(c, w * w * 2);
    l.up_w = bump(c, w * f * 2);
    l.down_w = bump(c, w * f * 2);
  }
}

// The two layer norms of a block of the patch-row and class-token kinds.
void copy_layer_norms(ImageWriter& wr, const LayerOffsets& l, const std::string& n) {
  const uint64_t w = wr.s.width;
  wr.copy(l.ln1w, n + "ln1.weight", kTypeF32, w);
  wr.copy(l.ln1b, n + "ln1.bias", kTypeF32, w);
  wr.copy(l.ln2w, n + "ln2.weight", kTypeF32, w);
  wr.copy(l.ln2b, n + "ln2.bias", kTypeF32, w);
}

// The separate query, key and value tensors of a block, with or without their biases.
void copy_split_qkv(ImageWriter& wr, const LayerOffsets& l, const std::string& n, bool biases) {
  const uint64_t w = wr.s.width;
  const char* parts[3] = {"attn_q", "attn_k", "attn_v"};
  for (int t = 0; t < 3; ++t) {
    if (biases) wr.copy(l.qkv_b + t * w * 4, n + parts[t] + ".bias", kTypeF32, w);
    wr.copy(l.qkv_w + t * w * w * 2, n + parts[t] + ".weight", kTypeBF16, w * w);
  }
}

bool load_patch_rows(EncoderState& s, const ProjectorFile& file, bool pin, std::string& error) {
  const uint64_t w = s.width, f = s.ffn, p = s.out_width;
  s.row_ends = file.projector == "hy_v4_flash";
  if (s.row_ends) {
    if (!square_grid(file, s, error)) return false;
  } else {
    s.pos_grid = 48;
  }
  const uint64_t G = s.pos_grid;
  uint64_t c = 0;
  GlobalOffsets& o = s.off;
  o = {};
  o.patch_w = bump(c, w * 3072);
  o.patch_w2 = bump(c, s.row_ends ? 0 : w * 6144);
  o.patch_b = bump(c, w * 4);
  o.pos = bump(c, G * G * w * 4);
  o.norm_w = bump(c, w * 4);
  o.norm_b = bump(c, s.row_ends ? 0 : w * 4);
  o.row_end = bump(c, s.row_ends ? p * 4 : 0);
  o.proj0_b = bump(c, w * 16);
  o.proj2_b = bump(c, p * 4);
  o.proj0_w = bump(c, w * w * 32);
  o.proj2_w = bump(c, w * p * 8);
  place_blocks(s, c, false);
  s.wbytes = c;
  if (!allocate_image(s, pin, error)) return false;
  ImageWriter wr{file, s, error};
  if (s.row_ends) {
    wr.copy(o.patch_w, "v.patch_embd.weight", kTypeF32, w * 768);
    wr.copy(o.row_end, "v.image_newline", kTypeF32, p);
  } else {
    const auto* a = static_cast<const float*>(wr.find("v.patch_embd.weight", kTypeF32, w * 768));
    const auto* b = static_cast<const float*>(wr.find("v.patch_embd.weight.1", kTypeF32, w * 768));
    if (a && b) {
      float* one = wr.f32(o.patch_w);
      float* two = wr.f32(o.patch_w2);
      for (uint64_t r = 0; r < w; ++r) {
        for (int i = 0; i < 768; ++i) one[r * 768 + i] = a[r * 768 + i] + b[r * 768 + i];
        for (int plane = 0; plane < 3; ++plane) {
          std::memcpy(two + r * 1536 + plane * 512, a + r * 768 + plane * 256, 256 * 4);
          std::memcpy(two + r * 1536 + plane * 512 + 256, b + r * 768 + plane * 256, 256 * 4);
        }
      }
    }
  }
  wr.copy(o.patch_b, "v.patch_embd.bias", kTypeF32, w);
  wr.copy(o.pos, "v.position_embd.weight", kTypeF32, G * G * w);
  if (s.row_ends) {
    wr.copy(o.norm_w, "mm.pre_norm.weight", kTypeF32, w);
  } else {
    wr.copy(o.norm_w, "v.post_ln.weight", kTypeF32, w);
    wr.copy(o.norm_b, "v.post_ln.bias", kTypeF32, w);
  }
  wr.copy(o.proj0_b, "mm.0.bias", kTypeF32, 4 * w);
  wr.copy(o.proj2_b, "mm.2.bias", kTypeF32, p);
  if (s.row_ends) {
    wr.to_bf16(o.proj2_w, "mm.2.weight", 4 * w * p);
    if (const auto* m = static_cast<const float*>(wr.find("mm.0.weight", kTypeF32, 16 * w * w))) {
      auto* d = reinterpret_cast<uint16_t*>(s.image + o.proj0_w);
      for (uint64_t r = 0; r < 4 * w; ++r)
        for (uint64_t i = 0; i < w; ++i)
          for (uint64_t j = 0; j < 4; ++j) d[r * 4 * w + j * w + i] = float_to_bf16(m[r * 4 * w + 4 * i + j]);
    }
  } else {
    wr.copy(o.proj0_w, "mm.0.weight", kTypeBF16, 16 * w * w);
    wr.copy(o.proj2_w, "mm.2.weight", kTypeBF16, 4 * w * p);
  }
  for (int b = 0; b < s.layers && !wr.failed; ++b) {
    const LayerOffsets& l = s.host_layers[b];
    const std::string n = "v.blk." + std::to_string(b) + ".";
    copy_layer_norms(wr, l, n);
    wr.copy(l.out_b, n + "attn_out.bias", kTypeF32, w);
    wr.copy(l.up_b, n + "ffn_up.bias", kTypeF32, f);
    wr.copy(l.down_b, n + "ffn_down.bias", kTypeF32, w);
    if (s.row_ends) {
      copy_split_qkv(wr, l, n, true);
    } else {
      wr.copy(l.qkv_b, n + "attn_qkv.bias", kTypeF32, 3 * w);
      wr.copy(l.qkv_w, n + "attn_qkv.weight", kTypeBF16, 3 * w * w);
    }
    wr.copy(l.out_w, n + "attn_out.weight", kTypeBF16, w * w);
    wr.copy(l.up_w, n + "ffn_up.weight", kTypeBF16, w * f);
    wr.copy(l.down_w, n + "ffn_down.weight", kTypeBF16, w * f);
  }
  return !wr.failed;
}

bool load_class_token(EncoderState& s, const ProjectorFile& file, bool pin, std::string& error) {
  const uint64_t w = s.width, f = s.ffn, p = s.out_width;
  if (!square_grid(file, s, error)) return false;
  const uint64_t G = s.pos_grid;
  uint64_t c = 0;
  GlobalOffsets& o = s.off;
  o = {};
  o.patch_bf16 = bump(c, static_cast<uint64_t>(s.patch_values) * w * 2);
  o.pos = bump(c, G * G * w * 4);
  o.cls = bump(c, w * 4);
  o.norm_w = bump(c, w * 4);
  o.norm_b = bump(c, w * 4);
  o.proj0_b = bump(c, w * 16);
  o.proj2_b = bump(c, p * 4);
  o.proj0_w = bump(c, w * w * 32);
  o.proj2_w = bump(c, w * p * 8);
  place_blocks(s, c, true);
  s.wbytes = c;
  if (!allocate_image(s, pin, error)) return false;
  ImageWriter wr{file, s, error};
  wr.to_bf16(o.patch_bf16, "v.patch_embd.weight", w * s.patch_values);
  wr.copy(o.pos, "v.position_embd.weight", kTypeF32, G * G * w);
  const auto* ce = static_cast<const float*>(wr.find("v.class_embd", kTypeF32, w));
  const auto* cp = static_cast<const float*>(wr.find("v.class_position_embd.weight", kTypeF32, w));
  if (ce && cp)
    for (uint64_t i = 0; i < w; ++i) wr.f32(o.cls)[i] = ce[i] + cp[i];
  wr.copy(o.norm_w, "v.pre_ln.weight", kTypeF32, w);
  wr.copy(o.norm_b, "v.pre_ln.bias", kTypeF32, w);
  wr.copy(o.proj0_w, "mm.1.weight", kTypeBF16, 16 * w * w);
  wr.copy(o.proj2_w, "mm.2.weight", kTypeBF16, 4 * w * p);
  for (int b = 0; b < s.layers && !wr.failed; ++b) {
    const LayerOffsets& l = s.host_layers[b];
    const std::string n = "v.blk." + std::to_string(b) + ".";
    copy_layer_norms(wr, l, n);
    wr.copy(l.ls1, n + "ls1.weight", kTypeF32, w);
    wr.copy(l.ls2, n + "ls2.weight", kTypeF32, w);
    copy_split_qkv(wr, l, n, true);
    wr.copy(l.out_b, n + "attn_out.bias", kTypeF32, w);
    wr.copy(l.out_w, n + "attn_out.weight", kTypeBF16, w * w);
    wr.copy(l.up_b, n + "ffn_up.bias", kTypeF32, f);
    wr.copy(l.up_w, n + "ffn_up.weight", kTypeBF16, w * f);
    wr.copy(l.down_b, n + "ffn_down.bias", kTypeF32, w);
    wr.copy(l.down_w, n + "ffn_down.weight", kTypeBF16, w * f);
  }
  return !wr.failed;
}

bool load_pooling(EncoderState& s, const ProjectorFile& file, std::string& error) {
  const uint64_t w = s.width, f = s.ffn, p = s.out_width, h = s.head_dim;
  const pack::TensorInfo* t = file.find("v.position_embd.weight");
  if (!t || t->shape.size() != 3 || t->shape[0] != static_cast<uint64_t>(s.width) || t->shape[1] == 0 ||
      t->shape[2] != 2) {
    s.pos_len = 0;
    error = "the position tables of the projector are not two tables of its width";
    return false;
  }
  s.pos_len = static_cast<int32_t>(t->shape[1]);
  uint64_t c = 0;
  GlobalOffsets& o = s.off;
  o = {};
  o.patch_bf16 = bump(c, static_cast<uint64_t>(s.patch_values) * w * 2);
  o.pos = bump(c, static_cast<uint64_t>(s.pos_len) * w * 8);
  o.std_bias = bump(c, w * 4);
  o.std_scale = bump(c, w * 4);
  o.proj2_w = bump(c, w * p * 2);
  s.o_layers = c;
  s.host_layers.assign(s.layers, {});
  for (LayerOffsets& l : s.host_layers) {
    l.ln1w = bump(c, w * 4);
    l.attn_post_norm = bump(c, w * 4);
    l.ln2w = bump(c, w * 4);
    l.ffn_post_norm = bump(c, w * 4);
    l.q_norm = bump(c, h * 4);
    l.k_norm = bump(c, h * 4);
    l.qkv_w = bump(c, w * w * 6);
    l.out_w = bump(c, w * w * 2);
    l.up_w = bump(c, w * f * 4);
    l.down_w = bump(c, w * f * 2);
  }
  s.wbytes = c;
  s.layer_bytes = (s.wbytes - s.o_layers) / s.layers;
  if (!allocate_image(s, true, error)) return false;
  ImageWriter wr{file, s, error};
  wr.to_bf16(o.patch_bf16, "v.patch_embd.weight", w * s.patch_values);
  wr.copy(o.pos, "v.position_embd.weight", kTypeF32, 2 * static_cast<uint64_t>(s.pos_len) * w);
  wr.copy(o.std_bias, "v.std_bias", kTypeF32, w);
  wr.copy(o.std_scale, "v.std_scale", kTypeF32, w);
  wr.copy(o.proj2_w, "mm.input_projection.weight", kTypeBF16, w * p);
  for (int b = 0; b < s.layers && !wr.failed; ++b) {
    const LayerOffsets& l = s.host_layers[b];
    const std::string n = "v.blk." + std::to_string(b) + ".";
    wr.copy(l.ln1w, n + "ln1.weight", kTypeF32, w);
    wr.copy(l.attn_post_norm, n + "attn_post_norm.weight", kTypeF32, w);
    wr.copy(l.ln2w, n + "ln2.weight", kTypeF32, w);
    wr.copy(l.ffn_post_norm, n + "ffn_post_norm.weight", kTypeF32, w);
    wr.copy(l.q_norm, n + "attn_q_norm.weight", kTypeF32, h);
    wr.copy(l.k_norm, n + "attn_k_norm.weight", kTypeF32, h);
    copy_split_qkv(wr, l, n, false);
    wr.copy(l.out_w, n + "attn_out.weight", kTypeBF16, w * w);
    wr.copy(l.up_w, n + "ffn_gate.weight", kTypeBF16, w * f);
    wr.copy(l.up_w + w * f * 2, n + "ffn_up.weight", kTypeBF16, w * f);
    wr.copy(l.down_w, n + "ffn_down.weight", kTypeBF16, w * f);
  }
  return !wr.failed;
}

// --- forwards ---

struct Checked {
  EncoderState& s;
  bool ok = true;
  bool cuda(cudaError_t e, const char* call) {
    if (ok && e != cudaSuccess) {
      set_cuda_error(s, call, e);
      ok = false;
    }
    return ok;
  }
};

template <class T>
T* at(T* base, int64_t rows, int64_t width) {
  return base + rows * width;
}

bool finish(EncoderState& s, std::vector<float>& out, int64_t tokens, const EncoderTap& tap) {
  std::vector<float> rows(static_cast<size_t>(tokens) * s.out_width);
  cudaError_t e = cudaMemcpyAsync(rows.data(), s.d_out, rows.size() * 4, cudaMemcpyDeviceToHost, s.stream);
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaMemcpyAsync(out.data(), d_out, out.size() * 4, cudaMemcpyDeviceToHost, stream)",
                   e);
    return fail_clean(s);
  }
  e = cudaStreamSynchronize(s.stream);
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaStreamSynchronize(stream)", e);
    return fail_clean(s);
  }
  e = cudaGetLastError();
  if (e != cudaSuccess) {
    set_cuda_error(s, "cudaGetLastError()", e);
    return fail_clean(s);
  }
  out = std::move(rows);
  s.encoded_rows += static_cast<uint64_t>(tokens);
  if (tap) tap("out", out.data(), out.size());
  return true;
}

bool patch_row_forward(EncoderState& s, const std::vector<float>& patches, PackedSize size,
                       std::vector<float>& out, const EncoderTap& tap) {
  const int64_t width = packed_width(size), height = packed_height(size);
  if (s.class_token || s.pool) {
    s.error = "this projector reads a picture, not patch rows";
    return false;
  }
  const std::string range = "image outside the sized range";
  if (s.nmax <= 0 || width <= 0 || height <= 0) {
    s.error = range;
    return false;
  }
  const int64_t cols = width / 16, rows = height / 16;
  if (cols <= 0 || rows <= 0 || cols % 2 || rows % 2 || cols * rows > s.nmax) {
    s.error = range;
    return false;
  }
  const int N = static_cast<int>(cols * rows), m = static_cast<int>(cols / 2);
  int64_t T = N / 4;
  if (s.row_ends) T += T / m;
  const bool two = !s.row_ends && patches.size() == static_cast<size_t>(N) * 1536;
  if (!two && patches.size() != static_cast<size_t>(N) * 768) {
    s.error = range;
    return false;
  }
  if (s.row_ends && T > s.nmax / 4 + 1024) {
    s.error = range;
    return false;
  }
  DeviceScope scope(s.device);
  const int w = s.width, f = s.ffn, p = s.out_width;
  const float eps = s.eps;
  cudaStream_t st = s.stream;
  Checked c{s};
  float* in = two ? s.y : static_cast<float*>(s.d_patches);
  if (!c.cuda(cudaMemcpyAsync(in, patches.data(), patches.size() * 4, cudaMemcpyHostToDevice, st),
              "cudaMemcpyAsync(in, patches.data(), patches.size() * 4, cudaMemcpyHostToDevice, stream)"))
    return fail_clean(s);
  if (!gemm_f32(s, in, two ? s.patch_w2 : s.patch_w, s.x, N, w, two ? 1536 : 768)) return fail_clean(s);
  if (s.row_ends) {
    launch_embed_finish_interp(s.x, s.patch_b, s.pos, N, static_cast<int>(cols), static_cast<int>(rows),
                               s.pos_grid, st);
  } else {
    launch_embed_finish(s.x, s.patch_b, s.pos, N, static_cast<int>(cols), static_cast<int>(rows), st);
    launch_rope_table(s.rope, N, static_cast<int>(cols), st);
  }
  if (!tap_out(s, tap, "embed", s.x, static_cast<size_t>(N) * w, false)) return fail_clean(s);
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim)) * 1.442695f;
  for (int i = 0; i < s.layers; ++i) {
    const LayerPtrs& L = s.L[i];
    launch_layernorm(s.x, L.ln1w, L.ln1b, s.act, N, w, eps, st);
    if (!tap_out(s, tap, "ln1." + std::to_string(i), s.act, static_cast<size_t>(N) * w, true))
      return fail_clean(s);
    if (!gemm_bf16(s, s.act, L.qkv_w, s.y, N, 3 * w, w)) return fail_clean(s);
    if (!tap_out(s, tap, "qkv." + std::to_string(i), s.y, static_cast<size_t>(N) * 3 * w, false))
      return fail_clean(s);
    if (s.row_ends)
      launch_qkv_plain(s.y, L.qkv_b, s.qh, s.kh, s.vh, N, st);
    else
      launch_qkv_epilogue(s.y, L.qkv_b, s.rope, s.qh, s.kh, s.vh, N, st);
    launch_attention(s.qh, s.kh, s.vh, s.act, N, 0, N, s.head_dim, scale, st);
    if (!tap_out(s, tap, "attn." + std::to_string(i), s.act, static_cast<size_t>(N) * w, true))
      return fail_clean(s);
    if (!gemm_bf16(s, s.act, L.out_w, s.y, N, w, w)) return fail_clean(s);
    launch_bias_residual(s.x, s.y, L.out_b, N, w, st);
    if (!tap_out(s, tap, "ffn_inp." + std::to_string(i), s.x, static_cast<size_t>(N) * w, false))
      return fail_clean(s);
    launch_layernorm(s.x, L.ln2w, L.ln2b, s.act, N, w, eps, st);
    if (!tap_out(s, tap, "ln2." + std::to_string(i), s.act, static_cast<size_t>(N) * w, true))
      return fail_clean(s);
    if (!gemm_bf16(s, s.act, L.up_w, s.y, N, f, w)) return fail_clean(s);
    launch_bias_gelu(s.y, L.up_b, s.act, N, f, st);
    if (!tap_out(s, tap, "ffn_up." + std::to_string(i), s.act, static_cast<size_t>(N) * f, true))
      return fail_clean(s);
    if (!gemm_bf16(s, s.act, L.down_w, s.y, N, w, f)) return fail_clean(s);
    launch_bias_residual(s.x, s.y, L.down_b, N, w, st);
    if (!tap_out(s, tap, "layer_out." + std::to_string(i), s.x, static_cast<size_t>(N) * w, false))
      return fail_clean(s);
  }
  if (s.row_ends)
    launch_rmsnorm(s.x, s.norm_w, s.act, N, eps, st);
  else
    launch_layernorm(s.x, s.norm_w, s.norm_b, s.act, N, w, eps, st);
  if (!tap_out(s, tap, "post_ln", s.act, static_cast<size_t>(N) * w, true)) return fail_clean(s);
  const int tokens = N / 4;
  if (!gemm_bf16(s, s.act, s.proj0_w, s.y, tokens, 4 * w, 4 * w)) return fail_clean(s);
  if (s.row_ends)
    launch_bias_gelu_erf(s.y, s.proj0_b, s.act, tokens, 4 * w, st);
  else
    launch_bias_gelu(s.y, s.proj0_b, s.act, tokens, 4 * w, st);
  if (!tap_out(s, tap, "mm.0", s.act, static_cast<size_t>(tokens) * 4 * w, true)) return fail_clean(s);
  if (!gemm_bf16(s, s.act, s.proj2_w, s.y, tokens, p, 4 * w)) return fail_clean(s);
  if (s.row_ends)
    launch_bias_copy_lines(s.y, s.proj2_b, s.row_end, s.d_out, tokens, p, m, st);
  else
    launch_bias_copy(s.y, s.proj2_b, s.d_out, tokens, p, st);
  return finish(s, out, T, tap);
}

bool class_token_forward(EncoderState& s, const RgbImage& img, std::vector<float>& out,
                         const EncoderTap& tap) {
  const std::string range = "image outside the sized range";
  if (s.nmax <= 0 || img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3) {
    s.error = range;
    return false;
  }
  const int64_t side = 2 * s.patch;
  const int64_t mc = (img.width + side - 1) / side, mr = (img.height + side - 1) / side;
  const int64_t pc = 2 * mc, pr = 2 * mr, N64 = 4 * mc * mr;
  if (N64 <= 0 || N64 > s.nmax) {
    s.error = range;
    return false;
  }
  DeviceScope scope(s.device);
  const int N = static_cast<int>(N64), n = N + 1, T = static_cast<int>(mc * mr);
  const int w = s.width, f = s.ffn, p = s.out_width, chunk = std::max(1, s.chunk_rows);
  const float eps = s.eps;
  cudaStream_t st = s.stream;
  Checked c{s};
  if (!c.cuda(cudaMemcpyAsync(s.d_patches, img.rgb.data(), img.rgb.size(), cudaMemcpyHostToDevice, st),
              "cudaMemcpyAsync(d_patches, img.rgb.data(), img.rgb.size(), cudaMemcpyHostToDevice, stream)"))
    return fail_clean(s);
  for (int first = 0; first < N; first += chunk) {
    const int count = std::min(chunk, N - first);
    launch_patch_rows(static_cast<const unsigned char*>(s.d_patches), img.width, img.height,
                      static_cast<int>(pc), s.patch, s.norm, s.act, first, count, st);
    if (!gemm_bf16(s, s.act, s.patch_bf16, at(s.x, first + 1, w), count, w, s.patch_values))
      return fail_clean(s);
  }
  launch_embed_cls(s.x, s.cls, s.pos, static_cast<int>(pc), static_cast<int>(pr), s.pos_grid, w, st);
  if (!tap_out(s, tap, "embed", s.x, static_cast<size_t>(n) * w, false)) return fail_clean(s);
  launch_layernorm_in_place(s.x, s.norm_w, s.norm_b, n, eps, st);
  if (!tap_out(s, tap, "pre_ln", s.x, static_cast<size_t>(n) * w, false)) return fail_clean(s);
  launch_rope_axial(s.rope, n, static_cast<int>(pc), st);
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim)) * 1.442695f;
  for (int i = 0; i < s.layers; ++i) {
    const LayerPtrs& L = s.L[i];
    for (int r = 0; r < n; r += chunk) {
      const int cnt = std::min(chunk, n - r);
      launch_layernorm(at(s.x, r, w), L.ln1w, L.ln1b, s.act, cnt, w, eps, st);
      if (!gemm_bf16(s, s.act, L.qkv_w, s.y, cnt, 3 * w, w)) return fail_clean(s);
      launch_qkv_axial(s.y, L.qkv_b, s.rope, s.qh, s.kh, s.vh, n, r, cnt, st);
    }
    for (int r = 0; r < n; r += chunk) {
      const int cnt = std::min(chunk, n - r);
      float* xr = at(s.x, r, w);
      launch_attention(s.qh, s.kh, s.vh, s.act, n, r, r + cnt, s.head_dim, scale, st);
      if (!gemm_bf16(s, s.act, L.out_w, s.y, cnt, w, w)) return fail_clean(s);
      launch_bias_scale_residual(xr, s.y, L.out_b, L.ls1, cnt, w, st);
      launch_layernorm(xr, L.ln2w, L.ln2b, s.act, cnt, w, eps, st);
      if (!gemm_bf16(s, s.act, L.up_w, s.y, cnt, f, w)) return fail_clean(s);
      launch_bias_gelu_erf(s.y, L.up_b, s.act, cnt, f, st);
      if (!gemm_bf16(s, s.act, L.down_w, s.y, cnt, w, f)) return fail_clean(s);
      launch_bias_scale_residual(xr, s.y, L.down_b, L.ls2, cnt, w, st);
    }
    if (!tap_out(s, tap, "layer_out." + std::to_string(i), s.x, static_cast<size_t>(n) * w, false))
      return fail_clean(s);
  }
  for (int t = 0; t < T; t += chunk) {
    const int cnt = std::min(chunk, T - t);
    launch_to_bf16(at(s.x, 1 + 4 * static_cast<int64_t>(t), w), s.act, 4ull * cnt * w, st);
    if (!gemm_bf16(s, s.act, s.proj0_w, s.y, cnt, 4 * w, 4 * w)) return fail_clean(s);
    launch_bias_gelu_erf(s.y, s.proj0_b, s.act, cnt, 4 * w, st);
    if (!gemm_bf16(s, s.act, s.proj2_w, at(s.d_out, t, p), cnt, p, 4 * w)) return fail_clean(s);
  }
  return finish(s, out, T, tap);
}

bool pooling_forward(EncoderState& s, const RgbImage& img, std::vector<float>& out, const EncoderTap& tap) {
  const int k = s.merge;
  const int64_t cell = static_cast<int64_t>(s.patch) * k;
  const int64_t pc = img.width / s.patch, pr = img.height / s.patch, N64 = pc * pr;
  if (img.width < 1 || img.height < 1 || img.width % cell || img.height % cell ||
      img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3 || N64 > s.nmax || s.nmax <= 0 ||
      s.pos_len < pc || s.pos_len < pr) {
    s.error = "image outside the sized range";
    return false;
  }
  DeviceScope scope(s.device);
  const int N = static_cast<int>(N64), T = N / (k * k);
  const int w = s.width, f = s.ffn, p = s.out_width;
  const float eps = s.eps;
  cudaStream_t st = s.stream;
  Checked c{s};
  if (!c.cuda(cudaMemcpyAsync(s.d_patches, img.rgb.data(), img.rgb.size(), cudaMemcpyHostToDevice, st),
              "cudaMemcpyAsync(d_patches, img.rgb.data(), img.rgb.size(), cudaMemcpyHostToDevice, stream)"))
    return fail_clean(s);
  launch_pool_patch_rows(static_cast<const unsigned char*>(s.d_patches), img.width, static_cast<int>(pc), k,
                         s.act, N, st);
  if (!gemm_bf16(s, s.act, s.patch_bf16, s.x, N, w, s.patch_values)) return fail_clean(s);
  launch_pool_embed(s.x, s.pos, N, static_cast<int>(pc), k, s.pos_len, st);
  if (!tap_out(s, tap, "embed", s.x, static_cast<size_t>(N) * w, false)) return fail_clean(s);
  launch_rope_pool(s.rope, N, static_cast<int>(pc), k, s.rope_base, st);
  for (int l = 0; l < std::min(2, s.layers); ++l)
    if (!copy_layer(s, l, l)) return fail_clean(s);
  for (int l = 0; l < s.layers; ++l) {
    const int sl = l & 1;
    const LayerPtrs& P = s.L[sl];
    if (!c.cuda(cudaStreamWaitEvent(st, s.copied[sl], 0), "cudaStreamWaitEvent(stream, copied[l & 1], 0)"))
      return fail_clean(s);
    const std::string at = "." + std::to_string(l);
    const size_t rows_w = static_cast<size_t>(N) * w, rows_f = static_cast<size_t>(N) * f;
    launch_rmsnorm(s.x, P.ln1w, s.act, N, eps, st);
    if (!tap_out(s, tap, "ln1" + at, s.act, rows_w, true)) return fail_clean(s);
    if (!gemm_bf16(s, s.act, P.qkv_w, s.y, N, 3 * w, w)) return fail_clean(s);
    if (!tap_out(s, tap, "qkv" + at, s.y, 3 * rows_w, false)) return fail_clean(s);
    launch_qkv_normed(s.y, P.q_norm, P.k_norm, s.rope, s.qh, s.kh, s.vh, N, eps, st);
    launch_attention(s.qh, s.kh, s.vh, s.act, N, 0, N, s.head_dim, 1.442695f, st);
    if (!tap_out(s, tap, "attn" + at, s.act, rows_w, true)) return fail_clean(s);
    if (!gemm_bf16(s, s.act, P.out_w, s.y, N, w, w)) return fail_clean(s);
    if (!tap_out(s, tap, "attn_out" + at, s.y, rows_w, false)) return fail_clean(s);
    launch_norm_residual(s.x, s.y, P.attn_post_norm, N, eps, st);
    launch_rmsnorm(s.x, P.ln2w, s.act, N, eps, st);
    if (!tap_out(s, tap, "ln2" + at, s.act, rows_w, true)) return fail_clean(s);
    if (!gemm_bf16(s, s.act, P.up_w, s.y, N, 2 * f, w)) return fail_clean(s);
    if (!tap_out(s, tap, "ffn_up" + at, s.y, 2 * rows_f, false)) return fail_clean(s);
    launch_gelu_gate(s.y, s.act, N, f, st);
    if (!tap_out(s, tap, "ffn_act" + at, s.act, rows_f, true)) return fail_clean(s);
    if (!gemm_bf16(s, s.act, P.down_w, s.y, N, w, f)) return fail_clean(s);
    if (!tap_out(s, tap, "ffn_down" + at, s.y, rows_w, false)) return fail_clean(s);
    launch_norm_residual(s.x, s.y, P.ffn_post_norm, N, eps, st);
    if (!c.cuda(cudaEventRecord(s.done[sl], st), "cudaEventRecord(done[l & 1], stream)"))
      return fail_clean(s);
    if (l + 2 < s.layers && !copy_layer(s, l + 2, sl)) return fail_clean(s);
    if (!tap_out(s, tap, "layer_out." + std::to_string(l), s.x, static_cast<size_t>(N) * w, false))
      return fail_clean(s);
  }
  launch_pool_finish(s.x, s.std_bias, s.std_scale, s.act, T, k, eps, st);
  if (!tap_out(s, tap, "pooled", s.act, static_cast<size_t>(T) * w, true)) return fail_clean(s);
  if (!gemm_bf16(s, s.act, s.proj2_w, s.d_out, T, p, w)) return fail_clean(s);
  return finish(s, out, T, tap);
}

}  // namespace

uint16_t float_to_bf16(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  if ((b & 0x7F800000u) == 0x7F800000u && (b & 0x007FFFFFu) != 0)
    return static_cast<uint16_t>((b >> 16) | 0x40u);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

GpuEncoder* gpu_encoder_new() {
  auto* e = new GpuEncoder;
  e->s = std::make_unique<EncoderState>();
  return e;
}

void gpu_encoder_free(GpuEncoder* e) {
  if (!e) return;
  EncoderState& s = *e->s;
  {
    DeviceScope scope(s.device);
    if (s.stream) (void)cudaStreamSynchronize(s.stream);
    if (s.owned_region) (void)cudaFree(s.owned_region);
    s.owned_region = nullptr;
    free_image(s);
    destroy_handles(s);
  }
  delete e;
}

bool gpu_encoder_init(GpuEncoder* e, std::string& error) {
  EncoderState& s = *e->s;
  if (s.stream && s.blas) return true;
  int dev = -1;
  if (cudaGetDevice(&dev) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "cannot query the encoder's CUDA device";
    return false;
  }
  bool ok = cudaStreamCreateWithFlags(&s.stream, cudaStreamNonBlocking) == cudaSuccess;
  ok = ok && cublasCreate(&s.blas) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cublasSetStream(s.blas, s.stream) == CUBLAS_STATUS_SUCCESS;
  ok = ok && cudaStreamCreateWithFlags(&s.copy_stream, cudaStreamNonBlocking) == cudaSuccess;
  for (int i = 0; i < 2; ++i)
    ok = ok && cudaEventCreateWithFlags(&s.copied[i], cudaEventDisableTiming) == cudaSuccess;
  for (int i = 0; i < 2; ++i)
    ok = ok && cudaEventCreateWithFlags(&s.done[i], cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    destroy_handles(s);
    (void)cudaGetLastError();
    error = "cannot create the encoder's stream and product handle";
    return false;
  }
  s.device = dev;
  return true;
}

bool gpu_encoder_load(GpuEncoder* e, const ProjectorFile& file, bool pin, std::string& error) {
  EncoderState& s = *e->s;
  s.class_token = file.find("v.class_embd") != nullptr;
  s.pool = !s.class_token && file.find("mm.input_projection.weight") != nullptr;
  const std::string bad = "unexpected projector hyper-parameters";
  if (s.pool) {
    s.merge = file.spatial_merge_size;
    if (s.merge < 2 || !(file.rope_freq_base > 0.0f)) {
      error = bad;
      return false;
    }
  } else {
    s.merge = 2;
  }
  if (s.class_token) {
    s.width = 1024;
    s.ffn = 4096;
    s.head_dim = 64;
    s.DP = 64;
    s.patch = 20;
    s.patch_values = 1200;
    s.norm = PixelNorm{{0.48145467f, 0.4578275f, 0.40821072f},
                       {0.26862955f, 0.26130259f, 0.2757771f},
                       {file.image_mean[0], file.image_mean[1], file.image_mean[2]},
                       {file.image_std[0], file.image_std[1], file.image_std[2]}};
  }
  if (file.embedding_length != s.width || file.head_count != kEncoderHeads ||
      file.feed_forward_length != s.ffn || file.patch_size != s.patch || file.spatial_merge_size != s.merge ||
      file.block_count <= 0) {
    error = bad;
    return false;
  }
  s.layers = file.block_count;
  s.out_width = file.projection_dim;
  s.eps = file.layer_norm_epsilon;
  if (s.pool) s.rope_base = file.rope_freq_base;
  bool ok;
  if (s.class_token)
    ok = load_class_token(s, file, pin, error);
  else if (s.pool)
    ok = load_pooling(s, file, error);
  else
    ok = load_patch_rows(s, file, pin, error);
  if (!ok) {
    free_image(s);
    s.wbytes = 0;
    s.host_layers.clear();
  }
  return ok;
}

uint64_t gpu_encoder_encoded_rows(const GpuEncoder* e) {
  return e ? e->s->encoded_rows : 0;
}

uint64_t gpu_encoder_weight_bytes(const GpuEncoder* e) {
  return e ? e->s->wbytes : 0;
}

EncoderBuffers gpu_encoder_buffers(const EncoderState& s, int64_t a) {
  const uint64_t A = static_cast<uint64_t>(a), w = s.width, f = s.ffn, dp = s.DP, p = s.out_width;
  const uint64_t pv = s.patch_values;
  EncoderBuffers b;
  b.blas = kEncoderBlasBytes;
  if (s.class_token) {
    const uint64_t c = std::min<uint64_t>(A + 1, static_cast<uint64_t>(s.chunk_rows));
    b.in_bytes = round256(A * s.patch * s.patch * 3);
    b.x_bytes = round256((A + 1) * w * 4);
    b.y_bytes = round256(c * std::max({3 * w, f, 4 * w}) * 4);
    b.act_bytes = round256(c * std::max({3 * w, f, 4 * w, pv}) * 2);
    b.rope_bytes = A * 256 + 256;
    b.q_bytes = b.k_bytes = b.v_bytes = round256((A + 1) * kEncoderHeads * dp * 2);
    b.out_bytes = round256(A / 4 * p * 4);
  } else if (s.pool) {
    const uint64_t k2 = static_cast<uint64_t>(s.merge) * s.merge;
    b.in_bytes = round256(A * pv);
    b.x_bytes = round256(A * w * 4);
    b.y_bytes = round256(A * std::max(3 * w, 2 * f) * 4);
    b.act_bytes = round256(A * std::max({w, f, pv}) * 2);
    b.rope_bytes = round256(A * 288);
    b.q_bytes = b.k_bytes = b.v_bytes = round256(A * kEncoderHeads * dp * 2);
    b.out_bytes = round256(A / k2 * p * 4);
  } else {
    b.in_bytes = A * 3072;
    b.x_bytes = round256(A * w * 4);
    b.y_bytes = round256(A * f * 4);
    b.act_bytes = round256(A * f * 2);
    b.rope_bytes = round256(A * 288);
    b.q_bytes = b.k_bytes = b.v_bytes = round256(A * kEncoderHeads * dp * 2);
    b.out_bytes = round256((A / 4 + (s.row_ends ? 1024 : 0)) * p * 4);
  }
  return b;
}

uint64_t gpu_encoder_region_bytes(const GpuEncoder* e, int max_tokens) {
  const EncoderState& s = *e->s;
  const int m2 = s.merge * s.merge;
  if (max_tokens < 1 || 2147483647 / m2 < max_tokens) return 0;
  const EncoderBuffers b = gpu_encoder_buffers(s, static_cast<int64_t>(m2) * max_tokens);
  return staged_weight_bytes(s) + b.in_bytes + b.x_bytes + b.y_bytes + b.act_bytes + b.rope_bytes +
         b.q_bytes + b.k_bytes + b.v_bytes + b.out_bytes + b.blas;
}

bool gpu_encoder_stage(GpuEncoder* e, void* region, uint64_t bytes, int max_tokens, std::string& error) {
  EncoderState& s = *e->s;
  if (!s.image) {
    error = "the encoder weights are not staged";
    return false;
  }
  const int m2 = s.merge * s.merge;
  if (max_tokens < 1 || 2147483647 / m2 < max_tokens) {
    error = "invalid max_tokens";
    return false;
  }
  if (!gpu_encoder_init(e, error)) return false;
  if (bytes < gpu_encoder_region_bytes(e, max_tokens)) {
    error = "the encoder's device region is too small";
    return false;
  }
  DeviceScope scope(s.device);
  s.error.clear();
  s.arena = static_cast<uint8_t*>(region);
  s.arena_bytes = bytes;
  s.nmax = m2 * max_tokens;
  uint8_t* base = s.arena;
  const GlobalOffsets& o = s.off;
  const auto f32 = [base](uint64_t off) { return reinterpret_cast<const float*>(base + off); };
  const auto b16 = [base](uint64_t off) { return reinterpret_cast<const bf16*>(base + off); };
  s.patch_w = f32(o.patch_w);
  s.patch_w2 = f32(o.patch_w2);
  s.patch_b = f32(o.patch_b);
  s.pos = f32(o.pos);
  s.norm_w = f32(o.norm_w);
  s.norm_b = f32(o.norm_b);
  s.proj0_b = f32(o.proj0_b);
  s.proj2_b = f32(o.proj2_b);
  s.row_end = f32(o.row_end);
  s.cls = f32(o.cls);
  s.std_bias = f32(o.std_bias);
  s.std_scale = f32(o.std_scale);
  s.proj0_w = b16(o.proj0_w);
  s.proj2_w = b16(o.proj2_w);
  s.patch_bf16 = b16(o.patch_bf16);
  const int slots = s.pool ? 2 : s.layers;
  s.L.assign(slots, {});
  for (int i = 0; i < slots; ++i) {
    const LayerOffsets& h = s.host_layers[s.pool ? 0 : i];
    const uint64_t shift = s.pool ? static_cast<uint64_t>(i) * s.layer_bytes : 0;
    LayerPtrs& l = s.L[i];
    const auto opt = [&](uint64_t off, uint64_t moved) -> const float* {
      return off ? f32(off + moved) : nullptr;
    };
    l.ln1w = opt(h.ln1w, shift);
    l.ln1b = opt(h.ln1b, 0);
    l.ln2w = opt(h.ln2w, shift);
    l.ln2b = opt(h.ln2b, 0);
    l.qkv_b = opt(h.qkv_b, 0);
    l.out_b = opt(h.out_b, 0);
    l.up_b = opt(h.up_b, 0);
    l.down_b = opt(h.down_b, 0);
    l.ls1 = opt(h.ls1, 0);
    l.ls2 = opt(h.ls2, 0);
    l.attn_post_norm = opt(h.attn_post_norm, shift);
    l.ffn_post_norm = opt(h.ffn_post_norm, shift);
    l.q_norm = opt(h.q_norm, shift);
    l.k_norm = opt(h.k_norm, shift);
    l.qkv_w = b16(h.qkv_w + shift);
    l.out_w = b16(h.out_w + shift);
    l.up_w = b16(h.up_w + shift);
    l.down_w = b16(h.down_w + shift);
  }
  const EncoderBuffers b = gpu_encoder_buffers(s, s.nmax);
  uint64_t c = staged_weight_bytes(s);
  const auto carve = [&](uint64_t n) {
    uint8_t* p = base + c;
    c += n;
    return p;
  };
  s.d_patches = carve(b.in_bytes);
  s.x = reinterpret_cast<float*>(carve(b.x_bytes));
  s.y = reinterpret_cast<float*>(carve(b.y_bytes));
  s.act = reinterpret_cast<bf16*>(carve(b.act_bytes));
  s.rope = reinterpret_cast<float*>(carve(b.rope_bytes));
  s.qh = reinterpret_cast<fp16*>(carve(b.q_bytes));
  s.kh = reinterpret_cast<fp16*>(carve(b.k_bytes));
  s.vh = reinterpret_cast<fp16*>(carve(b.v_bytes));
  s.d_out = reinterpret_cast<float*>(carve(b.out_bytes));
  void* ws = carve(b.blas);
  const auto fail = [&]() {
    if (error.empty()) error = s.error;
    (void)fail_clean(s);
    forget_region(s);
    return false;
  };
  const cublasStatus_t bs = cublasSetWorkspace(s.blas, ws, kEncoderBlasBytes);
  if (bs != CUBLAS_STATUS_SUCCESS) {
    s.error = "cublasSetWorkspace(blas, ws, w.blas) failed: " + std::to_string(static_cast<int>(bs));
    return fail();
  }
  Checked ck{s};
  if (!ck.cuda(
          cudaMemcpyAsync(s.arena, s.image, s.pool ? s.o_layers : s.wbytes, cudaMemcpyHostToDevice, s.stream),
          "cudaMemcpyAsync(arena, image, pool ? o_layers : wbytes, cudaMemcpyHostToDevice, stream)"))
    return fail();
  if (s.DP != s.head_dim) {
    const size_t n = static_cast<size_t>(kEncoderHeads) * s.nmax * s.DP * 2;
    if (!ck.cuda(cudaMemsetAsync(s.qh, 0, n, s.stream),
                 "cudaMemsetAsync(qh, 0, (size_t) H * nmax * DP * sizeof(__half), stream)") ||
        !ck.cuda(cudaMemsetAsync(s.kh, 0, n, s.stream),
                 "cudaMemsetAsync(kh, 0, (size_t) H * nmax * DP * sizeof(__half), stream)") ||
        !ck.cuda(cudaMemsetAsync(s.vh, 0, n, s.stream),
                 "cudaMemsetAsync(vh, 0, (size_t) H * nmax * DP * sizeof(__half), stream)"))
      return fail();
  }
  if (!ck.cuda(cudaStreamSynchronize(s.stream), "cudaStreamSynchronize(stream)")) return fail();
  return true;
}

void gpu_encoder_release_region(GpuEncoder* e) {
  EncoderState& s = *e->s;
  DeviceScope scope(s.device);
  if (s.stream) (void)cudaStreamSynchronize(s.stream);
  forget_region(s);
}

bool gpu_encoder_encode(GpuEncoder* e, const std::vector<float>& patches, PackedSize size,
                        std::vector<float>& out, const EncoderTap& tap) {
  return patch_row_forward(*e->s, patches, size, out, tap);
}

bool gpu_encoder_encode_picture(GpuEncoder* e, const RgbImage& image, std::vector<float>& out,
                                const EncoderTap& tap) {
  EncoderState& s = *e->s;
  if (s.pool) return pooling_forward(s, image, out, tap);
  if (s.class_token) return class_token_forward(s, image, out, tap);
  s.error = "this projector reads patch rows, not a picture";
  return false;
}

std::string gpu_encoder_last_error(const GpuEncoder* e) {
  return e->s->error;
}

void gpu_encoder_free_host_weights(GpuEncoder* e) {
  free_image(*e->s);
}

bool gpu_encoder_stage_owned(GpuEncoder* e, int max_tokens, std::string& error) {
  EncoderState& s = *e->s;
  if (!gpu_encoder_init(e, error)) return false;
  const uint64_t bytes = gpu_encoder_region_bytes(e, max_tokens);
  if (bytes == 0) {
    error = "invalid max_tokens";
    return false;
  }
  DeviceScope scope(s.device);
  if (s.owned_region) {
    gpu_encoder_release_region(e);
    (void)cudaFree(s.owned_region);
    s.owned_region = nullptr;
  }
  void* region = nullptr;
  if (cudaMalloc(&region, bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "out of device memory";
    return false;
  }
  if (!gpu_encoder_stage(e, region, bytes, max_tokens, error)) {
    (void)cudaFree(region);
    return false;
  }
  s.owned_region = region;
  return true;
}

bool allocate_encoder_region(void*& region, uint64_t bytes, std::string& error) {
  if (cudaMalloc(&region, bytes) == cudaSuccess) return true;
  (void)cudaGetLastError();
  region = nullptr;
  error = "no device memory for the image encoder (" + std::to_string(bytes >> 20) + " MiB)";
  return false;
}

bool EncoderArena::reserve(GpuEncoder* e, int max_tokens, std::string& error) {
  release();
  encoder = e;
  const uint64_t bytes = gpu_encoder_region_bytes(e, max_tokens);
  if (make_room) {
    owed = true;
    if (!make_room(bytes, error)) return false;
  }
  if (!allocate_encoder_region(region, bytes, error)) return false;
  if (!gpu_encoder_stage(e, region, bytes, max_tokens, error)) {
    release();
    return false;
  }
  tokens = max_tokens;
  return true;
}

void EncoderArena::release() {
  if (!region) return;
  if (encoder) gpu_encoder_release_region(encoder);
  (void)cudaFree(region);
  region = nullptr;
  tokens = 0;
}

void EncoderArena::release_hooked() {
  release();
  if (owed) {
    owed = false;
    if (give_back) give_back();
  }
}

}  // namespace trevik::vision
