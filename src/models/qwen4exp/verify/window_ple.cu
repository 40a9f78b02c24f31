// The per-layer embeddings of a decode window: at layer 1 the rows the host gathered for the
// window's tokens, their key and value products through the session's PLE block (on the compute
// stream, or on the PLE side branch forked at the window's start or after layer 0's mixer), and
// the PLE window step that folds layer 0's write into the residual rows and advances the PLE history
// (with a snapshot after every row for the commit).
#include <exception>

#include "kernels/dequant/native_bf16.h"
#include "kernels/ple/ple_block.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

bool WindowBuilder::ple_weights(kernels::PleWeights& w) {
  const NativeState& s = *state;
  w = kernels::PleWeights{};
  w.value = static_cast<const uint16_t*>(s.ple_value);
  w.norm_key = static_cast<const float*>(s.ple_norm_key);
  w.norm_query = static_cast<const float*>(s.ple_norm_query);
  w.norm_conv = static_cast<const float*>(s.ple_norm_conv);
  w.conv = static_cast<const uint16_t*>(s.ple_conv1d);
  // The key: BF16 (type 30) or a native matrix form.
  if (s.ple_key_type == 30) {
    w.key_bf16 = static_cast<const uint16_t*>(s.ple_key);
  } else if (s.ple_key != nullptr && s.ple_key_type >= 0) {
    w.key_native = s.ple_key;
    w.key_native_type = s.ple_key_type;
    w.key_native_q8_1 = engine->pieces.head_q8;
  } else {
    return fail("verify: the session's PLE key has no BF16 or native form");
  }
  return true;
}

bool WindowBuilder::ple_side_start() {
  VerifyEngine& e = *engine;
  ple_side = false;
  ple_side_open = false;
  if (!ple_on || e.batch_recording) return true;
  // Without the device-planned tail the side branch runs only in windows without the host
  // hand-off, when the exp setting "ple_side_ar" asks for it.
  const bool wanted = tail_on || (e.zero_doorbell() && platform::exp_setting("ple_side_ar", 0) != 0);
  ple_side = wanted && e.ple_stream != nullptr && e.ple_events[0] != nullptr && e.ple_events[1] != nullptr &&
             !e.layer_clock && state->ple_key_type == 30 && state->ple_key != nullptr && state->ple_value != nullptr;
  // A stage starting at layer 1 forks the branch before its first layer; one starting at layer 0
  // after layer 0's mixer.
  if (ple_side && e.first_layer == 1) return ple_side_branch();
  return true;
}

bool WindowBuilder::ple_side_branch() {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  if (e.hidden_in_map.dev == nullptr || e.served_word.dev == nullptr || p.ple_rows == nullptr)
    return fail("verify: the window's PLE buffers are not set up");
  cudaStream_t side = e.ple_stream;
  const int32_t T = rows;
  auto* ple_rows = static_cast<float*>(p.ple_rows);
  if (cudaEventRecord(e.ple_events[0], stream) != cudaSuccess || cudaStreamWaitEvent(side, e.ple_events[0], 0) != cudaSuccess) {
    cudaGetLastError();
    return fail("verify PLE side: the branch could not be forked");
  }
  try {
    kernels::wait_flag_ge(static_cast<const unsigned*>(e.served_word.dev) + 8, 1, side);
    kernels::copy_from_mapped(ple_rows, static_cast<const float*>(e.hidden_in_map.dev), T * hidden, side);
    kernels::bf16_gemv_fp32_mmvf_multi(ple_rows, hidden, static_cast<const uint16_t*>(state->ple_key),
                                       static_cast<float*>(p.hc_state_b), hc_count * hidden, hidden, hc_count * hidden,
                                       T, side);
    kernels::bf16_gemv_fp32_mmvf_multi(ple_rows, hidden, static_cast<const uint16_t*>(state->ple_value),
                                       static_cast<float*>(p.ple_out), hidden, hidden, hidden, T, side);
  } catch (const std::exception& ex) {
    return fail(std::string("verify PLE side: ") + ex.what());
  }
  cudaEventRecord(e.ple_events[1], side);
  ple_side_open = true;
  return true;
}

