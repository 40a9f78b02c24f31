// The matrix products of the dense runtime. The kernel family is chosen from the weight type
// alone at every call: decode-side products of F8_E4M3, NVFP4 planes and Q8 planes go through the
// window GEMM on bf16 rows, every other type through MMQ on q8_1 rows; prompt-side products of
// F8_E4M3 go through the FP8 GEMM, NVFP4 planes through dense FP4, the rest through MMQ. Nothing
// here synchronises or checks errors; the launchers end the process on a failed launch.
#include <algorithm>

#include "dense/model.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "prefill/lowp/fp4_dense.h"
#include "prefill/lowp/fp8_gemm.h"
#include "prefill/mmq/mmq.h"

namespace trevik::dense {

namespace {

namespace mmq = prefill::mmq;
namespace wg = kernels::wgemm;

// Runs one MMQ product through the model's context (the context stays the model's).
void run_mmq(void* context, const mmq::MmqProduct& p, cudaStream_t stream) {
  // The holder borrows the raw pointer for this one call; the release() below empties it before
  // its destructor runs, so the context survives for the next product.
  mmq::ContextHolder holder(static_cast<mmq::MmqContext*>(context));
  mmq::mul_mat_q(holder, p, stream);
  (void)holder.release();
}

// Describes a dense matrix as a product with a single expert, whose stride is the size of the
// whole matrix. The output is packed, w.rows floats per column, and w.scale is not part of the
// arguments: whoever runs the product has to apply it.
mmq::MmqProduct mmq_args(const Linear& w, const void* q8, float* out, int64_t columns, const void* bounds,
                         const int32_t* ids) {
  mmq::MmqProduct p;
  p.x = w.data;
  p.type = w.type;
  p.rows = w.rows;
  p.k = w.cols;
  p.expert_stride = mmq::matrix_bytes(w.type, w.rows, w.cols);
  p.experts = 1;
  p.y = q8;
  p.bounds = static_cast<const int32_t*>(bounds);
  p.ids_dst = ids;
  p.columns = columns;
  p.max_columns = columns;
  p.dst = out;
  p.dst_stride = w.rows;
  return p;
}

// The window GEMM's matrix entry of a Linear: its rows, scales and output (row stride = rows).
wg::WindowGemm::Matrix wgemm_matrix(const Linear& w, float* out, uint16_t* out_bf16) {
  wg::WindowGemm::Matrix m;
  m.weights = w.data;
  m.rows = w.rows;
  m.tensor_scale = static_cast<const float*>(w.scale);
  m.out = out;
  m.ld = w.rows;
  m.out_bf16 = reinterpret_cast<wg::bf16*>(out_bf16);
  m.row_scales = static_cast<const float*>(w.row_scale);
  return m;
}

uint8_t* bytes(void* p) {
  return static_cast<uint8_t*>(p);
}

}  // namespace

// Any type other than the two tested maps to kNvfp4, so callers check that the type belongs to the
// window GEMM before they use this.
int32_t window_gemm_kind(int32_t type) {
  return type == kTypeF8E4M3 ? wg::kF8 : type == kTypeQ8Planes ? wg::kQ8 : wg::kNvfp4;
}

std::string Model::unbuilt() const {
  // The expert tiles are built for 2048-wide rows, 512-wide experts and at most 256 experts.
  if (n_expert > 0 && (n_embd != 2048 || n_ff_exp != 512 || n_expert > 256))
    return "routed experts other than 2048 wide with up to 256 experts 512 wide";
  // An empty result means that the model can be built; one without experts passes whatever its
  // widths are.
  return {};
}

// Fills the spec on the first call and returns the cached copy afterwards, so a change to the rope
// fields after that first call has no effect.
const kernels::RopeSpec& Model::rope() const {
  if (!rope_ready_) {
    kernels::RopeSpec r;
    r.n_rot = n_rot;
    r.base = rope_freq_base;
    // One axis per rotated pair, capped at the 64 entries filled here: n_rot = 32 sets 16 of them,
    // and n_rot = 256 still sets only 64.
    for (int j = 0; j < 64 && j < n_rot / 2; ++j) r.axis[j] = static_cast<int8_t>(rope_sections[static_cast<size_t>(j)]);
    r.scaling = rope_scaling;
    rope_ = kernels::rope_spec_fill(r);
    rope_ready_ = true;
  }
  return rope_;
}

// Returns a pointer into the model's own decode buffers (dec.pack or dec.q8_1), not a new
// allocation, so the next preparation for the same kernel family overwrites it. `out` receives the
// normed f32 rows as well, which lets products() prepare them again for another type.
void* Model::prepare_normed(const uint16_t* x, const void* norm, float* out, int32_t type, int64_t width,
                            int64_t rows, float eps, cudaStream_t stream) {
  if (window_gemm_type(type)) {
    wg::wgemm_norm_pack_bf16(reinterpret_cast<const wg::bf16*>(x), static_cast<const float*>(norm), eps, width,
                             static_cast<int>(rows), static_cast<wg::bf16*>(dec.pack), out, stream);
    return dec.pack;
  }
  // Quantising reads the f32 rows, so here the norm is a separate step that has to be queued first
  // on the same stream.
  kernels::rms_norm_rows_bf16(x, static_cast<const float*>(norm), out, rows, width, eps, stream);
  return prepare_rows(out, type, width, rows, stream);
}

void* Model::prepare_rows(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream) {
  if (window_gemm_type(type)) {
    wg::wgemm_pack(x, width, width, static_cast<int>(rows), static_cast<wg::bf16*>(dec.pack), stream);
    return dec.pack;
  }
  // The column count goes through product_columns just as in mmq_product, so the quantised input
  // covers the columns that the product will read.
  mmq::quantize(x, nullptr, dec.q8_1, type, width, width, product_columns(rows), stream);
  return dec.q8_1;
}

// Fills in what depends on the weight's type and width for a single matrix. The caller still has
// to set mats[0], and raise count when it passes more.
kernels::wgemm::WindowGemm Model::wgemm_args(const Linear& w, int32_t mode) const {
  wg::WindowGemm g;
  g.kind = window_gemm_kind(w.type);
  g.k = w.cols;
  g.count = 1;
  g.mode = mode;
  return g;
}

void Model::wgemm_run(const kernels::wgemm::WindowGemm& g, const void* input, int64_t rows,
                      cudaStream_t stream) const {
  // Every window product of the model gets this same workspace, so products that use it must
  // follow one another and not overlap on different streams.
  const wg::WindowGemmWorkspace ws{wgemm_ws.partials, wgemm_ws.counters, wgemm_ws.partial_floats,
                                   wgemm_ws.counter_count};
  g.run(static_cast<const wg::bf16*>(input), static_cast<int>(rows), ws, stream);
}

// Leaves the raw product in `out`: w.scale is not applied, and each caller applies it in its own
// way.
void Model::mmq_product(const Linear& w, const void* q8, float* out, int64_t rows, cudaStream_t stream) {
  run_mmq(mmq, mmq_args(w, q8, out, product_columns(rows), dec.window_rows, dec.row_ids), stream);
}

// `input` must already be prepared for w.type, by prepare_rows or prepare_normed. The window GEMM
// receives the scale in its matrix entry, while the MMQ path needs a separate pass over all rows *
// w.rows values.
void Model::product(const Linear& w, const void* input, float* out, int64_t rows, cudaStream_t stream) {
  if (window_gemm_type(w.type)) {
    wg::WindowGemm g = wgemm_args(w, wg::kStore);
    g.mats[0] = wgemm_matrix(w, out, nullptr);
    wgemm_run(g, input, rows, stream);
    return;
  }
  mmq_product(w, input, out, rows, stream);
  if (w.scale) kernels::scale_values(out, static_cast<const float*>(w.scale), rows * w.rows, stream);
}

void Model::product_add(const Linear& w, const void* input, uint16_t* resid, int64_t rows,
                        cudaStream_t stream) {
  if (window_gemm_type(w.type)) {
    // This mode adds straight into the bf16 residual, so the f32 output stays null and dec.out is
    // untouched.
    wg::WindowGemm g = wgemm_args(w, wg::kAddBf16);
    g.mats[0] = wgemm_matrix(w, nullptr, resid);
    wgemm_run(g, input, rows, stream);
    return;
  }
  float* out = static_cast<float*>(dec.out);
  mmq_product(w, input, out, rows, stream);
  // mmq_product left the scale out, so it is applied in the same pass as the add. The previous
  // contents of dec.out are lost.
  kernels::add_scaled_bf16(resid, out, static_cast<const float*>(w.scale), rows * w.rows, stream);
}

void Model::head_product(const Linear& head, int64_t vocab, const void* input, float* out, int64_t rows,
                         cudaStream_t stream) {
  Linear scored = head;
  // Scores only the first rows of the head when it has more rows than the vocabulary. The output
  // stride shrinks with it: 1,000 scored rows of a 1,024-row head give 1,000 floats per position.
  scored.rows = std::min(vocab, head.rows);
  if (head.type == kTypeNvfp4Planes && scored.rows < head.rows) {
    // The scale plane follows all of the head's codes, not the first rows'.
    wg::WindowGemm g = wgemm_args(scored, wg::kStore);
    g.mats[0] = wgemm_matrix(scored, out, nullptr);
    // Two codes share a byte. A head of 1,024 rows by 512 columns has 262,144 bytes of codes, so
    // its scales start there; an offset worked out from 1,000 scored rows would be 256,000, still
    // inside the codes.
    g.mats[0].block_scales = static_cast<const uint8_t*>(head.data) + head.rows * head.cols / 2;
    wgemm_run(g, input, rows, stream);
    return;
  }
  product(scored, input, out, rows, stream);
}

// `input` holds the rows already prepared for input_type, and `normed` the same rows in f32 for
// any product of another type. The products run in one launch where possible, otherwise one by one
// in list order.
void Model::products(const float* normed, const void* input, int32_t input_type,
                     const std::vector<ProductOut>& list, int64_t rows, cudaStream_t stream) {
  // One launch takes up to three matrices, which must share the prepared input's type and one
  // width, because g.k is read from the first of them.
  bool fused = window_gemm_type(input_type) && !list.empty() && list.size() <= 3;
  for (const ProductOut& p : list)
    fused = fused && p.linear->type == input_type && p.linear->cols == list.front().linear->cols;
  if (fused) {
    wg::WindowGemm g = wgemm_args(*list.front().linear, wg::kStore);
    g.count = static_cast<int32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) g.mats[i] = wgemm_matrix(*list[i].linear, list[i].out, nullptr);
    wgemm_run(g, input, rows, stream);
    return;
  }
  // Remembers which type the rows are prepared for, so neighbours of equal type share one
  // preparation. A list of types A, B, A prepares the rows again twice, so grouping equal types
  // saves work.
  int32_t prepared = input_type;
  const void* in = input;
  for (const ProductOut& p : list) {
    if (p.linear->type != prepared) {
      in = prepare_rows(normed, p.linear->type, p.linear->cols, rows, stream);
      prepared = p.linear->type;
    }
    product(*p.linear, in, p.out, rows, stream);
  }
}

