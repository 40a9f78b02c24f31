// A state's bytes over the layers its card runs, for the tests that compare what a read over a
// layer split left card by card with what a one-card read left: the K and V planes of the
// attention layers in [begin, end) and the GDN states, appended in layer order.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"

namespace trevik::test {

struct StateBytes {
  std::vector<uint8_t> k, v, gdn;
};

// Attention layer i is layer (i + 1) x interval - 1; a state's list holds the attention layers it
// covers (from `qsa_first`) or every one.
inline bool take_state(const models::qwen4exp::NativeState& st, const models::qwen4exp::StateGeometry& g,
                       int64_t interval, int32_t device, int64_t begin, int64_t end, std::vector<uint8_t>& k,
                       std::vector<uint8_t>& v, std::vector<uint8_t>& gdn) {
  core::DeviceScope on(device);
  const bool own = st.qsa_layers.size() == static_cast<size_t>(st.qsa_count);
  for (size_t i = 0; i < st.qsa_layers.size(); ++i) {
    const int64_t layer = ((own ? st.qsa_first : 0) + static_cast<int64_t>(i) + 1) * interval - 1;
    if (layer < begin || layer >= end) continue;
    const models::qwen4exp::QsaLayerState& a = st.qsa_layers[i];
    const size_t plane = static_cast<size_t>(a.blocks * g.kv_heads * 4 * g.head_dim) * 2;
    const size_t at = k.size();
    k.resize(at + plane);
    v.resize(at + plane);
    if (cudaMemcpy(k.data() + at, a.k_half, plane, cudaMemcpyDeviceToHost) != cudaSuccess ||
        cudaMemcpy(v.data() + at, a.v_half, plane, cudaMemcpyDeviceToHost) != cudaSuccess)
      return false;
  }
  const size_t at = gdn.size();
  const size_t bytes = static_cast<size_t>(g.gdn_state_bytes() * st.gdn_count);
  gdn.resize(at + bytes);
  return bytes == 0 || cudaMemcpy(gdn.data() + at, st.gdn_states, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
}

inline bool take_state(const models::qwen4exp::NativeState& st, const models::qwen4exp::StateGeometry& g,
                       int64_t interval, int32_t device, int64_t begin, int64_t end, StateBytes& out) {
  return take_state(st, g, interval, device, begin, end, out.k, out.v, out.gdn);
}

}  // namespace trevik::test