bool WindowBuilder::ple_rows_in(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  const std::string at_layer = "verify layer " + std::to_string(layer) + ": ";
  const bool batch = e.batch_recording;
  if (batch && (e.batch_ple_states == nullptr || e.batch_seg_table == nullptr))
    return fail(at_layer + "the batch window's PLE history blocks are not set up");
  if ((hidden != 2048 && hidden != 2560) || hc_count != 4)
    return fail(at_layer + "per-layer embeddings need four streams of width 2048 or 2560");
  if (e.hidden_in_map.dev == nullptr || e.served_word.dev == nullptr || p.ple_rows == nullptr ||
      p.ple_out == nullptr || p.ple_states == nullptr || p.hc_state == nullptr)
    return fail(at_layer + "the window's PLE buffers are not set up");
  const NativeState& s = *state;
  kernels::PleWeights w;
  if (!ple_weights(w)) return false;
  const int32_t T = rows;
  const int n = static_cast<int>(hidden);
  auto* ple_rows = static_cast<float*>(p.ple_rows);
  // A control vector on layer 0 had that layer's end write its rows: the window step then folds
  // in nothing.
  if (steered(layer - 1)) cudaMemsetAsync(p.ffn_rows, 0, static_cast<size_t>(T * hidden) * 4, stream);
  float* keys = static_cast<float*>(p.hc_rows_out);
  if (ple_side) {
    // The side branch's key and value rows.
    if (!ple_side_open) return fail(at_layer + "the PLE side branch was never forked");
    cudaStreamWaitEvent(stream, e.ple_events[1], 0);
    ple_side_open = false;
    keys = static_cast<float*>(p.hc_state_b);
  } else {
    // The host's rows: on a stage that starts at layer 1 after its PLE word; on the first stage
    // after the served word when nothing else waited for it (a doorbell window's layer 0 did).
    // A batch window's host gathered them before its launch, except a zero-doorbell one on the
    // first stage, which raises the served word once it has.
    const auto* served = static_cast<const unsigned*>(e.served_word.dev);
    if (e.first_layer == 1 && !batch)
      kernels::wait_flag_ge(served + 8, 1, stream);
    else if (e.zero_doorbell() || tail_on)
      kernels::wait_flag_ge(served, 1, stream);
    kernels::copy_from_mapped(ple_rows, static_cast<const float*>(e.hidden_in_map.dev), T * hidden, stream);
    try {
      kernels::ple_key_rows(n, ple_rows, T, w, keys, p.head_q8, stream);
      kernels::bf16_gemv_fp32_mmvf_multi(ple_rows, hidden, w.value, static_cast<float*>(p.ple_out), hidden, hidden,
                                         hidden, T, stream);
    } catch (const std::exception& ex) {
      return fail(std::string("verify PLE multi: ") + ex.what());
    }
  }
  try {
    kernels::PleWindowArgs a;
    a.hidden = static_cast<float*>(p.hc_rows);
    a.prev_out = static_cast<const float*>(p.ffn_rows);
    a.prev_post = static_cast<const float*>(p.hc_mix_b);
    a.keys = keys;
    a.values = static_cast<const float*>(p.ple_out);
    // A batch window's rows read their slots' histories, one per row, by the segment table.
    a.history = batch ? static_cast<float*>(e.batch_ple_states) : s.ple_state_view;
    a.snapshots = static_cast<float*>(p.ple_states);
    a.segments = batch ? static_cast<const kernels::SegRow*>(e.batch_seg_table) : nullptr;
    a.scratch = static_cast<float*>(p.hc_state);
    a.count = T;
    kernels::native_ple_window(n, a, w, stream);
  } catch (const std::exception& ex) {
    return fail(std::string("verify PLE window: ") + ex.what());
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
