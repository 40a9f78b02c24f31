// The stage card of the split-read tests' two-card reads: a state for layers 2-3 of the 4-layer
// full pack on card 1, carved from one block, and a prompt reader over those layers on a stream
// of that card. The current card is 0 again once `open` returns.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/state/native_state.h"

namespace trevik::test {

struct SplitStageCard {
  models::qwen4exp::NativeState state;
  void* block = nullptr;
  models::qwen4exp::Prefill reader;
  cudaStream_t stream = nullptr;

  bool open(models::qwen4exp::generate::Context& c, const models::qwen4exp::NativeState& session,
            const models::qwen4exp::StateGeometry& g, int64_t chunk, std::string& why) {
    namespace q = models::qwen4exp;
    bool ok = cudaSetDevice(1) == cudaSuccess && cudaStreamCreate(&stream) == cudaSuccess;
    const uint64_t bytes = q::native_session_bytes(g, session.cells, session.routed_k, 2, 4);
    ok = ok && bytes > 0 && cudaMalloc(&block, bytes) == cudaSuccess &&
         q::NativeState::carve(g, session.cells, session.routed_k, block, state, 2, 4) > 0;
    reader.set_layer_range(2, -1, nullptr);
    ok = ok && reader.check_layer_range(4, why) &&
         reader.setup(c.tensors, &c.shape, &state, nullptr, nullptr, chunk, stream, why);
    return cudaSetDevice(0) == cudaSuccess && ok;
  }
  // After the main card's reader has stopped: the reader, the state's layers, the block, the stream.
  void close() {
    reader.stop();
    state.release_layers();
    cudaFree(block);
    cudaStreamDestroy(stream);
  }
};

}  // namespace trevik::test
