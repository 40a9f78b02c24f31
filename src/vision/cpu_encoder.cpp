/*
 * Binds the weights of an opened projector file to plain pointers and runs the vision transformer
 * and its merger over patch rows on the CPU. Loading picks one of two layouts, checks tensor types
 * and sizes against fixed constants, and stores the projector pointer last, so a null pointer
 * means unbound. Encoding validates the picture size, then embeds the patches, adds positions,
 * passes them through the blocks and merges each four patches into one output row. It changes no
 * member and keeps its working buffers local. The class-token layout can be bound here, but encode
 * refuses it.
 */
#include "vision/cpu_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "platform/cpu_topology.h"
#include "vision/cpu_matmul.h"

namespace trevik::vision {

namespace {

// Sizes of the merger layout. They depend on each other: 16 heads of 72 values make 1152, the 36
// rotary pairs are half a head, and 768 patch values are 3 planes of 16 x 16.
constexpr int kHidden = 1152;
constexpr int kHeads = 16;
constexpr int kHeadWidth = 72;
constexpr int kFfn = 4304;
constexpr int kMerged = 4 * kHidden;
constexpr int kPatchValues = 768;
constexpr int kRotaryPairs = 36;

// The class-token layout shares kHeads, so a head there is 1024 / 16 = 64 values wide. Its patch
// is 3 planes of 20 x 20, which gives 1200.
constexpr int kClassHidden = 1024;
constexpr int kClassFfn = 4096;
constexpr int kClassPatchValues = 1200;

// Gives a view of the tensor's own bytes without converting them, so the type must have been
// checked by Lookups::get first, and t must not be null.
const float* f32(const pack::TensorInfo* t) {
  return static_cast<const float*>(tensor_data(*t));
}
const uint16_t* bf16(const pack::TensorInfo* t) {
  return static_cast<const uint16_t*>(tensor_data(*t));
}

// Looks every name up and keeps the last failing lookup's message.
struct Lookups {
  const ProjectorFile& file;
  std::string error;
  bool ok = true;
  // A failure does not stop later lookups, so a caller can make a run of them and test ok once.
  // Until that test passes, a returned pointer may be null and must not be dereferenced.
  const pack::TensorInfo* get(const std::string& name, uint32_t type, uint64_t count) {
    std::string e;
    const pack::TensorInfo* t = file.tensor(name, type, count, e);
    if (t == nullptr) {
      ok = false;
      error = e;
    }
    return t;
  }
};

}  // namespace

// Returns the members set by a load to their defaults, except threads. Pointers into the projector
// and into the owned vectors go together, so no layer is left pointing at freed storage.
void CpuEncoder::unbind() {
  projector = nullptr;
  layers.clear();
  patch_one.clear();
  patch_two.clear();
  patch_bias = position_table = norm_weight = norm_bias = merger_bias_0 = merger_bias_2 = nullptr;
  grid = 48;
  class_layout = false;
  class_vector.clear();
  owned_qkv_weights.clear();
  owned_qkv_biases.clear();
  merger_weight_0 = merger_weight_2 = nullptr;
}

bool CpuEncoder::load(const ProjectorFile& file, int thread_count, std::string& error) {
  // Dropping the old binding first means a failed load cannot leave the previous projector in use.
  // It also lets the early returns below skip unbind, because nothing has been bound by then.
  unbind();
  threads =
      thread_count >= 1 ? thread_count : static_cast<int>(platform::usable_processor_count());
  try {
    // The layout is chosen before the hyper-parameters are checked, since the two layouts expect
    // different values.
    if (file.find("v.class_embd") != nullptr) return load_class_layout(file, error);

    // encode_rows uses compile-time sizes, so a projector with other dimensions has to be refused
    // here. Requiring positive counts also keeps the later casts to unsigned types from producing
    // huge sizes.
    if (file.embedding_length != kHidden || file.head_count != kHeads || file.patch_size != 16 ||
        file.feed_forward_length != kFfn || file.spatial_merge_size != 2 || file.block_count <= 0 ||
        file.projection_dim <= 0) {
      error = "unexpected projector hyper-parameters";
      return false;
    }
    // Widened to 64 bits so that the element count D * kMerged is not computed in int.
    const uint64_t D = static_cast<uint64_t>(file.projection_dim);
    Lookups l{file, {}};
    const auto* w0 = l.get("v.patch_embd.weight", kTypeF32, uint64_t{kHidden} * kPatchValues);
    const auto* w1 = l.get("v.patch_embd.weight.1", kTypeF32, uint64_t{kHidden} * kPatchValues);
    const auto* bias = l.get("v.patch_embd.bias", kTypeF32, kHidden);
    const auto* pos = l.get("v.position_embd.weight", kTypeF32, uint64_t{48} * 48 * kHidden);
    const auto* post_w = l.get("v.post_ln.weight", kTypeF32, kHidden);
    const auto* post_b = l.get("v.post_ln.bias", kTypeF32, kHidden);
    const auto* mb0 = l.get("mm.0.bias", kTypeF32, kMerged);
    const auto* mb2 = l.get("mm.2.bias", kTypeF32, D);
    const auto* mw0 = l.get("mm.0.weight", kTypeBF16, uint64_t{kMerged} * kMerged);
    const auto* mw2 = l.get("mm.2.weight", kTypeBF16, D * kMerged);
    if (!l.ok) {
      error = l.error;
      return false;
    }
    const float* a = f32(w0);
    const float* b = f32(w1);
    const size_t n = size_t{kHidden} * kPatchValues;
    patch_one.resize(n);
    // A single picture supplies one set of 768 values for both kernels. As a·x + b·x equals (a +
    // b)·x, adding the kernels once here saves a second product for each patch.
    for (size_t i = 0; i < n; ++i) patch_one[i] = b[i] + a[i];
    patch_two.resize(n * 2);
    for (size_t row = 0; row < kHidden; ++row)
      for (size_t c = 0; c < 3; ++c) {
        // Interleaves the two kernels plane by plane to match rows of 1536 values. For plane c =
        // 1, values 256 to 511 of the first kernel land at 512 to 767 of the row, and those of the
        // second at 768 to 1023.
        std::copy_n(a + row * kPatchValues + c * 256, 256, patch_two.data() + row * 1536 + c * 512);
        std::copy_n(b + row * kPatchValues + c * 256, 256, patch_two.data() + row * 1536 + c * 512 + 256);
      }
    patch_bias = f32(bias);
    position_table = f32(pos);
    norm_weight = f32(post_w);
    norm_bias = f32(post_b);
    merger_bias_0 = f32(mb0);
    merger_bias_2 = f32(mb2);
    merger_weight_0 = bf16(mw0);
    merger_weight_2 = bf16(mw2);
    grid = 48;

    layers.resize(static_cast<size_t>(file.block_count));
    for (int blk = 0; blk < file.block_count; ++blk) {
      const std::string p = "v.blk." + std::to_string(blk) + ".";
      // Fresh lookups for each block, so the pointers are tested before this block's fields are
      // filled.
      Lookups bl{file, {}};
      CpuLayer& L = layers[blk];
      const auto* ln1w = bl.get(p + "ln1.weight", kTypeF32, kHidden);
      const auto* ln1b = bl.get(p + "ln1.bias", kTypeF32, kHidden);
      const auto* ln2w = bl.get(p + "ln2.weight", kTypeF32, kHidden);
      const auto* ln2b = bl.get(p + "ln2.bias", kTypeF32, kHidden);
      const auto* qkvb = bl.get(p + "attn_qkv.bias", kTypeF32, 3 * kHidden);
      const auto* outb = bl.get(p + "attn_out.bias", kTypeF32, kHidden);
      const auto* upb = bl.get(p + "ffn_up.bias", kTypeF32, kFfn);
      const auto* downb = bl.get(p + "ffn_down.bias", kTypeF32, kHidden);
      const auto* qkvw = bl.get(p + "attn_qkv.weight", kTypeBF16, uint64_t{3 * kHidden} * kHidden);
      const auto* outw = bl.get(p + "attn_out.weight", kTypeBF16, uint64_t{kHidden} * kHidden);
      const auto* upw = bl.get(p + "ffn_up.weight", kTypeBF16, uint64_t{kFfn} * kHidden);
      const auto* downw = bl.get(p + "ffn_down.weight", kTypeBF16, uint64_t{kHidden} * kFfn);
      if (!bl.ok) {
        error = bl.error;
        // Earlier blocks and the shared weights are already bound at this point, so they have to
        // be dropped.
        unbind();
        return false;
      }
      L.ln1_weight = f32(ln1w);
      L.ln1_bias = f32(ln1b);
      L.ln2_weight = f32(ln2w);
      L.ln2_bias = f32(ln2b);
      L.qkv_bias = f32(qkvb);
      L.out_bias = f32(outb);
      L.up_bias = f32(upb);
      L.down_bias = f32(downb);
      L.qkv_weight = bf16(qkvw);
      L.out_weight = bf16(outw);
      L.up_weight = bf16(upw);
      L.down_weight = bf16(downw);
    }
    // Set last, because encode takes a non-null projector as proof that the other members are
    // ready.
    projector = &file;
    return true;
  } catch (const std::bad_alloc&) {
    // The resizes above can throw halfway through, so the partial binding is cleared before the
    // error is reported.
    unbind();
    error = "out of memory";
    return false;
  }
}

// Also callable directly, so it unbinds for itself; threads then keeps its earlier value. It fills
// the same members as the merger layout where it can, but joins the separate query, key and value
// matrices into owned buffers.
bool CpuEncoder::load_class_layout(const ProjectorFile& file, std::string& error) {
  unbind();
  if (file.embedding_length != kClassHidden || file.head_count != kHeads || file.patch_size != 20 ||
      file.feed_forward_length != kClassFfn || file.spatial_merge_size != 2 || file.block_count <= 0 ||
      file.projection_dim <= 0) {
    error = "unexpected projector hyper-parameters";
    return false;
  }
  try {
    class_layout = true;
    // The grid size is not fixed in this layout, so the shape is read before the count can be
    // checked. A missing table or a wrong width leaves n at 0, which the grid test below rejects.
    const pack::TensorInfo* table = file.find("v.position_embd.weight");
    uint64_t n = 0;
    if (table != nullptr && table->shape.size() == 2 && table->shape[0] == kClassHidden) n = table->shape[1];
    // Rounds the root and then squares it back to prove that n is a perfect square. With n = 1024,
    // g is 32 and passes; with n = 1000, g is also 32, but 1024 differs from 1000 and the load
    // fails.
    const int g = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
    if (g < 2 || static_cast<uint64_t>(g) * static_cast<uint64_t>(g) != n) {
      error = "the position table of the projector is not a square grid";
      unbind();
      return false;
    }
    const uint64_t D = static_cast<uint64_t>(file.projection_dim);
    Lookups l{file, {}};
    const auto* patch = l.get("v.patch_embd.weight", kTypeF32, uint64_t{kClassHidden} * kClassPatchValues);
    const auto* pos = l.get("v.position_embd.weight", kTypeF32, uint64_t{kClassHidden} * n);
    const auto* cls = l.get("v.class_embd", kTypeF32, kClassHidden);
    const auto* cls_pos = l.get("v.class_position_embd.weight", kTypeF32, kClassHidden);
    const auto* pre_w = l.get("v.pre_ln.weight", kTypeF32, kClassHidden);
    const auto* pre_b = l.get("v.pre_ln.bias", kTypeF32, kClassHidden);
    const auto* mw1 = l.get("mm.1.weight", kTypeBF16, uint64_t{kClassFfn} * kClassFfn);
    const auto* mw2 = l.get("mm.2.weight", kTypeBF16, D * kClassFfn);
    if (!l.ok) {
      error = l.error;
      unbind();
      return false;
    }
    grid = g;
    patch_one.assign(f32(patch), f32(patch) + size_t{kClassHidden} * kClassPatchValues);
    class_vector.resize(kClassHidden);
    // The class token has one fixed position, so its embedding and position vector are added once
    // at load time.
    for (int i = 0; i < kClassHidden; ++i) class_vector[i] = f32(cls)[i] + f32(cls_pos)[i];
    position_table = f32(pos);
    // In this layout the shared norm pointers hold the norm named pre_ln, while the other layout
    // stores post_ln in them.
    norm_weight = f32(pre_w);
    norm_bias = f32(pre_b);
    // The merger fields hold mm.1 and mm.2 here, and the merger bias pointers stay null.
    merger_weight_0 = bf16(mw1);
    merger_weight_2 = bf16(mw2);

    const size_t blocks = static_cast<size_t>(file.block_count);
    layers.resize(blocks);
    owned_qkv_weights.resize(blocks);
    owned_qkv_biases.resize(blocks);
    const uint64_t square = uint64_t{kClassHidden} * kClassHidden;
    for (size_t blk = 0; blk < blocks; ++blk) {
      const std::string p = "v.blk." + std::to_string(blk) + ".";
      CpuLayer& L = layers[blk];
      Lookups bl{file, {}};
      const auto* ln1w = bl.get(p + "ln1.weight", kTypeF32, kClassHidden);
      const auto* ln1b = bl.get(p + "ln1.bias", kTypeF32, kClassHidden);
      const auto* ln2w = bl.get(p + "ln2.weight", kTypeF32, kClassHidden);
      const auto* ln2b = bl.get(p + "ln2.bias", kTypeF32, kClassHidden);
      const auto* ls1 = bl.get(p + "ls1.weight", kTypeF32, kClassHidden);
      const auto* ls2 = bl.get(p + "ls2.weight", kTypeF32, kClassHidden);
      if (!bl.ok) {
        error = bl.error;
        unbind();
        return false;
      }
      std::vector<uint16_t>& qkv_w = owned_qkv_weights[blk];
      std::vector<float>& qkv_b = owned_qkv_biases[blk];
      // Each layer will point into these buffers, so they must not be resized or released while
      // the layers are in use.
      qkv_w.resize(3 * square);
      qkv_b.resize(3 * kClassHidden);
      // This order is the one attend_all reads: queries, then keys, then values. Since a matrix
      // has one row per output, placing the three matrices one after another yields a single
      // matrix with 3 * 1024 outputs.
      const char* parts[3] = {"attn_q", "attn_k", "attn_v"};
      for (int q = 0; q < 3; ++q) {
        const auto* w = bl.get(p + parts[q] + ".weight", kTypeBF16, square);
        const auto* b = bl.get(p + parts[q] + ".bias", kTypeF32, kClassHidden);
        // Tested inside the loop because the copies below read through both pointers at once.
        if (!bl.ok) {
          error = bl.error;
          unbind();
          return false;
        }
        std::copy_n(bf16(w), square, qkv_w.data() + q * square);
        std::copy_n(f32(b), kClassHidden, qkv_b.data() + q * kClassHidden);
      }
      const auto* outw = bl.get(p + "attn_out.weight", kTypeBF16, square);
      const auto* outb = bl.get(p + "attn_out.bias", kTypeF32, kClassHidden);
      const auto* upw = bl.get(p + "ffn_up.weight", kTypeBF16, uint64_t{kClassFfn} * kClassHidden);
      const auto* upb = bl.get(p + "ffn_up.bias", kTypeF32, kClassFfn);
      const auto* downw = bl.get(p + "ffn_down.weight", kTypeBF16, uint64_t{kClassHidden} * kClassFfn);
      const auto* downb = bl.get(p + "ffn_down.bias", kTypeF32, kClassHidden);
      if (!bl.ok) {
        error = bl.error;
        unbind();
        return false;
      }
      L.ln1_weight = f32(ln1w);
      L.ln1_bias = f32(ln1b);
      L.ln2_weight = f32(ln2w);
      L.ln2_bias = f32(ln2b);
      L.layer_scale_1 = f32(ls1);
      L.layer_scale_2 = f32(ls2);
      L.qkv_weight = qkv_w.data();
      L.qkv_bias = qkv_b.data();
      L.out_weight = bf16(outw);
      L.out_bias = f32(outb);
      L.up_weight = bf16(upw);
      L.up_bias = f32(upb);
      L.down_weight = bf16(downw);
      L.down_bias = f32(downb);
    }
    projector = &file;
    return true;
  } catch (const std::bad_alloc&) {
    unbind();
    error = "out of memory";
    return false;
  }
}

// Rows are independent, so threads split them without sharing output. For a row of 1 and 3 the
// mean is 2 and the variance 1 (divided by the width, not the width less one), giving about -1 and
// 1 before weight and bias. A positive eps keeps the division finite for a constant row, whose
// result is then just the bias.
void layer_norm(const float* in, const float* weight, const float* bias, float* out, int rows, int width,
                float eps, int threads) {
  parallel_for(threads, rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* x = in + r * width;
      float* y = out + r * width;
      double sum = 0.0;
      for (int i = 0; i < width; ++i) sum += x[i];
      const float mean = static_cast<float>(sum / width);
      double squares = 0.0;
      for (int i = 0; i < width; ++i) {
        const float d = x[i] - mean;
        squares += static_cast<double>(d) * static_cast<double>(d);
      }
      const float variance = static_cast<float>(squares / width);
      const float inv = 1.0f / std::sqrt(variance + eps);
      for (int i = 0; i < width; ++i) y[i] = ((x[i] - mean) * inv) * weight[i] + bias[i];
    }
  });
}

