// The deepseek41 image encoder: a vision transformer of 1,024-wide blocks (16 heads of 64, a
// 2-D rotary code, SwiGLU of 2,816) over 14 x 14 patches, a 3 x 3 patch merge and a two-layer
// projector to the language model's width L, framed by start, newline and end rows. Products run
// on cuBLAS, everything on the legacy default stream of the current device.
#pragma once

#include <cublas_v2.h>
#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/kernels/image_plan.h"
#include "vision/input/projector_file.h"

namespace trevik::models::deepseek41 {

struct EncoderBlock {
  const float* ln1 = nullptr;
  const float* ln2 = nullptr;
  const float* qkv_b = nullptr;
  const float* out_b = nullptr;
  const __nv_bfloat16* qkv_w = nullptr;
  const __nv_bfloat16* out_w = nullptr;
  const __nv_bfloat16* gate_w = nullptr;
  const __nv_bfloat16* up_w = nullptr;
  const __nv_bfloat16* down_w = nullptr;
};

struct ImageEncoder {
  int32_t layers = 0;
  int32_t width = 0;  // L
  int32_t cap_patches = 0, cap_tokens = 0, cap_rows = 0;
  float eps = 1e-6f;
  cublasHandle_t handle = nullptr;  // the model's
  std::vector<EncoderBlock> blocks;
  std::vector<void*> weight_allocs;
  const float* patch_w = nullptr;
  const float* patch_b = nullptr;
  const float* post_ln = nullptr;
  const float* mm1_b = nullptr;
  const float* mm2_b = nullptr;
  const float* img_start = nullptr;
  const float* img_end = nullptr;
  const float* img_newline = nullptr;
  const __nv_bfloat16* mm1_w = nullptr;
  const __nv_bfloat16* mm2_w = nullptr;
  std::vector<void*> work_allocs;
  float* patches = nullptr;
  float* x = nullptr;
  float* wide = nullptr;
  float* up = nullptr;
  float* q = nullptr;
  float* k = nullptr;
  float* v = nullptr;
  float* attn = nullptr;
  float* scores = nullptr;
  float* normed = nullptr;
  __nv_bfloat16* act = nullptr;
  float* proj = nullptr;
  __nv_bfloat16* merged = nullptr;
  __nv_bfloat16* proj_act = nullptr;
  float* out = nullptr;
};

void destroy_image_encoder(ImageEncoder* encoder);
struct ImageEncoderDeleter {
  void operator()(ImageEncoder* e) const { destroy_image_encoder(e); }
};
using ImageEncoderOwner = std::unique_ptr<ImageEncoder, ImageEncoderDeleter>;

// The model's cell for its cuBLAS handle (null until create_product_handle fills it).
struct ProductHandleBox {
  cublasHandle_t handle = nullptr;
};
struct ProductHandleBoxDeleter {
  void operator()(ProductHandleBox* b) const;
};
using ProductHandleBoxOwner = std::unique_ptr<ProductHandleBox, ProductHandleBoxDeleter>;
ProductHandleBoxOwner make_handle_box();
void free_handle_box(ProductHandleBoxOwner& box);
// Creates the handle (unless the box holds one) and runs a first F32 and BF16 product with it.
bool create_product_handle(ProductHandleBox& box, std::string& err);

ImageEncoderOwner make_encoder();
bool load_weights(ImageEncoder& encoder, const vision::ProjectorFile& projector, ProductHandleBox& box,
                  std::string& err);
bool load_tensors(ImageEncoder& encoder, const vision::ProjectorFile& projector, std::string& err);
bool ensure_work(ImageEncoder& encoder, const ImagePlan& plan, std::string& err);
// out = the (cols + 1) x rows + 2 rows of L floats of the picture's patch rows.
bool encode(ImageEncoder& encoder, const std::vector<float>& patch_rows, const ImagePlan& plan,
            std::vector<float>& out, std::string& err);

}  // namespace trevik::models::deepseek41