// `input` is prepared for gate.type. `out` and `packed` may each be null: the f32 result then
// stays in dec.act, or is handed to the single launch as a null output, and no packed rows are
// made.
void Model::gate_up_swiglu(const Linear& gate, const Linear& up, const float* normed, const void* input,
                           float* out, int64_t rows, cudaStream_t stream, void* packed) {
  if (gate.type == kTypeNvfp4Planes && up.type == kTypeNvfp4Planes) {
    // One launch: both products and the SwiGLU, as f32 rows and/or the next product's bf16 rows.
    wg::WindowGemm g = wgemm_args(gate, wg::kSwiglu);
    g.count = 2;
    // The gate goes first and carries the f32 output of the pair; the second entry has no output
    // of its own.
    g.mats[0] = wgemm_matrix(gate, out, nullptr);
    g.mats[1] = wgemm_matrix(up, nullptr, nullptr);
    g.pair_out = static_cast<wg::bf16*>(packed);
    wgemm_run(g, input, rows, stream);
    return;
  }
  float* g = static_cast<float*>(dec.gate);
  float* u = static_cast<float*>(dec.up);
  // Null scales tell the SwiGLU that the products are already scaled. They are set only on the
  // path that runs raw MMQ products, so a scale is never applied twice.
  const float* gate_scale = nullptr;
  const float* up_scale = nullptr;
  if (window_gemm_type(gate.type) || window_gemm_type(up.type)) {
    // Each product applies its own scale.
    products(normed, input, gate.type, {{&gate, g}, {&up, u}}, rows, stream);
  } else {
    mmq_product(gate, input, g, rows, stream);
    const void* in = input;
    if (up.type != gate.type) in = prepare_rows(normed, up.type, up.cols, rows, stream);
    mmq_product(up, in, u, rows, stream);
    gate_scale = static_cast<const float*>(gate.scale);
    up_scale = static_cast<const float*>(up.scale);
  }
  float* act = out ? out : static_cast<float*>(dec.act);
  kernels::swiglu_scaled(g, u, gate_scale, up_scale, act, rows, gate.rows, gate.rows, stream);
  if (packed) wg::wgemm_pack(act, gate.rows, gate.rows, static_cast<int>(rows), static_cast<wg::bf16*>(packed), stream);
}

