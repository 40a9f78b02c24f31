// The hyper-connection reads of a decode window: which reads the fused kernel takes, its record,
// the attention-side read of a layer and the prefetch of the next read's matrices.
#include <string>

#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_fused.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/trace_settings.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

namespace {

template <class T>
T* read_at(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// The matrix has its 8-bit copy (the fused read reads the copies, never the BF16 matrix).
bool has_copy(const void* matrix) {
  const int8_t* codes = nullptr;
  const uint16_t* scales = nullptr;
  return matrix != nullptr && kernels::hc8_find(matrix, &codes, &scales);
}

// Sets the thread's launch state for a section and puts the saved one back on every way out.
class ReadLaunch {
 public:
  ReadLaunch(bool allowed, int32_t plain) : saved_(kernels::pdl_save()) {
    kernels::PdlSaved s;
    s.allowed = allowed;
    s.plain_left = plain;
    kernels::pdl_restore(s);
  }
  ~ReadLaunch() { kernels::pdl_restore(saved_); }
  ReadLaunch(const ReadLaunch&) = delete;
  ReadLaunch& operator=(const ReadLaunch&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace

bool WindowBuilder::fused_read_takes(const uint16_t* down, const uint16_t* up, const uint16_t* inject) const {
  if (!fused_hc || rows < 1 || rows > 256 || rows > capacity || down == nullptr || up == nullptr) return false;
  if (hidden == 2048 && kernels::hc_fp8_has(down)) return true;
  return (hidden == 2048 || hidden == 2560) && has_copy(down) && has_copy(up) && (inject == nullptr || has_copy(inject));
}

kernels::HcFusedArgs WindowBuilder::hc_read_args(const pack::DenseTensor* const* w, bool write_previous,
                                                 float* read_mix, float* write_mix) const {
  VerifyEngine::Pieces& p = engine->pieces;
  kernels::HcFusedArgs a;
  a.n_tokens = rows;
  a.n_embd = static_cast<int32_t>(hidden);
  a.streams_in = a.streams_out = static_cast<float*>(p.hc_rows);
  a.fused_write = write_previous;
  a.prev_out = static_cast<float*>(p.ffn_rows);
  a.prev_post = read_mix;
  a.norm_weight = read_at<const float>(w[0]->address);
  a.w_down = read_at<const uint16_t>(w[1]->address);
  a.w_up = read_at<const uint16_t>(w[2]->address);
  a.w_inject = w[3] != nullptr ? read_at<const uint16_t>(w[3]->address) : nullptr;
  a.eps = 1e-6f;
  a.lr_buf = static_cast<float*>(p.hc_low);
  a.inv_rms_out = static_cast<float*>(p.hc_mix_c);
  a.post_out = write_mix;
  a.layer_in = static_cast<float*>(p.mix_rows);
  a.aux_buf = static_cast<float*>(p.hc_rows_out);
  return a;
}

bool hc_prefetch_next(kernels::HcFusedArgs& a, const pack::DenseTensor* down, const pack::DenseTensor* up) {
  const bool on = platform::exp_setting("hc_pf_next", 0) != 0;
  if (!on || down == nullptr || up == nullptr) return false;
  // The copy's codes are ne1 rows of ne0 bytes, its scales 4 bytes a row right behind them.
  auto block = [](const pack::DenseTensor& t) -> uint64_t {
    if (t.i8_address == 0 || t.ne0 <= 0 || t.ne1 <= 0) return 0;
    const uint64_t rows = static_cast<uint64_t>(t.ne1), bytes = rows * static_cast<uint64_t>(t.ne0) + 4 * rows;
    return bytes == t.i8_bytes ? bytes : 0;
  };
  const uint64_t d = block(*down), u = block(*up);
  if (d == 0 || u == 0) return false;
  a.prefetch_ptr[1] = read_at<const void>(down->i8_address);
  a.prefetch_bytes[1] = d;
  a.prefetch_ptr[2] = read_at<const void>(up->i8_address);
  a.prefetch_bytes[2] = u;
  return true;
}

bool WindowBuilder::attn_read(int64_t layer, bool write_previous, bool& q8_ready) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  auto* mix_a = static_cast<float*>(p.hc_mix_a);
  auto* mix_b = static_cast<float*>(p.hc_mix_b);
  q8_ready = false;
  const char* names[4] = {"hc_attn_norm.weight", "hc_attn_down.weight", "hc_attn_up.weight", "hc_attn_inject.weight"};
  const pack::DenseTensor* w[4] = {};
  for (int i = 0; i < 4; ++i)
    if ((w[i] = weight(layer, names[i])) == nullptr) return false;
  if (!fused_read_takes(read_at<const uint16_t>(w[1]->address), read_at<const uint16_t>(w[2]->address),
                        read_at<const uint16_t>(w[3]->address)))
    return (!combine_due || combine_deferred()) && hc_read_rows(layer, 0, write_previous, mix_b, mix_a);
  kernels::HcFusedArgs a = hc_read_args(w, write_previous, mix_b, mix_a);
  if (combine_due) {
    // The previous layer's block output is its weighted expert rows plus the shared expert's
    // row, summed by the read itself.
    a.prev_parts = static_cast<float*>(p.expert_rows);
    a.prev_part_weights = static_cast<float*>(p.route_weights);
    a.prev_shared = static_cast<float*>(p.moe_in);
    a.n_prev_parts = static_cast<int32_t>(k);
    combine_due = false;
    ++e.combines_in_reads;
  }
  // The mixer input's q8_1 rows for the mixer's projections.
  a.q8_out = static_cast<kernels::block_q8_1*>(p.act_q8);
  // While this read runs: the FFN-side read's norm weight and matrices, and on the model's last
  // layer the head's first rows.
  if (const pack::DenseTensor* n = dense->find(block_tensor_name(layer, "hc_ffn_norm.weight"));
      n != nullptr && n->address != 0) {
    a.prefetch_ptr[0] = read_at<const void>(n->address);
    a.prefetch_bytes[0] = static_cast<uint64_t>(hc_count * hidden * 4);
  }
  hc_prefetch_next(a, dense->find(block_tensor_name(layer, "hc_ffn_down.weight")),
                   dense->find(block_tensor_name(layer, "hc_ffn_up.weight")));
  const double head_pf = platform::exp_setting("head_pf", 0);
  if (head_pf > 0 && layer + 1 == geometry.layers && e.head != nullptr && e.head->weights != nullptr) {
    // Never past the head's own bytes.
    const auto want = static_cast<uint64_t>(head_pf * 1048576.0);
    a.prefetch_ptr[3] = e.head->weights;
    a.prefetch_bytes[3] = e.head->bytes != 0 && e.head->bytes < want ? e.head->bytes : want;
  }
  // The read may overlap the previous layer's last kernel only where nothing but the tail's
  // combine (or the NVFP4 tile products of a window without the host hand-off) wrote its input.
  const bool overlap = pdl && layer > e.first_layer && !(layer == 1 && ple_on) &&
                       (tail_on || (e.zero_doorbell() && e.nvfp4_fast_layer(layer - 1) && !steered(layer - 1)));
  ReadLaunch section(pdl, overlap ? 0 : 1);
  kernels::hc_fused_read(a, stream);
  ++e.fused_hc_reads;
  q8_ready = true;
  return true;
}

}  // namespace trevik::models::qwen4exp