// Works in two passes: it regroups keys and values by head, then handles each head in blocks of up
// to 64 queries. The width must be a multiple of heads. The caller passes keys and values_t in so
// that their storage is reused from block to block.
void attend_all(const float* qkv, int tokens, int width, int heads, float scale, std::vector<float>& keys,
                std::vector<float>& values_t, float* out, int threads) {
  const int d = width / heads;
  const int64_t stride = 3 * static_cast<int64_t>(width);
  keys.resize(static_cast<size_t>(tokens) * width);
  values_t.resize(static_cast<size_t>(tokens) * width);
  // Head e writes just its own tokens * d stretch of each buffer, so heads can run in parallel
  // without locks.
  parallel_for(threads, heads, [&](int64_t e0, int64_t e1) {
    for (int64_t e = e0; e < e1; ++e)
      for (int j = 0; j < tokens; ++j) {
        const float* k = qkv + j * stride + width + e * d;
        const float* v = qkv + j * stride + 2 * width + e * d;
        std::copy_n(k, d, keys.data() + (e * tokens + j) * d);
        // Values are stored transposed, one row per head dimension, because matmul_f32 takes dot
        // products with rows of its second operand. The weighted sum over tokens then becomes an
        // ordinary product.
        for (int i = 0; i < d; ++i) values_t[(e * d + i) * static_cast<int64_t>(tokens) + j] = v[i];
      }
  });
  const int64_t blocks = (tokens + 63) / 64;
  parallel_for(threads, heads * blocks, [&](int64_t t0, int64_t t1) {
    for (int64_t task = t0; task < t1; ++task) {
      // A task number encodes both head and query block. With 100 tokens there are 2 blocks, so
      // task 3 is head 1 with queries 64 to 99 and nq = 36. Blocks also bound the score buffer to
      // 64 rows of tokens.
      const int64_t e = task / blocks;
      const int64_t q0 = 64 * (task % blocks);
      const int64_t nq = std::min<int64_t>(64, tokens - q0);
      std::vector<float> queries(static_cast<size_t>(nq * d)), scores(static_cast<size_t>(nq * tokens)),
          head(static_cast<size_t>(nq * d));
      for (int64_t i = 0; i < nq; ++i)
        std::copy_n(qkv + (q0 + i) * stride + e * d, d, queries.data() + i * d);
      // Uses one thread, as the tasks themselves are already spread over the threads.
      matmul_f32(queries.data(), keys.data() + e * tokens * d, scores.data(), nq, tokens, d, 1);
      for (int64_t i = 0; i < nq; ++i) {
        float* s = scores.data() + i * tokens;
        float top = -std::numeric_limits<float>::infinity();
        for (int j = 0; j < tokens; ++j) {
          s[j] *= scale;
          top = std::max(top, s[j]);
        }
        float sum = 0.0f;
        for (int j = 0; j < tokens; ++j) {
          // Subtracting the row's largest score makes the largest exponent 0. For finite scores
          // exp then cannot overflow and the sum is at least about 1, so the division below is
          // well defined.
          s[j] = std::exp(s[j] - top);
          sum += s[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < tokens; ++j) s[j] *= inv;
      }
      matmul_f32(scores.data(), values_t.data() + e * d * static_cast<int64_t>(tokens), head.data(), nq, d,
                 tokens, 1);
      for (int64_t i = 0; i < nq; ++i) std::copy_n(head.data() + i * d, d, out + (q0 + i) * width + e * d);
    }
  });
}

// Checks everything encode_rows relies on, then works into a local result that is swapped in at
// the end, which is how a failure leaves out untouched.
bool CpuEncoder::encode(const std::vector<float>& rows, PackedSize size, std::vector<float>& out,
                        const EncoderTap& tap) const {
  if (projector == nullptr || class_layout) return false;
  const int32_t width = packed_width(size), height = packed_height(size);
  // A multiple of 32 pixels is an even number of 16-pixel patches each way, so the patches divide
  // into whole 2 x 2 merge groups.
  if (width < 1 || height < 1 || width % 32 != 0 || height % 32 != 0) return false;
  const int64_t cols = width / 16, prow = height / 16;
  const int64_t patches = cols * prow;
  // encode_rows counts patches in int.
  if (patches > std::numeric_limits<int32_t>::max()) return false;
  int64_t row_width = 0;
  // The number of values tells pictures from frame pairs. A size of 64 x 32 has 4 x 2 = 8 patches,
  // so 6144 values mean rows of 768 and 12288 mean rows of 1536.
  if (rows.size() == static_cast<size_t>(patches) * 768)
    row_width = 768;
  else if (rows.size() == static_cast<size_t>(patches) * 1536)
    row_width = 1536;
  else
    return false;
  try {
    std::vector<float> result;
    if (!encode_rows(rows, static_cast<int32_t>(cols), static_cast<int32_t>(prow), row_width, result, tap))
      return false;
    out.swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {  // a worker thread that could not start
    return false;
  }
}

// Relies on the checks in encode. Patch rows must follow the order given by merge_group_patch,
// because positions are derived from it and the merger joins four neighbouring rows.
bool CpuEncoder::encode_rows(const std::vector<float>& rows, int32_t cols, int32_t prow, int64_t row_width,
                             std::vector<float>& out, const EncoderTap& tap) const {
  const int T = threads;
  const int P = cols * prow;
  const int tokens_out = P / 4;
  const int D = projector->projection_dim;
  const float eps = projector->layer_norm_epsilon;
  const size_t ph = static_cast<size_t>(P) * kHidden;
  // The pointer handed to the tap refers to a working buffer that later steps overwrite, so a tap
  // has to copy what it wants to keep.
  auto emit = [&](const std::string& name, const float* p, size_t n) {
    if (tap) tap(name, p, n);
  };

  std::vector<float> res(ph), nrm(ph), att(ph), u(ph), qkv(ph * 3), t(static_cast<size_t>(P) * kFfn);
  std::vector<float> keys, values_t, cosv(static_cast<size_t>(P) * kRotaryPairs), sinv(cosv.size());

  // 1. Patch embedding.
  matmul_f32(rows.data(), row_width == 768 ? patch_one.data() : patch_two.data(), res.data(), P, kHidden,
             row_width, T);

  // 2. Bilinear position and bias.
  auto step = [&](int count) {
    // Maps the first and last patch onto the first and last table entries. With 4 columns and a
    // grid of 48 the step is 3/47, so patch 3 lands on 47 and patch 1 on about 15.67. A single
    // patch would give a step of 0, hence the other formula.
    if (count <= 1 || grid <= 1) return static_cast<float>(count) / static_cast<float>(grid);
    return static_cast<float>(count - 1) / static_cast<float>(grid - 1);
  };
  const float step_x = step(cols), step_y = step(prow);
  auto axis = [&](int p, float stepv, int& lo, int& hi, float& frac) {
    const float s = static_cast<float>(p) / stepv;
    const float f = std::floor(s);
    // At the far edge the upper neighbour would be 48, one past the table, so both indices are
    // held at 47. This also absorbs rounding in the division.
    lo = std::clamp(static_cast<int>(f), 0, grid - 1);
    hi = std::clamp(static_cast<int>(f) + 1, 0, grid - 1);
    frac = std::clamp(s - static_cast<float>(lo), 0.0f, 1.0f);
  };
  parallel_for(T, P, [&](int64_t n0, int64_t n1) {
    for (int64_t n = n0; n < n1; ++n) {
      int32_t px, py;
      merge_group_patch(n, cols, 2, px, py);
      int x0, x1, y0, y1;
      float fx, fy;
      axis(px, step_x, x0, x1, fx);
      axis(py, step_y, y0, y1, fy);
      const float* p00 = position_table + (static_cast<size_t>(y0) * grid + x0) * kHidden;
      const float* p01 = position_table + (static_cast<size_t>(y0) * grid + x1) * kHidden;
      const float* p10 = position_table + (static_cast<size_t>(y1) * grid + x0) * kHidden;
      const float* p11 = position_table + (static_cast<size_t>(y1) * grid + x1) * kHidden;
      float* r = res.data() + n * kHidden;
      for (int k = 0; k < kHidden; ++k) {
        // The four corner weights add up to 1. Floating-point sums depend on grouping, so
        // reordering these terms can change the low bits of the result.
        const float pos = ((p00[k] * (1 - fx)) * (1 - fy) + (p01[k] * fx) * (1 - fy)) +
                          (p10[k] * (1 - fx)) * fy + (p11[k] * fx) * fy;
        r[k] = (pos + patch_bias[k]) + r[k];
      }
    }
  });
  emit("embed", res.data(), ph);

  // 3. Rotary tables.
  const float ratio = std::pow(10000.0f, -1.0f / 18.0f);
  for (int n = 0; n < P; ++n) {
    int32_t px, py;
    merge_group_patch(n, cols, 2, px, py);
    float theta = static_cast<float>(py);
    for (int j = 0; j < kRotaryPairs; ++j) {
      // The first 18 pairs turn with the row and the last 18 restart from the column. For py = 3,
      // pair 0 has angle 3 and pair 1 about 1.8.
      if (j == 18) theta = static_cast<float>(px);
      cosv[n * kRotaryPairs + j] = std::cos(theta);
      sinv[n * kRotaryPairs + j] = std::sin(theta);
      theta *= ratio;
    }
  }

  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadWidth));
  // Each block normalises, attends and adds the result to res, then normalises again, runs the
  // feed-forward layers and adds that too. The buffers are overwritten on each pass; res alone
  // carries state to the next block.
  for (size_t b = 0; b < layers.size(); ++b) {
    const CpuLayer& L = layers[b];
    const std::string id = std::to_string(b);
    layer_norm(res.data(), L.ln1_weight, L.ln1_bias, nrm.data(), P, kHidden, eps, T);
    matmul_bf16(nrm.data(), L.qkv_weight, qkv.data(), P, 3 * kHidden, kHidden, T);
    parallel_for(T, P, [&](int64_t n0, int64_t n1) {
      for (int64_t n = n0; n < n1; ++n) {
        float* x = qkv.data() + n * 3 * kHidden;
        // The bias has to be added before the rotation, which mixes pairs of these values.
        for (int i = 0; i < 3 * kHidden; ++i) x[i] = L.qkv_bias[i] + x[i];
        const float* c = cosv.data() + n * kRotaryPairs;
        const float* s = sinv.data() + n * kRotaryPairs;
        for (int e = 0; e < kHeads; ++e)
          for (int part = 0; part < 2; ++part) {
            // Parts 0 and 1 are queries and keys; values, the third part, are not rotated.
            float* h = x + part * kHidden + e * kHeadWidth;
            for (int i = 0; i < kRotaryPairs; ++i) {
              // Both halves of the pair are read first because h[i] is overwritten before the
              // second result is computed.
              const float a = h[i], bb = h[i + kRotaryPairs];
              h[i] = a * c[i] - bb * s[i];
              h[i + kRotaryPairs] = bb * c[i] + a * s[i];
            }
          }
      }
    });
    attend_all(qkv.data(), P, kHidden, kHeads, scale, keys, values_t, att.data(), T);
    matmul_bf16(att.data(), L.out_weight, u.data(), P, kHidden, kHidden, T);
    parallel_for(T, P, [&](int64_t n0, int64_t n1) {
      for (int64_t i = n0 * kHidden; i < n1 * kHidden; ++i)
        res[i] = (L.out_bias[i % kHidden] + u[i]) + res[i];
    });
    emit("ffn_inp." + id, res.data(), ph);
    layer_norm(res.data(), L.ln2_weight, L.ln2_bias, nrm.data(), P, kHidden, eps, T);
    matmul_bf16(nrm.data(), L.up_weight, t.data(), P, kFfn, kHidden, T);
    // Bias and activation run as separate passes so that the tap can see the values between them.
    parallel_for(T, P, [&](int64_t n0, int64_t n1) {
      for (int64_t i = n0 * kFfn; i < n1 * kFfn; ++i) t[i] = L.up_bias[i % kFfn] + t[i];
    });
    emit("ffn_up_b." + id, t.data(), t.size());
    parallel_for(T, P, [&](int64_t n0, int64_t n1) {
      for (int64_t i = n0 * kFfn; i < n1 * kFfn; ++i) t[i] = gelu_tanh(t[i]);
    });
    emit("ffn_gelu." + id, t.data(), t.size());
    matmul_bf16(t.data(), L.down_weight, u.data(), P, kHidden, kFfn, T);
    emit("ffn_down." + id, u.data(), ph);
    parallel_for(T, P, [&](int64_t n0, int64_t n1) {
      for (int64_t i = n0 * kHidden; i < n1 * kHidden; ++i)
        res[i] = (L.down_bias[i % kHidden] + u[i]) + res[i];
    });
    emit("layer_out." + id, res.data(), ph);
  }

  layer_norm(res.data(), norm_weight, norm_bias, nrm.data(), P, kHidden, eps, T);
  emit("post_ln", nrm.data(), ph);

  std::vector<float> m(static_cast<size_t>(tokens_out) * kMerged);
  // Reads the same buffer as a quarter as many rows of four times the width, with no copy. Eight
  // patches of 1152 values become two rows of 4608, each one merge group.
  matmul_bf16(nrm.data(), merger_weight_0, m.data(), tokens_out, kMerged, kMerged, T);
  parallel_for(T, tokens_out, [&](int64_t r0, int64_t r1) {
    for (int64_t i = r0 * kMerged; i < r1 * kMerged; ++i) m[i] = gelu_tanh(merger_bias_0[i % kMerged] + m[i]);
  });
  out.resize(static_cast<size_t>(tokens_out) * D);
  matmul_bf16(m.data(), merger_weight_2, out.data(), tokens_out, D, kMerged, T);
  // The final bias is added with no activation after it, unlike the first merger layer.
  for (int r = 0; r < tokens_out; ++r)
    for (int k = 0; k < D; ++k) out[static_cast<size_t>(r) * D + k] += merger_bias_2[k];
  emit("out", out.data(), out.size());
  return true;
}

}  // namespace trevik::vision
