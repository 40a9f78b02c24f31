// The matrix products of the dense runtime. The kernel family is chosen from the weight type
// alone at every call: the window GEMM types are refused before a window or chunk runs (see
// Model::unbuilt), every other type goes through MMQ. Nothing here synchronises or checks
// errors; the launchers end the process on a failed launch.
#include <algorithm>

#include "dense/model.h"
#include "kernels/dense/dense_ops.h"
#include "prefill/mmq/mmq.h"

namespace trevik::dense {

namespace {

namespace mmq = prefill::mmq;

// Runs one MMQ product through the model's context (the context stays the model's).
void run_mmq(void* context, const mmq::MmqProduct& p, cudaStream_t stream) {
  mmq::ContextHolder holder(static_cast<mmq::MmqContext*>(context));
  mmq::mul_mat_q(holder, p, stream);
  (void)holder.release();
}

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

}  // namespace

std::string Model::unbuilt() const {
  // The expert tiles are built for 2048-wide rows, 512-wide experts and at most 256 experts.
  if (n_expert > 0 && (n_embd != 2048 || n_ff_exp != 512 || n_expert > 256))
    return "routed experts other than 2048 wide with up to 256 experts 512 wide";
  std::vector<const Linear*> all = {&decode_weights.output, &weights.output};
  for (const Weights* w : {&weights, &decode_weights})
    for (const Layer& y : w->layers)
      for (const Linear* l : {&y.attn_qkv, &y.attn_gate, &y.ssm_out, &y.attn_q, &y.attn_k, &y.attn_v,
                              &y.attn_output, &y.ffn_gate, &y.ffn_up, &y.ffn_down})
        if (l->data != nullptr) all.push_back(l);
  for (const Linear* l : all)
    if (l->data != nullptr && window_gemm_type(l->type))
      return "products of weight type " + std::to_string(l->type);
  return {};
}

const kernels::RopeSpec& Model::rope() const {
  if (!rope_ready_) {
    kernels::RopeSpec r;
    r.n_rot = n_rot;
    r.base = rope_freq_base;
    for (int j = 0; j < 64 && j < n_rot / 2; ++j) r.axis[j] = static_cast<int8_t>(rope_sections[static_cast<size_t>(j)]);
    r.scaling = rope_scaling;
    rope_ = kernels::rope_spec_fill(r);
    rope_ready_ = true;
  }
  return rope_;
}

void* Model::prepare_normed(const uint16_t* x, const void* norm, float* out, int32_t type, int64_t width,
                            int64_t rows, float eps, cudaStream_t stream) {
  kernels::rms_norm_rows_bf16(x, static_cast<const float*>(norm), out, rows, width, eps, stream);
  return prepare_rows(out, type, width, rows, stream);
}

void* Model::prepare_rows(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream) {
  mmq::quantize(x, nullptr, dec.q8_1, type, width, width, product_columns(rows), stream);
  return dec.q8_1;
}

void Model::mmq_product(const Linear& w, const void* q8, float* out, int64_t rows, cudaStream_t stream) {
  run_mmq(mmq, mmq_args(w, q8, out, product_columns(rows), dec.window_rows, dec.row_ids), stream);
}

void Model::product(const Linear& w, const void* input, float* out, int64_t rows, cudaStream_t stream) {
  mmq_product(w, input, out, rows, stream);
  if (w.scale) kernels::scale_values(out, static_cast<const float*>(w.scale), rows * w.rows, stream);
}

void Model::product_add(const Linear& w, const void* input, uint16_t* resid, int64_t rows,
                        cudaStream_t stream) {
  float* out = static_cast<float*>(dec.out);
  mmq_product(w, input, out, rows, stream);
  kernels::add_scaled_bf16(resid, out, static_cast<const float*>(w.scale), rows * w.rows, stream);
}

void Model::products(const float* normed, const void* input, int32_t input_type,
                     const std::vector<ProductOut>& list, int64_t rows, cudaStream_t stream) {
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

void Model::gate_up_swiglu(const Linear& gate, const Linear& up, const float* normed, const void* input,
                           float* out, int64_t rows, cudaStream_t stream) {
  float* g = static_cast<float*>(dec.gate);
  float* u = static_cast<float*>(dec.up);
  mmq_product(gate, input, g, rows, stream);
  const void* in = input;
  if (up.type != gate.type) in = prepare_rows(normed, up.type, up.cols, rows, stream);
  mmq_product(up, in, u, rows, stream);
  kernels::swiglu_scaled(g, u, static_cast<const float*>(gate.scale), static_cast<const float*>(up.scale),
                         out ? out : static_cast<float*>(dec.act), rows, gate.rows, gate.rows, stream);
}

void Model::chunk_quantize(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream) {
  mmq::quantize(x, nullptr, pr.quant, type, width, width, rows, stream);
}

void Model::chunk_product(const Linear& w, float* out, int64_t rows, cudaStream_t stream) {
  run_mmq(mmq2, mmq_args(w, pr.quant, out, rows, pr.chunk_rows, pr.row_ids), stream);
}

void Model::chunk_down_add(const Linear& w, const float* x, int64_t width, int64_t rows, cudaStream_t stream) {
  chunk_quantize(x, w.type, width, rows, stream);
  float* out = static_cast<float*>(pr.out);
  chunk_product(w, out, rows, stream);
  kernels::add_scaled_bf16(static_cast<uint16_t*>(pr.resid), out, static_cast<const float*>(w.scale),
                           rows * w.rows, stream);
}

void Model::mtp_norms(const float* embedding, const float* hidden, float* out, int64_t rows, cudaStream_t stream) {
  const int64_t E = n_embd;
  kernels::rms_norm_rows(embedding, static_cast<const float*>(weights.mtp_embed_norm), out, rows, E, rms_eps, stream,
                         2 * E);
  kernels::rms_norm_rows(hidden, static_cast<const float*>(weights.mtp_hidden_norm), out + E, rows, E, rms_eps,
                         stream, 2 * E);
}

}  // namespace trevik::dense
