// The dequantise-and-multiply products of a prompt chunk's GPU experts.
#include "models/qwen4exp/prefill/expert_products.h"

#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

void sort_activations(const uint16_t* input_f16, const int32_t* position_row, uint16_t* sorted, int64_t pairs,
                      int64_t width, cudaStream_t stream) {
  if (pairs > 0) prefill::gather_rows16(input_f16, position_row, sorted, pairs, width, stream);
}

void dequant_expert(prefill::Gemm& gemm, const ExpertSplit& split, int64_t i, const uint8_t* blob, ExpertRows& rows,
                    int64_t width, int64_t ffn, ExpertRing* ring, int32_t slot, cudaStream_t stream) {
  DequantPair& pair = rows.pairs[i % 8];
  if (pair.holds != i) {
    prefill::blob_dequant_f16(blob, pair.gate_up, pair.down, stream);
    pair.holds = i;
  }
  if (ring && slot >= 0) {
    (void)cudaEventRecord(ring->free[static_cast<size_t>(slot)], stream);
    ring->order[static_cast<size_t>(slot)] = slot;
  }
  const int32_t e = split.gpu_experts[static_cast<size_t>(i)];
  const int64_t o = split.offsets[static_cast<size_t>(e)], n = split.counts[static_cast<size_t>(e)];
  if (n <= 0) return;
  gemm.f16(rows.sorted_f16 + o * width, pair.gate_up, rows.gate_up + o * 2 * ffn, n, 2 * ffn, width, 0, 0.0f);
  prefill::swiglu_interleaved(rows.gate_up + o * 2 * ffn, rows.swiglu + o * ffn, n, stream);
  gemm.f16(rows.swiglu + o * ffn, pair.down, rows.outputs + o * width, n, width, ffn, 0, 0.0f);
}

void run_gpu_dequant(prefill::Gemm& gemm, const ExpertSplit& split, const std::vector<const uint8_t*>& blobs,
                     ExpertRows& rows, int64_t width, int64_t ffn, cudaStream_t stream) {
  for (DequantPair& p : rows.pairs) p.holds = -1;
  for (size_t i = 0; i < split.gpu_experts.size(); ++i)
    dequant_expert(gemm, split, static_cast<int64_t>(i), blobs[i], rows, width, ffn, nullptr, -1, stream);
}

}  // namespace trevik::models::qwen4exp
