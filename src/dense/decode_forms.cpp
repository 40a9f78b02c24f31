#include "dense/decode_forms.h"

#include <cstdint>
#include <vector>

#include "dense/model.h"
#include "kernels/moe/moe_bytes.h"

namespace trevik::dense {

namespace {

// The device table of a layer's expert blob addresses: base + i x stride.
bool expert_table(Model& m, Layer& y, uint64_t stride) {
  std::vector<uint64_t> table(static_cast<size_t>(m.n_expert));
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = reinterpret_cast<uint64_t>(y.experts_base) + i * stride;
  void* block = nullptr;
  if (cudaMalloc(&block, table.size() * 8) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (cudaMemcpy(block, table.data(), table.size() * 8, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    cudaFree(block);
    return false;
  }
  m.device_blocks.push_back(block);
  y.expert_table = block;
  return true;
}

}  // namespace

bool decode_planes(Model& m, std::string& error) {
  if (m.n_expert >= 1) {
    // Each blob is followed by its 16-byte tail of tensor scales inside the stride.
    const uint64_t stride = static_cast<uint64_t>(kernels::moe_expert_stride(m.n_embd, m.n_ff_exp));
    bool ok = true;
    for (Layer& y : m.weights.layers)
      if (ok && y.experts_base) ok = expert_table(m, y, stride);
    if (ok && m.weights.has_mtp && m.weights.mtp_layer.experts_base)
      ok = expert_table(m, m.weights.mtp_layer, stride);
    if (!ok) {
      error = m.settings.name + ": out of device memory for the experts' tables";
      return false;
    }
  }
  m.decode_weights = m.weights;
  return true;
}

}  // namespace trevik::dense
