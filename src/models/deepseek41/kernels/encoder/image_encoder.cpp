/*
 * Uploads the projector's tensors to the GPU and turns patch rows into embedding rows, alternating
 * cuBLAS products with the element-wise kernels. load_weights has to succeed before encode: it
 * borrows the cuBLAS handle from the box, which must outlive the encoder's use of it, and fills
 * the weight pointers. encode then grows the work buffers through ensure_work, runs the blocks,
 * the merge and the projector in order, and copies the result to the host. One encoder's work
 * buffers serve each of its encodes, so two encodes on it must not overlap.
 */
#include "models/deepseek41/kernels/encoder/image_encoder.h"

#include <algorithm>

#include "dense/cuda_copy.h"
#include "models/deepseek41/kernels/encoder_kernels.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr uint32_t kF32 = 0, kBF16 = 30;

// Y (rows x out, row-major, leading dimension ldy) = X (rows x in, ldx) x W^T (W out x in, ldw).
bool product(cublasHandle_t h, const void* w, cudaDataType wt, int ldw, const void* x, cudaDataType xt, int ldx,
             float* y, int ldy, int rows, int in, int out) {
  const float one = 1.0f, zero = 0.0f;
  // cuBLAS is column-major, so a row-major rows x in matrix reads as in x rows. The transposed W
  // (out x in) times that gives out x rows, which is Y in row-major order. With beta zero the old
  // contents of y are not read.
  return cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, out, rows, in, &one, w, wt, ldw, x, xt, ldx, &zero, y, CUDA_R_32F,
                      ldy, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT) == CUBLAS_STATUS_SUCCESS;
}