// --- prompt-side products ---

void Model::chunk_quantize(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream) {
  // Leaves the quantised chunk in pr.quant, or in pr.fp4 with its scales, where the next
  // chunk_product looks for it. Quantising other rows in between replaces it.
  if (type == kTypeF8E4M3) {
    prefill::fp8::quantize(x, rows, width, width, bytes(pr.quant), stream);
  } else if (type == kTypeNvfp4Planes) {
    prefill::fp4_dense::quantize(x, rows, width, width, bytes(pr.fp4), static_cast<float*>(pr.fp4_scales), stream);
  } else {
    mmq::quantize(x, nullptr, pr.quant, type, width, width, rows, stream);
  }
}

// Reads the rows that chunk_quantize stored last, which must have been quantised for w.type. The
// two low-precision branches pass the scale to their kernel; the MMQ branch leaves `out` unscaled
// for the caller.
void Model::chunk_product(const Linear& w, float* out, int64_t rows, cudaStream_t stream) {
  const auto* scale = static_cast<const float*>(w.scale);
  if (w.type == kTypeF8E4M3) {
    prefill::fp8::gemm_one(bytes(w.data), w.rows, w.cols, scale, bytes(pr.quant), rows, out, w.rows, 0, stream);
  } else if (w.type == kTypeNvfp4Planes) {
    prefill::fp4_dense::product(bytes(w.data), scale, w.rows, w.cols, bytes(pr.fp4),
                                static_cast<const float*>(pr.fp4_scales), rows, out, w.rows, false, stream);
  } else {
    run_mmq(mmq2, mmq_args(w, pr.quant, out, rows, pr.chunk_rows, pr.row_ids), stream);
  }
}

