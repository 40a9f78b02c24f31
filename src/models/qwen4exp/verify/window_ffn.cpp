// The window steps that use the general q8_1 products (kept apart from the GDN headers, which
// name their own q8_1 block): the activation quantizer and the dense feed-forward of a layer.
#include <exception>

#include "kernels/decode_moe/shared_expert.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

// Turns float activation rows into q8_1 blocks, the input form that the dense feed-forward below
// passes to the native gate, up and down products. The caller's buffer must hold every row: at 36
// bytes per 32 values, a row of 2048 values takes 64 blocks, or 2304 bytes.
void quantize_rows_q8_1(const float* x, void* out, int32_t width, int32_t rows, cudaStream_t stream) {
  kernels::native_quantize_q8_1(x, static_cast<kernels::Q81Block*>(out), width, rows, stream);
}

bool WindowBuilder::dense_ffn(int64_t layer) {
  const pack::DenseTensor *gate = nullptr, *up = nullptr, *down = nullptr;
  // A missing tensor returns here, before the launch-dependent state is changed, so this exit has
  // nothing to restore.
  if (!require_native(layer, "ffn_gate.weight", gate) || !require_native(layer, "ffn_up.weight", up) ||
      !require_native(layer, "ffn_down.weight", down))
    return false;
  VerifyEngine::Pieces& p = engine->pieces;
  const kernels::PdlSaved saved = kernels::pdl_save();
  // The quantizer and the products launch under a default state; the caller's state comes back
  // after the try block.
  kernels::pdl_restore(kernels::PdlSaved{});
  bool ok = true;
  try {
    quantize_rows_q8_1(static_cast<const float*>(p.mix_rows), p.act_q8, static_cast<int32_t>(hidden), rows, stream);
    kernels::SharedExpertNative nv{};
    nv.gate_type = static_cast<uint32_t>(gate->alt_form);
    nv.up_type = up->alt_form;
    nv.down_type = down->alt_form;
    nv.gate = reinterpret_cast<const void*>(gate->alt_address);
    nv.up = reinterpret_cast<const void*>(up->alt_address);
    nv.down = reinterpret_cast<const void*>(down->alt_address);
    // The same buffer the quantizer filled, seen through the other block type, so both types must
    // keep one layout.
    nv.act_q8_1 = static_cast<kernels::block_q8_1*>(p.act_q8);
    kernels::shared_expert_multi_rows(rows, &nv, static_cast<float*>(p.shared_gate), static_cast<float*>(p.shared_up),
                                      static_cast<float*>(p.ffn_rows), hidden, geometry.expert_ffn, stream, nullptr,
                                      nullptr);
  } catch (const std::exception& ex) {
    // Catching here lets an exception still reach the restore below.
    ok = fail(std::string("verify dense feed-forward: ") + ex.what());
  }
  kernels::pdl_restore(saved);
  if (ok) stamp(layer, 18);
  return ok;
}

}  // namespace trevik::models::qwen4exp