// Copies one tensor to the device and sets dst only on success. A failed allocation or copy writes
// no message here; load_weights supplies one when err is still empty.
bool upload(ImageEncoder& e, const vision::ProjectorFile& p, const std::string& name, uint32_t type, uint64_t count,
            const void*& dst, std::string& err) {
  const pack::TensorInfo* t = p.tensor(name, type, count, err);
  if (!t) return false;
  const uint64_t bytes = count * (type == kF32 ? 4 : 2);
  void* d = nullptr;
  if (cudaMalloc(&d, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  // Recorded before the copy, so destroy_image_encoder frees the allocation even if the copy
  // fails.
  e.weight_allocs.push_back(d);
  if (dense::cuda_copy(d, vision::tensor_data(*t), bytes, cudaMemcpyHostToDevice) != cudaSuccess) return false;
  dst = d;
  return true;
}

template <class T>
bool upload_as(ImageEncoder& e, const vision::ProjectorFile& p, const std::string& name, uint32_t type, uint64_t count,
               const T*& dst, std::string& err) {
  const void* d = nullptr;
  if (!upload(e, p, name, type, count, d, err)) return false;
  dst = static_cast<const T*>(d);
  return true;
}

void free_work(ImageEncoder& e) {
  for (void* p : e.work_allocs) cudaFree(p);
  e.work_allocs.clear();
}

}  // namespace

void ProductHandleBoxDeleter::operator()(ProductHandleBox* b) const {
  if (!b) return;
  if (b->handle) cublasDestroy(b->handle);
  delete b;
}

ProductHandleBoxOwner make_handle_box() { return ProductHandleBoxOwner(new ProductHandleBox()); }
void free_handle_box(ProductHandleBoxOwner& box) { box.reset(); }

bool create_product_handle(ProductHandleBox& box, std::string& err) {
  if (box.handle) return true;
  cublasHandle_t h = nullptr;
  if (cublasCreate(&h) != CUBLAS_STATUS_SUCCESS) {
    err = "cannot create the product handle";
    return false;
  }
  void* scratch = nullptr;
  // Three 64 x 64 float matrices of 16,384 bytes each: weights at 0, input at 16,384, output at
  // 32,768. The BF16 run uses half of each of the first two.
  bool ok = cudaMalloc(&scratch, 49152) == cudaSuccess && cudaMemset(scratch, 0, 49152) == cudaSuccess;
  if (ok) {
    auto* base = static_cast<uint8_t*>(scratch);
    float* c = reinterpret_cast<float*>(base + 32768);
    ok = product(h, base, CUDA_R_32F, 64, base + 16384, CUDA_R_32F, 64, c, 64, 64, 64, 64) &&
         product(h, base, CUDA_R_16BF, 64, base + 16384, CUDA_R_16BF, 64, c, 64, 64, 64, 64) &&
         cudaDeviceSynchronize() == cudaSuccess;
  }
  if (scratch) cudaFree(scratch);
  if (!ok) {
    cudaGetLastError();
    cublasDestroy(h);
    err = "cannot run the first products of the image encoder";
    return false;
  }
  // Stored only after both products have run, so a failed call leaves the box empty and a later
  // call starts afresh.
  box.handle = h;
  return true;
}

ImageEncoderOwner make_encoder() { return ImageEncoderOwner(new ImageEncoder()); }

// Frees work and weight memory but not the cuBLAS handle, which belongs to the box.
void destroy_image_encoder(ImageEncoder* e) {
  if (!e) return;
  free_work(*e);
  for (void* p : e->weight_allocs) cudaFree(p);
  delete e;
}

bool load_weights(ImageEncoder& e, const vision::ProjectorFile& projector, ProductHandleBox& box, std::string& err) {
  if (!create_product_handle(box, err)) return false;
  e.handle = box.handle;
  if (load_tensors(e, projector, err)) return true;
  if (err.empty()) err = "cannot upload the projector weights";
  return false;
}

bool load_tensors(ImageEncoder& e, const vision::ProjectorFile& p, std::string& err) {
  // The kernels and the tensor sizes below are fixed to these values; a merge of 3, for instance,
  // is what makes kMergedValues 9 x 1,024. Only the block count and the output width L vary by
  // file.
  if (p.embedding_length != kVisionWidth || p.head_count != 16 || p.feed_forward_length != kVisionFfn ||
      p.patch_size != kImagePatch || p.spatial_merge_size != 3 || p.block_count <= 0) {
    err = "unexpected projector hyper-parameters";
    return false;
  }
  e.layers = p.block_count;
  e.width = p.projection_dim;
  e.eps = p.layer_norm_epsilon > 0.0f ? p.layer_norm_epsilon : 1e-6f;
  const uint64_t L = static_cast<uint64_t>(e.width);
  // Counts are outputs x inputs: 602,112 is 1,024 x 588. In the blocks, 3,145,728 is 3,072 x 1,024
  // and 2,883,584 is 2,816 x 1,024.
  if (!upload_as(e, p, "v.patch_embd.weight", kF32, 602112, e.patch_w, err) ||
      !upload_as(e, p, "v.patch_embd.bias", kF32, 1024, e.patch_b, err) ||
      !upload_as(e, p, "v.post_ln.weight", kF32, 1024, e.post_ln, err) ||
      !upload_as(e, p, "mm.1.weight", kBF16, L * kMergedValues, e.mm1_w, err) ||
      !upload_as(e, p, "mm.1.bias", kF32, L, e.mm1_b, err) ||
      !upload_as(e, p, "mm.2.weight", kBF16, L * L, e.mm2_w, err) ||
      !upload_as(e, p, "mm.2.bias", kF32, L, e.mm2_b, err) ||
      !upload_as(e, p, "v.token_embd.img_start", kF32, L, e.img_start, err) ||
      !upload_as(e, p, "v.token_embd.img_end", kF32, L, e.img_end, err) ||
      !upload_as(e, p, "v.image_newline", kF32, L, e.img_newline, err))
    return false;
  e.blocks.assign(static_cast<size_t>(e.layers), EncoderBlock{});
  for (int i = 0; i < e.layers; ++i) {
    const std::string pre = "v.blk." + std::to_string(i) + ".";
    EncoderBlock& b = e.blocks[static_cast<size_t>(i)];
    if (!upload_as(e, p, pre + "ln1.weight", kF32, 1024, b.ln1, err) ||
        !upload_as(e, p, pre + "ln2.weight", kF32, 1024, b.ln2, err) ||
        !upload_as(e, p, pre + "attn_qkv.bias", kF32, 3072, b.qkv_b, err) ||
        !upload_as(e, p, pre + "attn_out.bias", kF32, 1024, b.out_b, err) ||
        !upload_as(e, p, pre + "attn_qkv.weight", kBF16, 3145728, b.qkv_w, err) ||
        !upload_as(e, p, pre + "attn_out.weight", kBF16, 1048576, b.out_w, err) ||
        !upload_as(e, p, pre + "ffn_gate.weight", kBF16, 2883584, b.gate_w, err) ||
        !upload_as(e, p, pre + "ffn_up.weight", kBF16, 2883584, b.up_w, err) ||
        !upload_as(e, p, pre + "ffn_down.weight", kBF16, 2883584, b.down_w, err))
      return false;
  }
  return true;
}

bool ensure_work(ImageEncoder& e, const ImagePlan& plan, std::string& err) {
  const int64_t n = static_cast<int64_t>(plan.grid_w) * plan.grid_h, G = static_cast<int64_t>(plan.cols) * plan.rows;
  const int64_t O = image_output_rows(plan), L = e.width;
  // Buffers only grow, and all three capacities must suffice. With a merge of 3, a 30 x 30 grid
  // needs 900 patches, 100 tokens and 112 rows; a later 60 x 10 grid needs 600, 80 and 86 and
  // reuses them.
  if (n <= e.cap_patches && G <= e.cap_tokens && O <= e.cap_rows) return true;
  e.cap_patches = static_cast<int32_t>(std::max<int64_t>(e.cap_patches, n));
  e.cap_tokens = static_cast<int32_t>(std::max<int64_t>(e.cap_tokens, G));
  e.cap_rows = static_cast<int32_t>(std::max<int64_t>(e.cap_rows, O));
  // The old buffers go before the new ones are allocated, so both sets never occupy device memory
  // together.
  free_work(e);
  const int64_t cn = e.cap_patches, cg = e.cap_tokens, co = e.cap_rows;
  bool ok = true;
  auto alloc = [&](auto*& dst, int64_t bytes) {
    void* p = nullptr;
    if (ok && cudaMalloc(&p, static_cast<size_t>(std::max<int64_t>(bytes, 4))) == cudaSuccess) {
      e.work_allocs.push_back(p);
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(p);
    } else {
      ok = false;
    }
  };
  alloc(e.patches, cn * kPatchValues * 4);
  alloc(e.x, cn * 1024 * 4);
  alloc(e.wide, cn * 3072 * 4);
  alloc(e.up, cn * kVisionFfn * 4);
  alloc(e.q, cn * 1024 * 4);
  alloc(e.k, cn * 1024 * 4);
  alloc(e.v, cn * 1024 * 4);
  alloc(e.attn, cn * 1024 * 4);
  // The one quadratic buffer: 4,096 patches take 64 MiB. It holds a single head's scores, and the
  // heads take turns with it.
  alloc(e.scores, cn * cn * 4);
  alloc(e.normed, cn * 1024 * 4);
  alloc(e.act, cn * kVisionFfn * 2);
  alloc(e.proj, cg * L * 4);
  alloc(e.merged, cg * kMergedValues * 2);
  alloc(e.proj_act, cg * L * 2);
  alloc(e.out, co * L * 4);
  if (ok) return true;
  cudaGetLastError();
  free_work(e);
  // The buffer pointers are stale after free_work; zero capacities force the next plan to allocate
  // again.
  e.cap_patches = e.cap_tokens = e.cap_rows = 0;
  // 14,028 is the float count per patch over the linear buffers: 12,620 floats plus 2,816 BF16
  // values, which count as 1,408. The scores add n x n.
  const int64_t mib = (4 * (n * n + 14028 * n) + 6 * L * G + 18432 * G + 4 * L * O) >> 20;
  err = "no device memory for the image encoder's work buffers (" + std::to_string(mib) + " MiB)";
  return false;
}

bool encode(ImageEncoder& e, const std::vector<float>& patch_rows, const ImagePlan& plan, std::vector<float>& out,
            std::string& err) {
  const int n = plan.grid_w * plan.grid_h, G = plan.cols * plan.rows;
  const int64_t O = image_output_rows(plan);
  const int L = e.width;
  if (n <= 0 || patch_rows.size() != static_cast<size_t>(n) * kPatchValues) {
    err = "patch rows do not match the plan";
    return false;
  }
  if (!ensure_work(e, plan, err)) return false;
  if (dense::cuda_copy(e.patches, patch_rows.data(), patch_rows.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
    err = std::string("encode failed: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  // No stream is set on the handle here, so products and kernels share this stream and run in call
  // order. The reuse of buffers below depends on that.
  cudaStream_t st = nullptr;  // the legacy default stream
  const uint64_t nw = static_cast<uint64_t>(n) * kVisionWidth;
  bool ok = product(e.handle, e.patch_w, CUDA_R_32F, kPatchValues, e.patches, CUDA_R_32F, kPatchValues, e.x,
                    kVisionWidth, n, kPatchValues, kVisionWidth);
  encoder_bias_add(e.x, e.patch_b, nw, kVisionWidth, st);
  for (const EncoderBlock& b : e.blocks) {
    encoder_rmsnorm(e.x, b.ln1, e.act, nullptr, e.eps, n, st);
    // The call stands before "&& ok" so that it is issued even after an earlier failure; ok stays
    // false once any product fails.
    ok = product(e.handle, b.qkv_w, CUDA_R_16BF, 1024, e.act, CUDA_R_16BF, 1024, e.wide, 3072, n, 1024, 3072) && ok;
    encoder_qkv(e.wide, b.qkv_b, e.q, e.k, e.v, n, plan.grid_w, st);
    for (int h = 0; h < 16; ++h) {
      // Head h is the 64-value slice at 64 x h of each 1,024-wide row. K takes the place of W, so
      // row i of scores holds patch i's query against every key.
      ok = product(e.handle, e.k + 64 * h, CUDA_R_32F, 1024, e.q + 64 * h, CUDA_R_32F, 1024, e.scores, n, n, 64, n) &&
           ok;
      // 0.125 is 1 / sqrt(64), the usual attention scale for a head of 64 values.
      encoder_softmax(e.scores, n, 0.125f, st);
      const float one = 1.0f, zero = 0.0f;
      // Read column-major, V is 64 x n and column i of scores holds patch i's weights, so each
      // output row is the weighted sum of the value rows. It lands in the head's own slice of
      // attn, leaving the other heads' slices alone.
      ok = cublasGemmEx(e.handle, CUBLAS_OP_N, CUBLAS_OP_N, 64, n, n, &one, e.v + 64 * h, CUDA_R_32F, 1024, e.scores,
                        CUDA_R_32F, n, &zero, e.attn + 64 * h, CUDA_R_32F, 1024, CUBLAS_COMPUTE_32F,
                        CUBLAS_GEMM_DEFAULT) == CUBLAS_STATUS_SUCCESS &&
           ok;
    }
    encoder_to_bf16(e.attn, e.act, nw, st);
    ok = product(e.handle, b.out_w, CUDA_R_16BF, 1024, e.act, CUDA_R_16BF, 1024, e.wide, 1024, n, 1024, 1024) && ok;
    // The attention result must be added to x before the second norm reads x. After this, wide is
    // free to take the gate values.
    encoder_residual(e.x, e.wide, b.out_b, nw, kVisionWidth, st);
    encoder_rmsnorm(e.x, b.ln2, e.act, nullptr, e.eps, n, st);
    ok = product(e.handle, b.gate_w, CUDA_R_16BF, 1024, e.act, CUDA_R_16BF, 1024, e.wide, kVisionFfn, n, 1024,
                 kVisionFfn) &&
         ok;
    ok = product(e.handle, b.up_w, CUDA_R_16BF, 1024, e.act, CUDA_R_16BF, 1024, e.up, kVisionFfn, n, 1024, kVisionFfn) &&
         ok;
    // act is sized for 2,816 values a patch because of this output; its other uses need 1,024.
    encoder_swiglu(e.wide, e.up, e.act, static_cast<uint64_t>(n) * kVisionFfn, st);
    ok = product(e.handle, b.down_w, CUDA_R_16BF, kVisionFfn, e.act, CUDA_R_16BF, kVisionFfn, e.wide, 1024, n,
                 kVisionFfn, 1024) &&
         ok;
    encoder_residual(e.x, e.wide, nullptr, nw, kVisionWidth, st);
    if (!ok) {
      err = "a product failed";
      return false;
    }
  }
  // Float output this time, since encoder_merge reads floats and writes the BF16 input of the
  // projector itself.
  encoder_rmsnorm(e.x, e.post_ln, nullptr, e.normed, e.eps, n, st);
  encoder_merge(e.normed, e.merged, plan.grid_w, plan.grid_h, plan.cols, plan.rows, st);
  ok = product(e.handle, e.mm1_w, CUDA_R_16BF, kMergedValues, e.merged, CUDA_R_16BF, kMergedValues, e.proj, L, G,
               kMergedValues, L) &&
       ok;
  // The activation goes to proj_act, which lets the second product write back into proj without
  // overlapping its input.
  encoder_gelu(e.proj, e.mm1_b, e.proj_act, static_cast<uint64_t>(G) * L, L, st);
  ok = product(e.handle, e.mm2_w, CUDA_R_16BF, L, e.proj_act, CUDA_R_16BF, L, e.proj, L, G, L, L) && ok;
  encoder_bias_add(e.proj, e.mm2_b, static_cast<uint64_t>(G) * L, L, st);
  encoder_assemble(e.proj, e.img_start, e.img_end, e.img_newline, e.out, plan.cols, plan.rows, L, st);
  // out is resized and filled before ok is checked, so its contents count only when encode returns
  // true.
  out.resize(static_cast<size_t>(O) * L);
  const cudaError_t copied = dense::cuda_copy(out.data(), e.out, out.size() * 4, cudaMemcpyDeviceToHost);
  if (!ok) {
    err = "a product failed";
    return false;
  }
  if (copied != cudaSuccess) {
    err = std::string("encode failed: ") + cudaGetErrorString(copied);
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