void Model::chunk_down_add(const Linear& w, const float* x, int64_t width, int64_t rows, cudaStream_t stream) {
  chunk_quantize(x, w.type, width, rows, stream);
  auto* resid = static_cast<__nv_bfloat16*>(pr.resid);
  if (w.type == kTypeF8E4M3) {
    chunk_f8_add(w, rows, stream);
  } else if (w.type == kTypeNvfp4Planes) {
    prefill::fp4_dense::product_add_bf16(bytes(w.data), static_cast<const float*>(w.scale), w.rows, w.cols,
                                         bytes(pr.fp4), static_cast<const float*>(pr.fp4_scales), rows, resid,
                                         w.rows, stream);
  } else {
    float* out = static_cast<float*>(pr.out);
    // Only MMQ types reach this branch, so the product comes back raw and the add below applies
    // the scale.
    chunk_product(w, out, rows, stream);
    kernels::add_scaled_bf16(static_cast<uint16_t*>(pr.resid), out, static_cast<const float*>(w.scale),
                             rows * w.rows, stream);
  }
}

// Expects pr.quant to hold the chunk already quantised for F8_E4M3; nothing is quantised here.
void Model::chunk_f8_add(const Linear& w, int64_t rows, cudaStream_t stream) {
  prefill::fp8::gemm_one(bytes(w.data), w.rows, w.cols, static_cast<const float*>(w.scale), bytes(pr.quant), rows,
                         pr.resid, w.rows, 3, stream);
}

void Model::mtp_norms(const float* embedding, const float* hidden, float* out, int64_t rows, cudaStream_t stream) {
  const int64_t E = n_embd;
  // Each output row is 2 * E floats, the embedding's half first and the hidden state's half after
  // it. With E = 2048, row 3 starts at float 12,288 and its hidden half at 14,336.
  kernels::rms_norm_rows(embedding, static_cast<const float*>(weights.mtp_embed_norm), out, rows, E, rms_eps, stream,
                         2 * E);
  kernels::rms_norm_rows(hidden, static_cast<const float*>(weights.mtp_hidden_norm), out + E, rows, E, rms_eps,
                         stream, 2 * E);
}

}  // namespace trevik::dense
