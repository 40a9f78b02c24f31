// The hidden-state taps of a decode window: the mixer-input rows of the layer after each tapped
// layer copied into the drafter's tap buffer, and the body event that lets the taps' consumer
// start before the head.
#include "models/qwen4exp/verify/window_builder.h"

namespace trevik::models::qwen4exp {

bool WindowBuilder::hidden_taps(int64_t layer) {
  VerifyEngine& e = *engine;
  if (e.tap_buffer == nullptr || e.tap_layers.empty()) return true;
  // Row r of the buffer holds the hidden state after each tapped layer, in list order.
  const int64_t blocks = static_cast<int64_t>(e.tap_layers.size());
  if (e.tap_stride < blocks * hidden)
    return fail("verify: the tap buffer's rows hold fewer than " + std::to_string(blocks) + " hidden rows");
  for (int64_t j = 0; j < blocks; ++j) {
    if (e.tap_layers[static_cast<size_t>(j)] + 1 != layer) continue;
    const size_t width = static_cast<size_t>(hidden) * 4;
    if (cudaMemcpy2DAsync(e.tap_buffer + j * hidden, static_cast<size_t>(e.tap_stride) * 4, e.pieces.mix_rows, width,
                          width, static_cast<size_t>(rows), cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
      cudaGetLastError();
      return fail("verify layer " + std::to_string(layer) + ": the hidden-state tap copy failed");
    }
  }
  return true;
}

bool WindowBuilder::body_event() {
  VerifyEngine& e = *engine;
  if (e.first_layer != 0 || e.next_stage != nullptr || e.tail != nullptr || e.body_event == nullptr ||
      e.batch_recording || stream != e.stream || e.tap_layers.empty())
    return true;
  if (cudaEventRecordWithFlags(e.body_event, stream, cudaEventRecordExternal) != cudaSuccess) {
    cudaGetLastError();
    return fail("verify: the window's body event could not be recorded");
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
